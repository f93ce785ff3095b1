// Keccak-256 and EIP-712 typed-data hashing: a small generic struct hasher and the fixed
// domain and message types of request signing.
#include <algorithm>
#include <set>

#include <cryptopp/keccak.h>
#include <fmt/format.h>

#include "core/format.hpp"
#include "exchange/aster_signing.hpp"
#include "core/text.hpp"

namespace aster {

// ---- hashing --------------------------------------------------------------------------------

Hash32 keccak256(std::span<const uint8_t> data) {
  // CryptoPP's Keccak_256 is the original Keccak padding that Ethereum uses, not the standardized
  // SHA3-256, and the two give different digests.
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

Hash32 keccak256(std::string_view data) {
  // Hashes the view's bytes exactly, with no terminator or length prefix.
  return keccak256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string hexPrefixed(std::span<const uint8_t> bytes) {
  // The buffer is pre-filled with '0', so out[0] already holds the prefix's '0'. For example,
  // {0xab, 0x01} gives "0xab01".
  std::string out(2 + bytes.size() * 2, '0');
  out[1] = 'x';
  char* p = out.data() + 2;
  for (uint8_t b : bytes) {
    *p++ = kHexDigitsLower[b >> 4];
    *p++ = kHexDigitsLower[b & 15];
  }
  return out;
}

namespace {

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
  // Converts decimal to big-endian base 256 by multiplying every byte by 10 and adding the digit,
  // carrying from out[31] upward. For example, "300" leaves out[30] = 1 and out[31] = 44, since
  // 256 + 44 = 300. Leading zeros are accepted; signs and spaces fail the digit check.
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
    // A carry out of the top byte means the value has reached 2^256.
    if (carry) return Error("invalid uint256 " + quote(s) + ": out of range");
  }
  return out;
}

}  // namespace

namespace eip712 {

namespace {

// Only these names encode to a single word directly. Any other type name, including an array form
// such as "string[]", is looked up as a struct and fails as unknown unless defined.
bool isAtomic(std::string_view t) {
  return t == "string" || t == "address" || t == "uint256" || t == "bool" || t == "bytes32";
}

// A linear search where the first definition wins if a name is repeated.
const TypeDef* findType(const Types& types, std::string_view name) {
  for (const auto& t : types) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Collects the struct types reachable from name (name included) into seen.
Status collectDeps(const Types& types, std::string_view name, std::set<std::string>& seen) {
  // Checking seen before the lookup means shared types are visited once and recursive types cannot
  // loop forever.
  if (seen.count(std::string(name))) return {};
  const TypeDef* t = findType(types, name);
  if (!t) return Error("unknown type " + quote(name));
  // The name is inserted before recursing into members, and that is what stops a self-referencing
  // type.
  seen.insert(t->Name);
  for (const auto& m : t->Members) {
    if (isAtomic(m.Type)) continue;
    if (auto st = collectDeps(types, m.Type, seen); !st) return st;
  }
  return {};
}

void appendTypeDef(std::string& out, const TypeDef& t) {
  // Produces Name(type name,type name) with no other spaces, for example "Message(string msg)".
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
  // A string member is replaced by the hash of its bytes, not padded into the word.
  if (m.Type == "string") return keccak256(std::string_view(v.Text));
  if (m.Type == "address") {
    auto a = parseAddress(v.Text);
    if (!a) return a.error();
    Hash32 out{};
    // The address is right-aligned in the word: 12 zero bytes, then its 20 bytes.
    std::copy(a->begin(), a->end(), out.begin() + 12);
    return out;
  }
  if (m.Type == "uint256") return parseUint256(v.Text);
  if (m.Type == "bool") {
    if (v.Text != "true" && v.Text != "false") return Error("invalid bool " + quote(v.Text));
    Hash32 out{};
    // Only exact lowercase "true" or "false" is accepted, and it becomes 1 or 0 in the last byte.
    out[31] = v.Text == "true";
    return out;
  }
  if (m.Type == "bytes32") {
    std::string_view digits = v.Text;
    // Unlike parseAddress, only a lowercase "0x" prefix is stripped here.
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    Hash32 out{};
    if (!decodeHex(digits, out)) return Error("invalid bytes32 " + quote(v.Text));
    return out;
  }
  // A nested struct member is encoded as its own hashStruct, which recurses through encodeValue.
  return hashStruct(types, m.Type, v);
}

}  // namespace

// Writes the primary type first, then every other reachable type in name order, all concatenated
// with no separator.
Result<std::string> encodeType(const Types& types, std::string_view primary) {
  std::set<std::string> seen;
  if (auto st = collectDeps(types, primary, seen); !st) return st.error();
  std::string out;
  // Cannot be null: collectDeps has already found primary.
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
  // Cannot be null, because typeHash succeeded only after collectDeps found primary.
  const TypeDef* t = findType(types, primary);
  // Fields unknown to the type are rejected before any encoding. Values are then matched to
  // members by name, so their order in data does not matter.
  for (const auto& f : data.Fields) {
    const bool known = std::any_of(t->Members.begin(), t->Members.end(),
                                   [&](const Member& m) { return m.Name == f.Name; });
    if (!known) return Error(fmt::format("{}: unexpected field {}", primary, quote(f.Name)));
  }
  std::vector<uint8_t> buf;
  buf.reserve(32 * (1 + t->Members.size()));
  buf.insert(buf.end(), th->begin(), th->end());
  // The buffer is the typeHash followed by one 32-byte word per member, in definition order.
  // Duplicate field names resolve to the first.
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
  // The layout is 0x19 0x01, then the domain separator, then the message hash: 2 + 32 + 32 = 66
  // bytes.
  std::array<uint8_t, 66> buf;
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::copy(ds->begin(), ds->end(), buf.begin() + 2);
  std::copy(mh->begin(), mh->end(), buf.begin() + 34);
  return keccak256(std::span<const uint8_t>(buf));
}

}  // namespace eip712

namespace {

// A function-local static, built once on first use; C++ makes that initialization thread-safe.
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

// Hashed once on first call and reused; it is the same typeHash the generic hasher would derive.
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
  // Only the text fields are checked here. ChainID passes through std::to_string into
  // parseUint256.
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
    // Strips everything up to the first ": ", so "EIP712Domain.verifyingContract: invalid address
    // ..." becomes "invalid address ...".
    const auto colon = t.find(": ");
    return Error(colon == std::string::npos ? t : t.substr(colon + 2));
  }
  return *h;
}

Result<Hash32> cachedDomainSeparator(const EIP712Domain& domain) {
  // Holds a single domain. A call with any other domain recomputes the separator and replaces the
  // entry.
  struct Cache {
    bool valid = false;
    EIP712Domain domain;
    Hash32 separator{};
  };
  // Being thread_local, the cache needs no lock, and each thread computes and keeps its own
  // separator.
  thread_local Cache cache;
  if (cache.valid && cache.domain.ChainID == domain.ChainID && cache.domain.Name == domain.Name &&
      cache.domain.Version == domain.Version &&
      cache.domain.VerifyingContract == domain.VerifyingContract) {
    return cache.separator;
  }
  auto h = domainSeparator(domain);
  // Failures are not cached, so an invalid domain is rejected again on every call.
  if (!h) return h;
  cache.valid = true;
  cache.domain = domain;
  cache.separator = *h;
  return h;
}

// The same result as hashStruct for Message(string msg), built directly: messageTypeHash followed
// by keccak256 of msg, hashed again.
Hash32 messageStructHash(std::string_view msg) {
  std::array<uint8_t, 64> buf;
  const Hash32 mh = keccak256(msg);
  std::copy(messageTypeHash().begin(), messageTypeHash().end(), buf.begin());
  std::copy(mh.begin(), mh.end(), buf.begin() + 32);
  return keccak256(std::span<const uint8_t>(buf));
}

namespace {

// Uses the same 66-byte layout as eip712::digest, but with the cached separator and the direct
// message hash instead of the generic hasher.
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

Result<Hash32> typedDataHash(const EIP712Domain& domain, std::string_view msg) { return digestOf(domain, msg); }

}  // namespace aster
