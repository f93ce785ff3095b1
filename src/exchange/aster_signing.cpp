#include "exchange/aster_signing.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <set>

#include <cryptopp/keccak.h>
#include <fmt/format.h>

#include "core/format.hpp"
#include "exchange/aster_clock.hpp"

namespace aster {

// ---- nonces ---------------------------------------------------------------------------------

namespace {
std::mutex nonceMu;
nonceState processNonce;
}  // namespace

int64_t nextNonce() {
  const int64_t nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            exchangeClockOffsetMs() * 1000;
  std::lock_guard lock(nonceMu);
  return processNonce.issue(nowMicros);
}

// ---- query strings --------------------------------------------------------------------------

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

size_t rawLength(const std::vector<kv>& params) {
  size_t n = params.empty() ? 0 : params.size() - 1;
  for (const auto& p : params) n += p.Key.size() + 1 + p.Value.size();
  return n;
}

}  // namespace

void appendQueryEscaped(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(esc, 3);
    }
  }
}

std::string buildRawQueryString(const std::vector<kv>& params) {
  std::string out;
  out.reserve(rawLength(params));
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out.append(params[i].Key).push_back('=');
    out.append(params[i].Value);
  }
  return out;
}

std::string buildQueryString(const std::vector<kv>& params) {
  std::string out;
  out.reserve(rawLength(params) + 16);
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out.append(params[i].Key).push_back('=');
    appendQueryEscaped(out, params[i].Value);
  }
  return out;
}

// ---- hashing --------------------------------------------------------------------------------

