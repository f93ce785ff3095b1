#pragma once
// Request signing for the exchange's private calls: the parameter list and its two text
// renderings, the process-wide nonce (aster_signing.cpp), EIP-712 typed-data hashing
// (aster_eip712.cpp), and recoverable secp256k1 signatures with the parsing of a configured
// private key (aster_keys.cpp). Recovering a signer is the simulated exchange's
// (exchangesim/recover.hpp).
#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"

namespace aster {

// One request parameter. Lists keep their order: it is the order signed and sent.
struct KV {
  std::string Key;
  std::string Value;
  friend bool operator==(const KV&, const KV&) = default;
};

using Hash32 = std::array<uint8_t, 32>;

// ---- nonces ---------------------------------------------------------------------------------

// Nonces are microseconds since the Unix epoch on the exchange's clock (aster_clock.hpp) and
// do not repeat: each is max(last + 1, now). A process thus starts from its current sub-second
// time and is ahead of every nonce its predecessor issued, even within the same second (the
// exchange refuses a nonce a signer already used, or one below the last hundred it took).
//
// The exchange takes nonces within 10 s of its time. When the clock they follow steps back by
// more than kNonceMaxLeadMicros (a wrong offset corrected, the local clock set back), staying
// above the last nonce would keep every later one out of that window until the clock caught
// up: nonces follow the clock again at once. Within that lead they keep increasing (a burst
// runs a few microseconds ahead at most).
inline constexpr int64_t kNonceMaxLeadMicros = 5'000'000;

struct NonceState {
  int64_t last = 0;
  int64_t issue(int64_t nowMicros);
};

// The next nonce of the one state of the whole process; safe from any thread.
int64_t nextNonce();

// ---- query strings --------------------------------------------------------------------------

// key=value pairs joined by "&", nothing escaped: the signed text.
std::string buildRawQueryString(const std::vector<KV>& params);
// As above with each value escaped as a query component (letters, digits, "-_.~" kept, space as
// "+", every other byte as %XX): the text sent.
std::string buildQueryString(const std::vector<KV>& params);
// The value escaping alone, appended to out.
void appendQueryEscaped(std::string& out, std::string_view value);

// ---- hashing --------------------------------------------------------------------------------

Hash32 keccak256(std::span<const uint8_t> data);
Hash32 keccak256(std::string_view data);

// "0x" + lowercase hex.
std::string hexPrefixed(std::span<const uint8_t> bytes);

// A small generic EIP-712 hasher: struct types whose members are string, address, uint256,
// bool, bytes32 or other struct types of the same set.
namespace eip712 {

struct Member {
  std::string Name;
  std::string Type;
};
struct TypeDef {
  std::string Name;
  std::vector<Member> Members;
};
using Types = std::vector<TypeDef>;

struct Field;
// A member's value: Text for atomic members (a string's text, an address in hex, a uint256 in
// decimal, "true"/"false"), Fields for a struct member.
struct Value {
  std::string Text;
  std::vector<Field> Fields;
};
struct Field {
  std::string Name;
  Value V;
};

// "Primary(type name,...)" followed by the referenced struct types in name order.
Result<std::string> encodeType(const Types& types, std::string_view primary);
Result<Hash32> typeHash(const Types& types, std::string_view primary);
Result<Hash32> hashStruct(const Types& types, std::string_view primary, const Value& data);
// keccak(0x19 0x01 ‖ hashStruct("EIP712Domain", domain) ‖ hashStruct(primary, message)).
Result<Hash32> digest(const Types& types, const Value& domain, std::string_view primary,
                      const Value& message);

}  // namespace eip712

// The fixed types of request signing.
inline constexpr std::string_view kEIP712DomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
inline constexpr std::string_view kMessageType = "Message(string msg)";
const Hash32& eip712DomainTypeHash();
const Hash32& messageTypeHash();

// The typed data of one request: the domain and the message text (primary type "Message").
struct TypedData {
  EIP712Domain Domain;
  std::string Msg;
};
TypedData eip712TypedData(const EIP712Domain& domain, std::string_view raw);

// The domain's struct hash. Fails for an empty name, version or verifying contract, a verifying
// contract that is not a 20-byte hex address, or a negative chain ID.
Result<Hash32> domainSeparator(const EIP712Domain& domain);
// As above, remembering the last domain seen on this thread (the service signs under one).
Result<Hash32> cachedDomainSeparator(const EIP712Domain& domain);
Hash32 messageStructHash(std::string_view msg);
// keccak(0x19 0x01 ‖ domain separator ‖ message struct hash).
Result<Hash32> typedDataHash(const TypedData& td);
// The same without making the typed data (nothing copied, nothing allocated).
Result<Hash32> typedDataHash(const EIP712Domain& domain, std::string_view msg);

// ---- keys and signatures --------------------------------------------------------------------

// A secp256k1 private scalar. Never printed or logged; wiped when destroyed. A default-made key
// is all zeros and cannot sign.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey& o) = default;
  PrivateKey& operator=(const PrivateKey& o) = default;
  ~PrivateKey();

  const std::array<uint8_t, 32>& bytes() const { return k_; }
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);  // constant time

 private:
  friend Result<PrivateKey> keyFromHex(std::string_view hexKey);
  std::array<uint8_t, 32> k_{};
};
// Test frameworks print values through this: the key stays hidden.
void PrintTo(const PrivateKey&, std::ostream* os);

// Empty text: "private key not set". A lowercase "0x" prefix is dropped; the rest must be 64 hex
// digits of a non-zero scalar below the curve order, else "invalid private key: <cause>".
Result<PrivateKey> keyFromHex(std::string_view hexKey);

// r ‖ s ‖ v with v = 27 or 28, over a 32-byte digest (RFC 6979 nonces).
Result<std::array<uint8_t, 65>> signDigest(const PrivateKey& key, const Hash32& digest);

// "0x" + 130 lowercase hex digits. Errors: "typed data hash: <cause>", "sign: <cause>".
Result<std::string> signEIP712(const PrivateKey& key, const EIP712Domain& domain,
                               std::string_view raw);
// The same text in a fixed array, for the request path (no allocation).
using SignatureText = std::array<char, 132>;
Result<SignatureText> signEIP712Text(const PrivateKey& key, const EIP712Domain& domain, std::string_view raw);

// A copy of params with nonce, user, signer (addresses as configured) and then signature
// appended; the signature covers the raw rendering of the list before signature.
Result<std::vector<KV>> signParamsWithNonce(const std::vector<KV>& params,
                                            const AccountConfig& acct, const PrivateKey& key,
                                            const EIP712Domain& domain, int64_t nonce);
Result<std::vector<KV>> signParams(const std::vector<KV>& params, const AccountConfig& acct,
                                   const PrivateKey& key, const EIP712Domain& domain);

// What signParamsWithNonce and then buildQueryString make, appended to out with no list copied
// and no text made in between: the escaped parameters, nonce, user, signer and signature. raw
// is the caller's buffer for the text signed (overwritten; kept so its memory is reused). The
// errors are signEIP712's; out is left as it was then.
Status appendSignedQuery(std::string& out, std::string& raw, const std::vector<KV>& params,
                         const AccountConfig& acct, const PrivateKey& key, const EIP712Domain& domain,
                         int64_t nonce);

// The key's address: "0x" + 40 lowercase hex digits (last 20 bytes of keccak(public key)).
std::string addressFromKey(const PrivateKey& key);
// Addresses compare without regard to case (checksummed and lowercase forms are the same).
bool sameAddress(std::string_view a, std::string_view b);

}  // namespace aster
