/*
 * Recovers the address that signed a request. It checks that the signature is "0x" plus 65 bytes
 * with a valid recovery byte, hashes the raw text as EIP-712 typed data under the domain, and asks
 * secp256k1 for the public key, whose address it returns.
 */
#include "exchangesim/recover.hpp"

#include <secp256k1_recovery.h>

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"
#include "exchange/aster_signing.hpp"
#include "exchange/secp.hpp"

namespace aster {

Result<std::string> recoverSigner(const EIP712Domain& domain, std::string_view raw,
                                  std::string_view signatureHex) {
  if (!signatureHex.starts_with("0x") && !signatureHex.starts_with("0X")) {
    return Error("invalid signature: missing 0x prefix");
  }
  std::array<uint8_t, 65> sig;
  if (!decodeHex(signatureHex.substr(2), sig)) {
    return Error("invalid signature: expected 130 hexadecimal digits");
  }
  // The last byte is v. The values 27 and 28 map to 0 and 1, so 28 becomes 1; 0 and 1 pass as they
  // are, and any other value is refused.
  int recid = sig[64];
  if (recid >= 27) recid -= 27;
  if (recid != 0 && recid != 1) {
    return Error(fmt::format("invalid signature: recovery byte {}", static_cast<int>(sig[64])));
  }
  auto digest = typedDataHash(eip712TypedData(domain, raw));
  if (!digest) return wrap("typed data hash", digest.error());
  const secp256k1_context* ctx = secpContext();
  secp256k1_ecdsa_recoverable_signature rs;
  // Only the first 64 bytes, r then s, are parsed here. The recovery id goes in separately.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), recid)) {
    return Error("invalid signature: r or s out of range");
  }
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recover(ctx, &pub, &rs, digest->data())) {
    return Error("invalid signature: no public key recovers from it");
  }
  return addressOf(pub);
}

}  // namespace aster
