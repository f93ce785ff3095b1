// secp256k1 keys and recoverable signatures: the process's context, private keys parsed from
// hex, signing a digest, and the address of a key.
#include "exchange/secp.hpp"

#include <secp256k1_recovery.h>
#include <sys/random.h>

#include <cstring>
#include <ostream>
#include <random>

#include <fmt/format.h>

#include "exchange/aster_signing.hpp"
#include "core/text.hpp"

namespace aster {

namespace {

// getrandom is called until the buffer is full; a zero or negative return stops it and
// std::random_device fills the rest, one low byte per draw.
void fillRandom(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    std::random_device rd;
    for (; got < n; ++got) p[got] = static_cast<uint8_t>(rd());
  }
}

}  // namespace

// One context for the process, blinded once; read-only afterwards, so any thread may sign.
const secp256k1_context* secpContext() {
  // A function-local static, so creation and blinding run once, and thread-safe; the context is
  // never destroyed.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed;
    fillRandom(seed.data(), seed.size());
    // Blinding only hardens against side channels; a failure here leaves signing correct.
    (void)secp256k1_context_randomize(c, seed.data());
    // The seed is wiped once the context has taken it.
    explicit_bzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

std::string addressOf(const secp256k1_pubkey& pub) {
  std::array<uint8_t, 65> ser;
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(secpContext(), ser.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skip the 0x04 tag: the address hashes the bare 64-byte point.
  const Hash32 h = keccak256(std::span<const uint8_t>(ser.data() + 1, 64));
  // The address is the last 20 of the 32 hash bytes (offset 12), as 0x-prefixed hex.
  return hexPrefixed(std::span<const uint8_t>(h.data() + 12, 20));
}

PrivateKey::~PrivateKey() { explicit_bzero(k_.data(), k_.size()); }

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  uint8_t diff = 0;
  // No early exit: every byte is compared, so the time taken does not depend on where the keys
  // differ.
  for (size_t i = 0; i < a.k_.size(); ++i) diff |= a.k_[i] ^ b.k_[i];
  return diff == 0;
}

void PrintTo(const PrivateKey&, std::ostream* os) { *os << "PrivateKey{hidden}"; }

Result<PrivateKey> keyFromHex(std::string_view hexKey) {
  if (hexKey.empty()) return Error("private key not set");
  // Only a lowercase "0x" prefix is removed.
  if (hexKey.size() >= 2 && hexKey.starts_with("0x")) hexKey.remove_prefix(2);
  // After the prefix exactly 64 digits are required, i.e. 32 bytes.
  if (hexKey.size() != 64) {
    return Error(fmt::format("invalid private key: expected 64 hexadecimal digits, got {}",
                             hexKey.size()));
  }
  PrivateKey key;
  if (!decodeHex(hexKey, key.k_)) {
    return Error("invalid private key: not a hexadecimal number");
  }
  if (!secp256k1_ec_seckey_verify(secpContext(), key.k_.data())) {
    return Error("invalid private key: zero or not below the curve order");
  }
  return key;
}

Result<std::array<uint8_t, 65>> signDigest(const PrivateKey& key, const Hash32& digest) {
  const secp256k1_context* ctx = secpContext();
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.bytes().data(), nullptr,
                                        nullptr)) {
    return Error("invalid private key");
  }
  std::array<uint8_t, 65> out;
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  // Recovery ids 0 to 3 become 27 to 30 in the last byte; a value already 27 or above is kept.
  out[64] = static_cast<uint8_t>(recid < 27 ? recid + 27 : recid);
  return out;
}

std::string addressFromKey(const PrivateKey& key) {
  secp256k1_pubkey pub;
  // An invalid key yields an empty string, not an error.
  if (!secp256k1_ec_pubkey_create(secpContext(), &pub, key.bytes().data())) return {};
  return addressOf(pub);
}

// Compares ASCII letters without regard to case, so a mixed-case address matches its lowercase
// form of the same length.
bool sameAddress(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace aster