Hash32 keccak256(std::span<const uint8_t> data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

Hash32 keccak256(std::string_view data) {
  return keccak256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string hexPrefixed(std::span<const uint8_t> bytes) {
  std::string out(2 + bytes.size() * 2, '0');
  out[1] = 'x';
  char* p = out.data() + 2;
  for (uint8_t b : bytes) {
    *p++ = kHexLower[b >> 4];
    *p++ = kHexLower[b & 15];
  }
  return out;
}

namespace {

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2*N hex digits into out; false on any other text.
template <size_t N>
bool decodeHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexNibble(s[2 * i]), lo = hexNibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A 20-byte address, "0x"/"0X" prefix optional, any letter case.
Result<std::array<uint8_t, 20>> parseAddress(std::string_view s) {
  std::string_view digits = s;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  std::array<uint8_t, 20> a{};
  if (!decodeHex(digits, a)) return Error("invalid address " + quote(s));
  return a;
}

// A non-negative decimal below 2^256, big-endian.
Result<Hash32> parseUint256(std::string_view s) {
  Hash32 out{};
  if (s.empty()) return Error("invalid uint256 \"\": empty");
  for (char c : s) {
    if (c < '0' || c > '9') return Error("invalid uint256 " + quote(s));
    unsigned carry = static_cast<unsigned>(c - '0');
    for (size_t i = out.size(); i-- > 0;) {
      const unsigned v = out[i] * 10u + carry;
      out[i] = static_cast<uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    if (carry) return Error("invalid uint256 " + quote(s) + ": out of range");
  }
  return out;
}

}  // namespace

namespace eip712 {

namespace {

bool isAtomic(std::string_view t) {
  return t == "string" || t == "address" || t == "uint256" || t == "bool" || t == "bytes32";
}

const TypeDef* findType(const Types& types, std::string_view name) {
  for (const auto& t : types) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Collects the struct types reachable from name (name included) into seen.
Status collectDeps(const Types& types, std::string_view name, std::set<std::string>& seen) {
  if (seen.count(std::string(name))) return {};
  const TypeDef* t = findType(types, name);
  if (!t) return Error("unknown type " + quote(name));
  seen.insert(t->Name);
  for (const auto& m : t->Members) {
    if (isAtomic(m.Type)) continue;
    if (auto st = collectDeps(types, m.Type, seen); !st) return st;
  }
  return {};
}

void appendTypeDef(std::string& out, const TypeDef& t) {
  out.append(t.Name).push_back('(');
  for (size_t i = 0; i < t.Members.size(); ++i) {
    if (i) out.push_back(',');
    out.append(t.Members[i].Type).push_back(' ');
    out.append(t.Members[i].Name);
  }
  out.push_back(')');
}

const Value* findField(const Value& v, std::string_view name) {
  for (const auto& f : v.Fields) {
    if (f.Name == name) return &f.V;
  }
  return nullptr;
}

// The 32-byte encoding of one member value.
Result<Hash32> encodeValue(const Types& types, const Member& m, const Value& v) {
  if (m.Type == "string") return keccak256(std::string_view(v.Text));
  if (m.Type == "address") {
    auto a = parseAddress(v.Text);
    if (!a) return a.error();
    Hash32 out{};
    std::copy(a->begin(), a->end(), out.begin() + 12);
    return out;
  }
  if (m.Type == "uint256") return parseUint256(v.Text);
  if (m.Type == "bool") {
    if (v.Text != "true" && v.Text != "false") return Error("invalid bool " + quote(v.Text));
    Hash32 out{};
    out[31] = v.Text == "true";
    return out;
  }
  if (m.Type == "bytes32") {
    std::string_view digits = v.Text;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    Hash32 out{};
    if (!decodeHex(digits, out)) return Error("invalid bytes32 " + quote(v.Text));
    return out;
  }
  return hashStruct(types, m.Type, v);
}

}  // namespace

Result<std::string> encodeType(const Types& types, std::string_view primary) {
  std::set<std::string> seen;
  if (auto st = collectDeps(types, primary, seen); !st) return st.error();
  std::string out;
  appendTypeDef(out, *findType(types, primary));
  for (const auto& name : seen) {  // std::set iterates in name order
    if (name != primary) appendTypeDef(out, *findType(types, name));
  }
  return out;
}

Result<Hash32> typeHash(const Types& types, std::string_view primary) {
  auto enc = encodeType(types, primary);
  if (!enc) return enc.error();
  return keccak256(std::string_view(*enc));
}

Result<Hash32> hashStruct(const Types& types, std::string_view primary, const Value& data) {
  auto th = typeHash(types, primary);
  if (!th) return th.error();
  const TypeDef* t = findType(types, primary);
  for (const auto& f : data.Fields) {
    const bool known = std::any_of(t->Members.begin(), t->Members.end(),
                                   [&](const Member& m) { return m.Name == f.Name; });
    if (!known) return Error(fmt::format("{}: unexpected field {}", primary, quote(f.Name)));
  }
  std::vector<uint8_t> buf;
  buf.reserve(32 * (1 + t->Members.size()));
  buf.insert(buf.end(), th->begin(), th->end());
  for (const auto& m : t->Members) {
    const Value* v = findField(data, m.Name);
    if (!v) return Error(fmt::format("{}: missing value for {}", primary, quote(m.Name)));
    auto enc = encodeValue(types, m, *v);
    if (!enc) return Error(fmt::format("{}.{}: {}", primary, m.Name, enc.error().text));
    buf.insert(buf.end(), enc->begin(), enc->end());
  }
  return keccak256(std::span<const uint8_t>(buf));
}

Result<Hash32> digest(const Types& types, const Value& domain, std::string_view primary,
                      const Value& message) {
  auto ds = hashStruct(types, "EIP712Domain", domain);
  if (!ds) return ds.error();
  auto mh = hashStruct(types, primary, message);
  if (!mh) return mh.error();
  std::array<uint8_t, 66> buf;
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::copy(ds->begin(), ds->end(), buf.begin() + 2);
  std::copy(mh->begin(), mh->end(), buf.begin() + 34);
  return keccak256(std::span<const uint8_t>(buf));
}

}  // namespace eip712

namespace {

const eip712::Types& signingTypes() {
  static const eip712::Types types = {
      {"EIP712Domain",
       {{"name", "string"},
        {"version", "string"},
        {"chainId", "uint256"},
        {"verifyingContract", "address"}}},
      {"Message", {{"msg", "string"}}},
  };
  return types;
}

}  // namespace

const Hash32& eip712DomainTypeHash() {
  static const Hash32 h = keccak256(kEIP712DomainType);
  return h;
}

const Hash32& messageTypeHash() {
  static const Hash32 h = keccak256(kMessageType);
  return h;
}

TypedData eip712TypedData(const EIP712Domain& domain, std::string_view raw) {
  return TypedData{domain, std::string(raw)};
}

Result<Hash32> domainSeparator(const EIP712Domain& domain) {
  if (domain.Name.empty()) return Error("domain name is empty");
  if (domain.Version.empty()) return Error("domain version is empty");
  if (domain.VerifyingContract.empty()) return Error("domain verifying contract is empty");
  eip712::Value v;
  v.Fields = {{"name", {domain.Name, {}}},
              {"version", {domain.Version, {}}},
              {"chainId", {std::to_string(domain.ChainID), {}}},
              {"verifyingContract", {domain.VerifyingContract, {}}}};
  auto h = eip712::hashStruct(signingTypes(), "EIP712Domain", v);
  if (!h) {
    // The member path ("EIP712Domain.chainId: ") adds nothing the cause does not say.
    const auto& t = h.error().text;
    const auto colon = t.find(": ");
    return Error(colon == std::string::npos ? t : t.substr(colon + 2));
  }
  return *h;
}

Result<Hash32> cachedDomainSeparator(const EIP712Domain& domain) {
  struct Cache {
    bool valid = false;
    EIP712Domain domain;
    Hash32 separator{};
  };
  thread_local Cache cache;
  if (cache.valid && cache.domain.ChainID == domain.ChainID && cache.domain.Name == domain.Name &&
      cache.domain.Version == domain.Version &&
      cache.domain.VerifyingContract == domain.VerifyingContract) {
    return cache.separator;
  }
  auto h = domainSeparator(domain);
  if (!h) return h;
  cache.valid = true;
  cache.domain = domain;
  cache.separator = *h;
  return h;
}

Hash32 messageStructHash(std::string_view msg) {
  std::array<uint8_t, 64> buf;
  const Hash32 mh = keccak256(msg);
  std::copy(messageTypeHash().begin(), messageTypeHash().end(), buf.begin());
  std::copy(mh.begin(), mh.end(), buf.begin() + 32);
  return keccak256(std::span<const uint8_t>(buf));
}

namespace {

Result<Hash32> digestOf(const EIP712Domain& domain, std::string_view msg) {
  auto ds = cachedDomainSeparator(domain);
  if (!ds) return ds.error();
  const Hash32 mh = messageStructHash(msg);
  std::array<uint8_t, 66> buf;
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::copy(ds->begin(), ds->end(), buf.begin() + 2);
  std::copy(mh.begin(), mh.end(), buf.begin() + 34);
  return keccak256(std::span<const uint8_t>(buf));
}

}  // namespace

Result<Hash32> typedDataHash(const TypedData& td) { return digestOf(td.Domain, td.Msg); }

// ---- keys and signatures --------------------------------------------------------------------

namespace {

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

// One context for the process, blinded once; read-only afterwards, so any thread may sign.
const secp256k1_context* secpContext() {
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed;
    fillRandom(seed.data(), seed.size());
    // Blinding only hardens against side channels; a failure here leaves signing correct.
    (void)secp256k1_context_randomize(c, seed.data());
    explicit_bzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

}  // namespace

PrivateKey::~PrivateKey() { explicit_bzero(k_.data(), k_.size()); }

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.k_.size(); ++i) diff |= a.k_[i] ^ b.k_[i];
  return diff == 0;
}

void PrintTo(const PrivateKey&, std::ostream* os) { *os << "PrivateKey{hidden}"; }

Result<PrivateKey> keyFromHex(std::string_view hexKey) {
  if (hexKey.empty()) return Error("private key not set");
  if (hexKey.size() >= 2 && hexKey.starts_with("0x")) hexKey.remove_prefix(2);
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
  out[64] = static_cast<uint8_t>(recid < 27 ? recid + 27 : recid);
  return out;
}

Result<std::string> signEIP712(const PrivateKey& key, const EIP712Domain& domain,
                               std::string_view raw) {
  const TypedData td = eip712TypedData(domain, raw);
  auto digest = typedDataHash(td);
  if (!digest) return wrap("typed data hash", digest.error());
  auto sig = signDigest(key, *digest);
  if (!sig) return wrap("sign", sig.error());
  return hexPrefixed(*sig);
}

Result<std::vector<kv>> signParamsWithNonce(const std::vector<kv>& params,
                                            const AccountConfig& acct, const PrivateKey& key,
                                            const EIP712Domain& domain, int64_t nonce) {
  std::vector<kv> out;
  out.reserve(params.size() + 4);
  out = params;
  out.push_back({"nonce", std::to_string(nonce)});
  out.push_back({"user", acct.UserAddress});
  out.push_back({"signer", acct.SignerAddress});
  auto sig = signEIP712(key, domain, buildRawQueryString(out));
  if (!sig) return sig.error();
  out.push_back({"signature", std::move(*sig)});
  return out;
}

Result<std::vector<kv>> signParams(const std::vector<kv>& params, const AccountConfig& acct,
                                   const PrivateKey& key, const EIP712Domain& domain) {
  return signParamsWithNonce(params, acct, key, domain, nextNonce());
}

namespace {

std::string addressOf(const secp256k1_pubkey& pub) {
  std::array<uint8_t, 65> ser;
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(secpContext(), ser.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skip the 0x04 tag: the address hashes the bare 64-byte point.
  const Hash32 h = keccak256(std::span<const uint8_t>(ser.data() + 1, 64));
  return hexPrefixed(std::span<const uint8_t>(h.data() + 12, 20));
}

}  // namespace

std::string addressFromKey(const PrivateKey& key) {
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(secpContext(), &pub, key.bytes().data())) return {};
  return addressOf(pub);
}

Result<std::string> recoverSigner(const EIP712Domain& domain, std::string_view raw,
                                  std::string_view signatureHex) {
  if (!signatureHex.starts_with("0x") && !signatureHex.starts_with("0X")) {
    return Error("invalid signature: missing 0x prefix");
  }
  std::array<uint8_t, 65> sig;
  if (!decodeHex(signatureHex.substr(2), sig)) {
    return Error("invalid signature: expected 130 hexadecimal digits");
  }
  int recid = sig[64];
  if (recid >= 27) recid -= 27;
  if (recid != 0 && recid != 1) {
    return Error(fmt::format("invalid signature: recovery byte {}", static_cast<int>(sig[64])));
  }
  auto digest = typedDataHash(eip712TypedData(domain, raw));
  if (!digest) return wrap("typed data hash", digest.error());
  const secp256k1_context* ctx = secpContext();
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), recid)) {
    return Error("invalid signature: r or s out of range");
  }
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recover(ctx, &pub, &rs, digest->data())) {
    return Error("invalid signature: no public key recovers from it");
  }
  return addressOf(pub);
}

bool sameAddress(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace aster
