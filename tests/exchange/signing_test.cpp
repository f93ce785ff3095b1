/*
 * Tests request signing end to end: EIP-712 type hashes and domain separators, signed parameter
 * lists and their two query renderings, bare message signatures, the generic typed-data hasher,
 * nonce issuing, private-key parsing and signer recovery. A fixture loads a JSON vector file for
 * each test, and the vector tests walk its "constants", "vectors", "message_vectors" and "errors"
 * sections, comparing each intermediate hash with the stored value. The other tests build their
 * inputs in code around the fixed key kKey, whose address is kSigner, and confirm signatures by
 * recovering the signer. Results are checked with ok() before being dereferenced, and error texts
 * are compared verbatim, so changing a library message changes these expectations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "exchange/aster_signing.hpp"
#include "exchangesim/recover.hpp"

using namespace aster;
namespace bj = boost::json;

namespace {

// ASTER_SOURCE_DIR must be defined at compile time; adjacent string literals join it with the
// relative path.
const char* const kVectorsPath = ASTER_SOURCE_DIR "/tests/data/signing.json";

// Renders a hash the same way as the stored vectors, so each check is plain string equality; the
// Mail test shows the digits come out lowercase.
std::string hex(const Hash32& h) { return hexPrefixed(h); }

// as_string throws when the value is not a JSON string, so a malformed vector fails loudly rather
// than comparing against an empty value.
std::string str(const bj::value& v) { return std::string(v.as_string()); }

// at() throws on a missing member, and to_number throws when chain_id does not fit an int64_t
// exactly.
EIP712Domain domainOf(const bj::object& o) {
  EIP712Domain d;
  d.Name = str(o.at("name"));
  d.Version = str(o.at("version"));
  d.ChainID = o.at("chain_id").to_number<int64_t>();
  d.VerifyingContract = str(o.at("verifying_contract"));
  return d;
}

// Only the chain ID varies. The name, version and all-zero verifying contract are fixed, and
// BareMessages relies on them matching the domain its vectors were made with.
EIP712Domain asterDomain(int64_t chainID) {
  return {"AsterSignTransaction", "1", chainID, "0x0000000000000000000000000000000000000000"};
}

// The vectors come from an independent implementation; they are read as they are.
class SigningVectors : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the file is read and parsed again every time.
  // ASSERT_TRUE in SetUp stops the test when the file is absent, and parse or as_object throw on
  // invalid JSON or a non-object root.
  void SetUp() override {
    std::ifstream in(kVectorsPath);
    ASSERT_TRUE(in) << "missing test vectors: " << kVectorsPath;
    std::stringstream ss;
    ss << in.rdbuf();
    doc_ = bj::parse(ss.str()).as_object();
  }
  // Both accessors throw through at() when the named section is missing.
  const bj::object& constants() const { return doc_.at("constants").as_object(); }
  const bj::array& list(const char* name) const { return doc_.at(name).as_array(); }

  bj::object doc_;
};

// kKey's address is kSigner, which Recover checks. kUser is only ever placed in the user field.
const std::string kKey = "0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1";
const std::string kUser = "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e";
const std::string kSigner = "0x21cF8Ae13Bb72632562c6Fff438652Ba1a151bb0";

// On a parse failure this records a nonfatal failure and returns the all-zero key, which signing
// rejects with "sign: invalid private key", so dependent checks fail instead of crashing.
PrivateKey testKey() {
  auto k = keyFromHex(kKey);
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : PrivateKey{};
}

}  // namespace

// Checks the domain and message type strings and their type hashes, then the domain separator for
// each chain ID listed in the vectors.
TEST_F(SigningVectors, TypeHashesAndDomainSeparators) {
  const auto& c = constants();
  EXPECT_EQ(str(c.at("eip712domain_type")), kEIP712DomainType);
  EXPECT_EQ(str(c.at("message_type")), kMessageType);
  EXPECT_EQ(hex(eip712DomainTypeHash()), str(c.at("eip712domain_typehash")));
  EXPECT_EQ(hex(messageTypeHash()), str(c.at("message_typehash")));

  const auto& def = c.at("default_domain").as_object();
  const auto& seps = c.at("domain_separator_by_chain_id").as_object();
  ASSERT_FALSE(seps.empty());
  for (const auto& [chain, sep] : seps) {
    // JSON object keys are always strings, so the chain ID is parsed out of the key with stoll.
    EIP712Domain d{str(def.at("name")), str(def.at("version")), std::stoll(std::string(chain)),
                   str(def.at("verifying_contract"))};
    auto got = domainSeparator(d);
    ASSERT_TRUE(got.ok()) << chain << ": " << got.error().text;
    EXPECT_EQ(hex(*got), str(sep)) << "chain " << chain;
    auto cached = cachedDomainSeparator(d);  // switching domains refreshes the cache
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(hex(*cached), str(sep)) << "cached, chain " << chain;
  }
}

// For each vector, signs the parameter pairs with the vector's fixed nonce and checks every stage:
// the copy, both renderings, the signature, its v byte, the separator, the struct hash, the digest
// and the recovered signer.
TEST_F(SigningVectors, SignedRequests) {
  const auto& vectors = list("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& item : vectors) {
    const auto& v = item.as_object();
    const std::string name = str(v.at("name"));
    SCOPED_TRACE(name);
    auto key = keyFromHex(str(v.at("key")));
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_TRUE(sameAddress(addressFromKey(*key), str(v.at("signer_address_of_key"))));

    std::vector<KV> params;
    for (const auto& p : v.at("params").as_array()) {
      params.push_back({str(p.as_array().at(0)), str(p.as_array().at(1))});
    }
    // Kept as a copy so that signing can be shown not to modify its input.
    const std::vector<KV> before = params;
    AccountConfig acct{"acct", str(v.at("user")), str(v.at("signer")), ""};
    const EIP712Domain domain = domainOf(v.at("domain").as_object());
    const int64_t nonce = std::stoll(str(v.at("nonce")));

    auto signed_ = signParamsWithNonce(params, acct, *key, domain, nonce);
    ASSERT_TRUE(signed_.ok()) << signed_.error().text;
    EXPECT_EQ(params, before);  // the caller's list is left alone
    // Four pairs are appended: nonce, user, signer and signature, in the order SignParamsLayout
    // checks.
    ASSERT_EQ(signed_->size(), params.size() + 4);
    // Dropping the last pair, the signature, leaves exactly the text that was hashed and signed.
    const std::vector<KV> unsignedPart(signed_->begin(), signed_->end() - 1);
    const std::string raw = buildRawQueryString(unsignedPart);
    // raw_query is the unescaped text that gets hashed. sent_query is the escaped form placed on
    // the wire, and it includes the signature.
    EXPECT_EQ(raw, str(v.at("raw_query")));
    EXPECT_EQ(buildQueryString(*signed_), str(v.at("sent_query")));

    const std::string& sig = signed_->back().Value;
    EXPECT_EQ(signed_->back().Key, "signature");
    EXPECT_EQ(sig, str(v.at("signature")));
    // The signature is "0x", 128 hex digits of r and s, then two digits of v. substr(130) is that
    // last byte; for example "1b" parses to 27.
    EXPECT_EQ(std::stoi(sig.substr(130), nullptr, 16), v.at("v").to_number<int>());

    // These intermediates are recomputed separately so a mismatch shows which stage differs, not
    // just that the signature does.
    auto ds = domainSeparator(domain);
    ASSERT_TRUE(ds.ok());
    EXPECT_EQ(hex(*ds), str(v.at("domain_separator")));
    EXPECT_EQ(hex(messageStructHash(raw)), str(v.at("message_struct_hash")));
    auto digest = typedDataHash(eip712TypedData(domain, raw));
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(hex(*digest), str(v.at("digest")));

    // Recovery uses raw, the unescaped text, because that is what was signed.
    auto who = recoverSigner(domain, raw, sig);
    ASSERT_TRUE(who.ok()) << who.error().text;
    EXPECT_TRUE(sameAddress(*who, str(v.at("signer_address_of_key")))) << *who;
  }
}

// Signs each stored message string directly with signEIP712, with no parameter layout, under the
// fixed Aster domain.
TEST_F(SigningVectors, BareMessages) {
  const auto& vectors = list("message_vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& item : vectors) {
    const auto& v = item.as_object();
    const std::string msg = str(v.at("msg"));
    SCOPED_TRACE(msg);
    const EIP712Domain domain = asterDomain(v.at("chain_id").to_number<int64_t>());
    auto key = keyFromHex(str(v.at("key")));
    ASSERT_TRUE(key.ok());
    auto digest = typedDataHash(eip712TypedData(domain, msg));
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(hex(*digest), str(v.at("digest")));
    auto sig = signEIP712(*key, domain, msg);
    ASSERT_TRUE(sig.ok()) << sig.error().text;
    EXPECT_EQ(*sig, str(v.at("signature")));
  }
}

// An error vector fails in one of two ways: its key does not parse, or the key is valid and
// signing fails on the vector's domain. Only the start of the error text is compared.
TEST_F(SigningVectors, Errors) {
  const auto& vectors = list("errors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& item : vectors) {
    const auto& v = item.as_object();
    SCOPED_TRACE(str(v.at("name")));
    const std::string prefix = str(v.at("expect_error_prefix"));
    auto key = keyFromHex(str(v.at("key")));
    std::string text;
    if (!key.ok()) {
      text = key.error().text;
    } else {
      ASSERT_TRUE(v.contains("domain")) << "a valid key needs a domain to fail on";
      AccountConfig acct{"", kUser, kSigner, ""};
      // The parameter list and nonce are arbitrary; only the domain is expected to cause the
      // failure.
      auto r = signParamsWithNonce({{"symbol", "BTCUSDT"}}, acct, *key,
                                   domainOf(v.at("domain").as_object()), 1748310859000000);
      ASSERT_FALSE(r.ok());
      text = r.error().text;
    }
    EXPECT_TRUE(text.starts_with(prefix)) << text;
  }
}

// The "Mail" example of the EIP-712 document, through the generic hasher.
TEST(EIP712, MailExample) {
  // Only EIP712Domain, Person and Mail are defined, which is why "Parcel" fails below.
  const eip712::Types types = {
      {"EIP712Domain",
       {{"name", "string"},
        {"version", "string"},
        {"chainId", "uint256"},
        {"verifyingContract", "address"}}},
      {"Person", {{"name", "string"}, {"wallet", "address"}}},
      {"Mail", {{"from", "Person"}, {"to", "Person"}, {"contents", "string"}}},
  };
  // Leaf fields are given as {text, {}} with no nested fields. Struct members such as from and to
  // are given as a whole Value.
  eip712::Value domain;
  domain.Fields = {{"name", {"Ether Mail", {}}},
                   {"version", {"1", {}}},
                   {"chainId", {"1", {}}},
                   {"verifyingContract", {"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC", {}}}};
  eip712::Value from, to, mail;
  from.Fields = {{"name", {"Cow", {}}},
                 {"wallet", {"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826", {}}}};
  to.Fields = {{"name", {"Bob", {}}},
               {"wallet", {"0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB", {}}}};
  mail.Fields = {{"from", from}, {"to", to}, {"contents", {"Hello, Bob!", {}}}};

  auto enc = eip712::encodeType(types, "Mail");
  ASSERT_TRUE(enc.ok());
  // The primary type comes first, then each referenced struct. Person appears once even though two
  // members use it.
  EXPECT_EQ(*enc, "Mail(Person from,Person to,string contents)Person(string name,address wallet)");
  auto digest = eip712::digest(types, domain, "Mail", mail);
  ASSERT_TRUE(digest.ok()) << digest.error().text;
  EXPECT_EQ(hex(*digest), "0xbe609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");

  // The key is keccak256("cow") rendered as hex and parsed back. Its address must equal the wallet
  // in from.
  auto cow = keyFromHex(hex(keccak256(std::string_view("cow"))));
  ASSERT_TRUE(cow.ok());
  EXPECT_TRUE(sameAddress(addressFromKey(*cow), "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"));
  auto sig = signDigest(*cow, *digest);
  ASSERT_TRUE(sig.ok());
  const std::string s = hexPrefixed(*sig);
  // In hexPrefixed output, r starts after "0x" at index 2 and s at index 66. Byte 64 of the raw
  // signature is v, in the 27/28 form.
  EXPECT_EQ(s.substr(2, 64), "4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d");
  EXPECT_EQ(s.substr(66, 64), "07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562");
  EXPECT_EQ((*sig)[64], 28);

  // Missing members, unknown types and bad values are errors, not zero bytes.
  eip712::Value partial;
  partial.Fields = {{"from", from}, {"contents", {"x", {}}}};
  // The error names the struct and the absent member, proving a missing member is not hashed as
  // zero.
  auto missing = eip712::hashStruct(types, "Mail", partial);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "Mail: missing value for \"to\"");
  EXPECT_FALSE(eip712::typeHash(types, "Parcel").ok());
  eip712::Value badWallet;
  badWallet.Fields = {{"name", {"Cow", {}}}, {"wallet", {"0x1234", {}}}};
  auto bad = eip712::hashStruct(types, "Person", badWallet);
  ASSERT_FALSE(bad.ok());
  // Field errors are reported as Type.field, followed by the offending text.
  EXPECT_EQ(bad.error().text, "Person.wallet: invalid address \"0x1234\"");
}

// The fixed request types hashed by the generic hasher agree with the fast path.
TEST(EIP712, GenericHasherAgreesWithRequestDigest) {
  // Describes the request types in generic form, so that its type hashes and digests can be
  // compared with the dedicated request functions.
  const eip712::Types types = {
      {"EIP712Domain",
       {{"name", "string"},
        {"version", "string"},
        {"chainId", "uint256"},
        {"verifyingContract", "address"}}},
      {"Message", {{"msg", "string"}}},
  };
  auto th = eip712::typeHash(types, "EIP712Domain");
  ASSERT_TRUE(th.ok());
  EXPECT_EQ(*th, eip712DomainTypeHash());
  auto mh = eip712::typeHash(types, "Message");
  ASSERT_TRUE(mh.ok());
  EXPECT_EQ(*mh, messageTypeHash());

  // 1 << 40 is 1,099,511,627,776 and checks chain IDs wider than 32 bits; 0 checks the smallest
  // value.
  for (int64_t chain : {int64_t{0}, int64_t{56}, int64_t{714}, int64_t{1} << 40}) {
    // The name and version differ from the Aster domain, so agreement does not depend on fixed
    // constants in the fast path.
    const EIP712Domain d{"Other Name", "2", chain, "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"};
    eip712::Value dv, mv;
    dv.Fields = {{"name", {d.Name, {}}},
                 {"version", {d.Version, {}}},
                 {"chainId", {std::to_string(chain), {}}},
                 {"verifyingContract", {d.VerifyingContract, {}}}};
    // Spaces and '&' inside the message show that msg is hashed as an opaque string, not
    // re-parsed.
    const std::string msg = "symbol=BTCUSDT&side=BUY&newClientOrderId=a b&c";
    mv.Fields = {{"msg", {msg, {}}}};
    auto generic = eip712::digest(types, dv, "Message", mv);
    auto fast = typedDataHash(eip712TypedData(d, msg));
    ASSERT_TRUE(generic.ok() && fast.ok());
    EXPECT_EQ(*generic, *fast) << chain;
  }
}

// Each row pairs a clock reading with the nonce expected from it. In the fall-back case, at T −
// 3,999,998 the next candidate, T + 1,000,003, lies 5,000,001 µs ahead and is still issued. At T −
// 3,999,999 the candidate T + 1,000,004 lies 5,000,003 µs ahead, so the clock value is issued
// instead.
TEST(Nonce, MicrosecondsThatNeverRepeat) {
  struct Step {
    int64_t nowMicros;
    int64_t want;
  };
  // T is a time in microseconds, with digit separators.
  const int64_t T = 1748310859'000000;
  const Step steps[] = {
      {T + 250'000, T + 250'000},      // the first nonce is the current time, sub-second part included
      {T + 250'000, T + 250'001},      // several within one microsecond follow each other by 1
      {T + 250'000, T + 250'002},
      {T + 250'001, T + 250'003},      // a clock reading already used goes on from the last one
      {T + 900'000, T + 900'000},      // the clock moved on: the nonce is the clock again
      {T + 1'000'000, T + 1'000'000},  // the next second is nothing special
      {T - 2'000'000, T + 1'000'001},  // the clock stepped back 3 s: still ahead of the last one
      {T + 1'000'002, T + 1'000'002},
      {T - 3'999'998, T + 1'000'003},  // 5 s back is as far ahead as nonces run
      // Further back, nonces that far ahead would be out of the exchange's window: the clock again.
      {T - 3'999'999, T - 3'999'999},
      {T - 3'999'999, T - 3'999'998},
      {T + 2'000'000, T + 2'000'000},
  };
  // A single state carries the last nonce through every row, so the rows only hold in this order.
  NonceState st;
  for (const auto& s : steps) EXPECT_EQ(st.issue(s.nowMicros), s.want) << s.nowMicros;
}

TEST(Nonce, ARestartWithinTheSameSecondIsAheadOfItsPredecessor) {
  const int64_t T = 1748310859'000000;
  NonceState first;
  int64_t last = 0;
  // 1000 calls at the same reading yield T + 100,000 through T + 100,999.
  for (int i = 0; i < 1000; ++i) last = first.issue(T + 100'000);  // a burst within one microsecond
  EXPECT_EQ(last, T + 100'999);
  NonceState second;  // a new process 2 ms later, within the same second
  // The fresh state has no history and issues its clock reading, T + 102,000, which beats the
  // burst only because the burst ran less than 2 ms ahead.
  EXPECT_GT(second.issue(T + 102'000), last);
}

// Bounds the first nonce by clock readings taken around it. b > a shows that the state shared by
// nextNonce calls keeps increasing.
TEST(Nonce, WallClock) {
  using namespace std::chrono;
  const int64_t before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t a = nextNonce();
  const int64_t b = nextNonce();
  const int64_t after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(a, before);
  EXPECT_LE(a, after + 1000);  // other tests may have issued a few ahead of the clock
  EXPECT_GT(b, a);
}

// The request path's signed text, built in place, is the list signParamsWithNonce signs in its
// escaped rendering, letter for letter, whatever the parameters hold; a key that cannot sign
// leaves the text as it was.
TEST(Sign, AppendSignedQueryIsTheSignedListRendered) {
  // For each list, builds the query in place and compares it with the list form signed at the same
  // fixed nonce. Comparing whole strings, signature included, requires both routes to give
  // identical signatures for identical input.
  const PrivateKey key = testKey();
  const AccountConfig acct{"a1", kUser, kSigner, ""};
  // An empty list, a plain order, and values with reserved characters, UTF-8 bytes, a spaced key
  // and an empty pair.
  const std::vector<std::vector<KV>> lists = {
      {},
      {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "0.010"}, {"price", "99.5"}},
      {{"id", "my order 1"}, {"v", "a+b&c=d/e?f#g%h"}, {"k y", "caf\xc3\xa9"}, {"", ""}},
  };
  std::string raw;  // reused, as the client reuses it
  for (const auto& params : lists) {
    auto list = signParamsWithNonce(params, acct, key, asterDomain(714), 1700000000123456);
    ASSERT_TRUE(list.ok());
    // appendSignedQuery appends after what out already holds, so the path prefix must survive.
    std::string out = "/fapi/v3/order?";
    ASSERT_TRUE(appendSignedQuery(out, raw, params, acct, key, asterDomain(714), 1700000000123456).ok());
    EXPECT_EQ(out, "/fapi/v3/order?" + buildQueryString(*list));
    // raw must hold only the current list's unsigned text, so each call replaces it rather than
    // appending.
    EXPECT_EQ(raw, buildRawQueryString(std::vector<KV>(list->begin(), list->end() - 1)));
  }
  std::string out = "kept";
  // A failed signature must leave out untouched, as the "kept" check shows.
  auto st = appendSignedQuery(out, raw, lists[1], acct, PrivateKey{}, asterDomain(714), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "sign: invalid private key");
  EXPECT_EQ(out, "kept");
}

// In the sent form, each value byte other than A–Z, a–z, 0–9, '-', '_', '.' and '~' becomes %XX
// with uppercase hex, and spaces become '+'. The raw form is unchanged. UTF-8 characters are
// escaped one byte at a time.
TEST(QueryString, Escaping) {
  struct Case {
    std::vector<KV> params;
    std::string raw, sent;
  } cases[] = {
      {{}, "", ""},
      {{{"symbol", "BTCUSDT"}, {"orderId", "7"}}, "symbol=BTCUSDT&orderId=7",
       "symbol=BTCUSDT&orderId=7"},
      {{{"id", "my order 1"}}, "id=my order 1", "id=my+order+1"},
      {{{"v", "aZ09-_.~"}}, "v=aZ09-_.~", "v=aZ09-_.~"},
      {{{"v", "a+b&c=d/e?f#g%h"}}, "v=a+b&c=d/e?f#g%h", "v=a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {{{"v", "!*'();:@$,[]"}}, "v=!*'();:@$,[]", "v=%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
      {{{"v", "caf\xc3\xa9 \xe2\x82\xac"}}, "v=caf\xc3\xa9 \xe2\x82\xac", "v=caf%C3%A9+%E2%82%AC"},
      {{{"v", std::string("\x00\x7f\n", 3)}}, std::string("v=\x00\x7f\n", 5), "v=%00%7F%0A"},
      {{{"k y", "a b"}, {"", ""}}, "k y=a b&=", "k y=a+b&="},  // keys are never escaped
      {{{"a", "1"}, {"a", "2"}}, "a=1&a=2", "a=1&a=2"},       // duplicates kept in order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildRawQueryString(c.params), c.raw);
    EXPECT_EQ(buildQueryString(c.params), c.sent) << c.raw;
  }
}

TEST(Key, FromHex) {
  // The same 64 digits without the 0x prefix.
  const std::string digits = kKey.substr(2);
  struct Case {
    std::string in;
    std::string err;  // empty: parses to the test key
  } cases[] = {
      {kKey, ""},
      {digits, ""},
      {"0x4FD0A42218F3EAE43A6CE26D22544E986139A01E5B34A62DB53757FFCA81BAE1", ""},
      {"", "private key not set"},
      {"0x", "invalid private key: expected 64 hexadecimal digits, got 0"},
      {"0", "invalid private key: expected 64 hexadecimal digits, got 1"},
      {"0X" + digits, "invalid private key: expected 64 hexadecimal digits, got 66"},
      {"0x0x" + digits, "invalid private key: expected 64 hexadecimal digits, got 66"},
      {digits.substr(1), "invalid private key: expected 64 hexadecimal digits, got 63"},
      {digits + "1", "invalid private key: expected 64 hexadecimal digits, got 65"},
      {" " + digits.substr(1), "invalid private key: not a hexadecimal number"},
      {"0x" + digits.substr(0, 63) + "g", "invalid private key: not a hexadecimal number"},
      {std::string(64, '0'), "invalid private key: zero or not below the curve order"},
      // the curve order itself, and the largest 256-bit value
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "invalid private key: zero or not below the curve order"},
      {std::string(64, 'f'), "invalid private key: zero or not below the curve order"},
  };
  // Each case either parses to the same key as kKey or fails with exactly its text.
  const PrivateKey want = testKey();
  for (const auto& c : cases) {
    // Only a lowercase "0x" is stripped, so "0X" and a doubled prefix count as 66 digits. Length
    // is checked before hex validity, so a space counts toward the 64 and fails only the hex
    // check.
    auto k = keyFromHex(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(k.ok()) << c.in << ": " << k.error().text;
      EXPECT_TRUE(*k == want) << c.in;
    } else {
      ASSERT_FALSE(k.ok()) << c.in;
      EXPECT_EQ(k.error().text, c.err) << c.in;
    }
  }
  // One below the order is the largest valid key.
  auto top = keyFromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  // This key is valid but different, so equality with want is not simply always true.
  ASSERT_TRUE(top.ok());
  EXPECT_FALSE(*top == want);
}

// Signs 16 distinct messages and checks the textual form of each signature and its v byte.
TEST(Sign, SignatureShape) {
  const PrivateKey key = testKey();
  int seen27 = 0, seen28 = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string msg = "symbol=BTCUSDT&orderId=" + std::to_string(i);
    auto sig = signEIP712(key, asterDomain(714), msg);
    ASSERT_TRUE(sig.ok()) << sig.error().text;
    // 132 characters: "0x" plus 130 lowercase hex digits. v is "1b" or "1c", that is 27 or 28.
    ASSERT_EQ(sig->size(), 132u);
    EXPECT_TRUE(sig->starts_with("0x"));
    EXPECT_EQ(sig->find_first_not_of("0123456789abcdef", 2), std::string::npos) << *sig;
    const std::string v = sig->substr(130);
    EXPECT_TRUE(v == "1b" || v == "1c") << v;
    (v == "1b" ? seen27 : seen28)++;
  }
  // 16 random-looking signatures with only one v value would mean v is not the recovery id.
  EXPECT_GT(seen27, 0);
  EXPECT_GT(seen28, 0);
}

// Chain ID 0 must take part in the domain hash, so separators for 0 and 1 differ and a chain-0
// signature recovers kSigner only under chain 0.
TEST(Sign, ChainIDZeroIsHashed) {
  const PrivateKey key = testKey();
  auto zero = domainSeparator(asterDomain(0));
  auto one = domainSeparator(asterDomain(1));
  ASSERT_TRUE(zero.ok() && one.ok());
  EXPECT_NE(*zero, *one);
  auto sig = signEIP712(key, asterDomain(0), "a=1");
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  auto who = recoverSigner(asterDomain(0), "a=1", *sig);
  ASSERT_TRUE(who.ok());
  EXPECT_TRUE(sameAddress(*who, kSigner));
  // The same signature under chain 1 names someone else.
  auto other = recoverSigner(asterDomain(1), "a=1", *sig);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(sameAddress(*other, kSigner));
}

// Each bad domain must fail both signEIP712 and signParamsWithNonce with the same text, prefixed
// "typed data hash:". A negative chain ID is rejected as a uint256 rather than wrapped.
TEST(Sign, DomainErrors) {
  const PrivateKey key = testKey();
  const EIP712Domain good = asterDomain(714);
  struct Case {
    const char* what;
    EIP712Domain d;
    std::string err;
  } cases[] = {
      {"empty name", {"", "1", 714, good.VerifyingContract},
       "typed data hash: domain name is empty"},
      {"empty version", {good.Name, "", 714, good.VerifyingContract},
       "typed data hash: domain version is empty"},
      {"empty contract", {good.Name, "1", 714, ""},
       "typed data hash: domain verifying contract is empty"},
      {"short contract", {good.Name, "1", 714, "0x1234"},
       "typed data hash: invalid address \"0x1234\""},
      {"non-hex contract", {good.Name, "1", 714, "0x000000000000000000000000000000000000000g"},
       "typed data hash: invalid address \"0x000000000000000000000000000000000000000g\""},
      {"negative chain", {good.Name, "1", -1, good.VerifyingContract},
       "typed data hash: invalid uint256 \"-1\""},
  };
  AccountConfig acct{"", kUser, kSigner, ""};
  for (const auto& c : cases) {
    auto sig = signEIP712(key, c.d, "a=1");
    ASSERT_FALSE(sig.ok()) << c.what;
    EXPECT_EQ(sig.error().text, c.err) << c.what;
    auto params = signParamsWithNonce({{"a", "1"}}, acct, key, c.d, 1);
    ASSERT_FALSE(params.ok()) << c.what;
    EXPECT_EQ(params.error().text, c.err) << c.what;
  }
  // A verifying contract without the 0x prefix is still a 20-byte address.
  EIP712Domain bare = good;
  // Forty zero digits without a prefix give the same separator as the prefixed zero address in
  // asterDomain.
  bare.VerifyingContract = std::string(40, '0');
  auto a = domainSeparator(bare), b = domainSeparator(good);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(Sign, UnusableKeyFailsToSign) {
  const PrivateKey none;  // all zeros: never produced by keyFromHex
  auto sig = signEIP712(none, asterDomain(714), "a=1");
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().text, "sign: invalid private key");
}

// signParams draws its nonce from the clock. The result is the caller's pairs, then nonce, user,
// signer and signature.
TEST(Sign, SignParamsLayout) {
  const PrivateKey key = testKey();
  AccountConfig acct{"a1", kUser, kSigner, ""};
  const std::vector<KV> params = {{"symbol", "BTCUSDT"}, {"orderId", "42"}};
  auto out = signParams(params, acct, key, asterDomain(714));
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->size(), 6u);
  const char* keys[] = {"symbol", "orderId", "nonce", "user", "signer", "signature"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*out)[i].Key, keys[i]);
  EXPECT_EQ((*out)[3].Value, kUser);
  EXPECT_EQ((*out)[4].Value, kSigner);
  const int64_t nonce = std::stoll((*out)[2].Value);
  using namespace std::chrono;
  // Integer division turns the microsecond nonce into whole seconds, which must be within 2 s of
  // now.
  EXPECT_NEAR(double(nonce / 1'000'000),
              double(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()), 2);

  // The signed text is the five pairs before the signature, never the signature itself.
  const std::vector<KV> signedPart(out->begin(), out->end() - 1);
  const std::string raw = buildRawQueryString(signedPart);
  EXPECT_EQ(raw, "symbol=BTCUSDT&orderId=42&nonce=" + (*out)[2].Value + "&user=" + kUser +
                     "&signer=" + kSigner);
  auto who = recoverSigner(asterDomain(714), raw, out->back().Value);
  ASSERT_TRUE(who.ok());
  EXPECT_TRUE(sameAddress(*who, kSigner));
  // Rendering the list with its own signature gives different text, so recovery yields some other
  // address.
  auto withSig = recoverSigner(asterDomain(714), buildRawQueryString(*out), out->back().Value);
  ASSERT_TRUE(withSig.ok());
  EXPECT_FALSE(sameAddress(*withSig, kSigner));
}

TEST(Recover, RoundTripAndBadSignatures) {
  const PrivateKey key = testKey();
  const EIP712Domain d = asterDomain(56);
  EXPECT_TRUE(sameAddress(addressFromKey(key), kSigner));
  // addressFromKey returns lowercase hex; sameAddress above ignores case.
  EXPECT_EQ(addressFromKey(key), "0x21cf8ae13bb72632562c6fff438652ba1a151bb0");

  auto sig = signEIP712(key, d, "symbol=BTCUSDT");
  ASSERT_TRUE(sig.ok());
  auto who = recoverSigner(d, "symbol=BTCUSDT", *sig);
  ASSERT_TRUE(who.ok()) << who.error().text;
  EXPECT_EQ(*who, addressFromKey(key));

  // v given as 0/1 (raw recovery id) and upper-case hex are accepted too.
  std::string raw01 = *sig;
  // Swaps v for the raw recovery id: "1b" becomes "00" and "1c" becomes "01".
  raw01.replace(130, 2, raw01.substr(130) == "1b" ? "00" : "01");
  std::string upper = *sig;
  // Only the digits after index 2 are uppercased, so the "0x" prefix stays lowercase.
  for (size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  for (const auto& s : {raw01, upper}) {
    auto w = recoverSigner(d, "symbol=BTCUSDT", s);
    ASSERT_TRUE(w.ok()) << s;
    EXPECT_EQ(*w, *who);
  }
  // A changed message recovers a different address: the check a verifier relies on.
  auto tampered = recoverSigner(d, "symbol=ETHUSDT", *sig);
  ASSERT_TRUE(tampered.ok());
  EXPECT_NE(*tampered, *who);

  std::string badV = *sig;
  badV.replace(130, 2, "1d");
  // All-zero r and s with v 27 is expected to fail recovery, while all-f r and s fail the range
  // check.
  const std::string zeros = "0x" + std::string(130, '0');
  struct Case {
    std::string sig, err;
  } cases[] = {
      {sig->substr(2), "invalid signature: missing 0x prefix"},
      {sig->substr(0, 130), "invalid signature: expected 130 hexadecimal digits"},
      {*sig + "00", "invalid signature: expected 130 hexadecimal digits"},
      {badV, "invalid signature: recovery byte 29"},
      {zeros.substr(0, 130) + "1b", "invalid signature: no public key recovers from it"},
      {"0x" + std::string(128, 'f') + "1b", "invalid signature: r or s out of range"},
  };
  for (const auto& c : cases) {
    auto r = recoverSigner(d, "symbol=BTCUSDT", c.sig);
    ASSERT_FALSE(r.ok()) << c.sig;
    EXPECT_EQ(r.error().text, c.err) << c.sig;
  }
  const EIP712Domain noName{"", "1", 56, d.VerifyingContract};
  // With a valid signature, the domain error surfaces unchanged with its "typed data hash:"
  // prefix.
  auto badDomain = recoverSigner(noName, "x", *sig);
  ASSERT_FALSE(badDomain.ok());
  EXPECT_EQ(badDomain.error().text, "typed data hash: domain name is empty");

  // Comparison ignores case, but "0xabc" against "0xabc0" shows a length difference is never
  // equal.
  EXPECT_TRUE(sameAddress("0xABCdef0000000000000000000000000000000001",
                          "0xabcDEF0000000000000000000000000000000001"));
  EXPECT_FALSE(sameAddress("0xabc", "0xabd"));
  EXPECT_FALSE(sameAddress("0xabc", "0xabc0"));
}
