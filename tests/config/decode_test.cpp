// Decoding YAML text over the defaults: typing, overlay rules, expansion on the tree, bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/helpers.hpp"
#include "config/config.hpp"
#include "config/yaml_decode.hpp"

namespace aster {
namespace {

using testing::EnvVar;

// check may be nullptr whenever wantErr is set, because runAll calls it only after a successful
// decode.
struct DecodeCase {
  const char* name;
  std::string yaml;
  std::function<void(const Config&)> check;  // when the decode must succeed
  std::string wantErr;                       // else the exact error text
};

// The EnvVar members set or remove their variables for the life of each test. References in the
// YAML therefore resolve the same way in every case.
class DecodeTest : public ::testing::Test {
 protected:
  // Each case starts from defaults(), so the overlay rules show: a key that is absent or null
  // keeps its default. An ASSERT failing here returns from runAll, which skips the remaining cases
  // of that call.
  static void runAll(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Config cfg = defaults();
      Status st = Decode(c.yaml, cfg);
      // An empty wantErr means the decode must succeed.
      if (c.wantErr.empty()) {
        ASSERT_TRUE(st.ok()) << st.error().text;
        c.check(cfg);
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text, c.wantErr);
        // A failed decode leaves the record as it was.
        EXPECT_EQ(cfg.BookDepth, 20);
        EXPECT_EQ(cfg.Name, "aster");
      }
    }
  }

  // CFG_DEPTH holds "10". A plain ${CFG_DEPTH} is typed afresh as the integer 10, while a quoted
  // one stays the text "10".
  EnvVar depth_{"CFG_DEPTH", std::string("10")};
  EnvVar host_{"CFG_HOST", std::string("example.test")};
  // CFG_UNSET is removed, so any reference to it without a :-default fails.
  EnvVar unset_{"CFG_UNSET", std::nullopt};
  // CFG_NULL holds the text "null". A plain reference to it resolves to null, so the key keeps its
  // default.
  EnvVar nullish_{"CFG_NULL", std::string("null")};
  // CFG_DOLLARS holds a reference's spelling. The result shows that an expanded value is not
  // scanned for references again.
  EnvVar dollars_{"CFG_DOLLARS", std::string("${CFG_HOST}")};
};

// Builds a check that compares BookDepth with the given value, used by the integer cases.
auto depthIs(int64_t want) {
  return [want](const Config& c) { EXPECT_EQ(c.BookDepth, want); };
}

// A plain scalar is typed by its spelling. For example, 0x1F is 31, both 0o17 and 017 are 15,
// 0b101 is 5, 1_000 is 1000, and the integral float 1e3 is accepted as 1000. Quoted text, block
// scalars and !!str text are refused, and so are 10.5, 2^63 (one past INT64_MAX), true and .inf.
// The default depth of 20 survives ~, an empty value and a reference to null.
TEST_F(DecodeTest, IntegerKeys) {
  runAll({
      {"decimal", "book_depth: 10", depthIs(10), ""},
      {"negative", "book_depth: -5", depthIs(-5), ""},
      {"hex", "book_depth: 0x1F", depthIs(31), ""},
      {"0o octal", "book_depth: 0o17", depthIs(15), ""},
      {"legacy octal", "book_depth: 017", depthIs(15), ""},
      {"binary", "book_depth: 0b101", depthIs(5), ""},
      {"underscores", "book_depth: 1_000", depthIs(1000), ""},
      {"integral float", "book_depth: 1e3", depthIs(1000), ""},
      {"int64 max", "book_depth: 9223372036854775807", depthIs(INT64_MAX), ""},
      {"explicit null keeps", "book_depth: ~", depthIs(20), ""},
      {"empty value keeps", "book_depth:\nname: x", depthIs(20), ""},
      {"plain reference is typed afresh", "book_depth: ${CFG_DEPTH}", depthIs(10), ""},
      {"plain reference to null keeps", "book_depth: ${CFG_NULL}", depthIs(20), ""},
      {"explicit !!int tag", "book_depth: !!int \"7\"", depthIs(7), ""},
      {"explicit !!int tag after a BOM", "\xEF\xBB\xBF" "name: x\nbook_depth: !!int \"7\"", depthIs(7), ""},
      {"tagged plain reference is typed afresh", "book_depth: !!str ${CFG_DEPTH}", depthIs(10), ""},
      {"tagged plain reference after a BOM", "\xEF\xBB\xBF" "book_depth: !!str ${CFG_DEPTH}", depthIs(10), ""},
      {"tagged quoted reference stays text", "book_depth: !!str '${CFG_DEPTH}'", nullptr,
       "config line 1: cannot decode \"***\" into book_depth (integer)"},
      {"text", "book_depth: abc", nullptr, "config line 1: cannot decode \"abc\" into book_depth (integer)"},
      {"quoted number is text", "name: x\nbook_depth: \"10\"", nullptr,
       "config line 2: cannot decode \"10\" into book_depth (integer)"},
      {"quoted reference stays text (an expanded value is shown masked)", "book_depth: \"${CFG_DEPTH}\"", nullptr,
       "config line 1: cannot decode \"***\" into book_depth (integer)"},
      {"block scalar is text", "book_depth: |\n  10\n", nullptr,
       "config line 1: cannot decode \"10\\n\" into book_depth (integer)"},
      {"!!str tag is text", "book_depth: !!str 10", nullptr,
       "config line 1: cannot decode \"10\" into book_depth (integer)"},
      {"fraction", "book_depth: 10.5", nullptr, "config line 1: cannot decode \"10.5\" into book_depth (integer)"},
      {"overflow", "book_depth: 9223372036854775808", nullptr,
       "config line 1: cannot decode \"9223372036854775808\" into book_depth (integer)"},
      {"boolean", "book_depth: true", nullptr, "config line 1: cannot decode \"true\" into book_depth (integer)"},
      {"not a boolean", "cancel_unclaimed_orders: 1", nullptr,
       "config line 1: cannot decode \"1\" into cancel_unclaimed_orders (boolean)"},
      {"infinity", "book_depth: .inf", nullptr, "config line 1: cannot decode \".inf\" into book_depth (integer)"},
      {"list", "book_depth: [1]", nullptr, "config line 1: cannot decode a list into book_depth (integer)"},
      {"mapping", "book_depth:\n  a: 1\n", nullptr, "config line 2: cannot decode a mapping into book_depth (integer)"},
      {"nested key names its path", "eip712_domain:\n  chain_id: x1\n", nullptr,
       "config line 2: cannot decode \"x1\" into eip712_domain.chain_id (integer)"},
      {"bad !!int tag", "book_depth: !!int abc", nullptr, "config line 1: cannot decode \"abc\" as !!int"},
      {"other integer keys",
       "reconnect_base_ms: 100\nreconnect_max_ms: 2000\naccount_ttl_seconds: 60\nmax_clock_offset_seconds: 30",
       [](const Config& c) {
         // Every key in the YAML text above is a distinct field, so a mix-up between keys would
         // show as a wrong value here.
         EXPECT_EQ(c.MaxClockOffsetSeconds, 30);
         EXPECT_EQ(c.ReconnectBaseMs, 100);
         EXPECT_EQ(c.ReconnectMaxMs, 2000);
         EXPECT_EQ(c.AccountTTLSeconds, 60);
       },
       ""},
      {"robustness and operations keys",
       "unknown_outcome_seconds: 5\nlisten_key_keepalive_seconds: 90\nhub_ping_seconds: 3\n"
       "max_inflight_commands: 8\nmetrics_addr: 127.0.0.1:9464\nnot_found_grace_seconds: 4\n"
       "cancel_unclaimed_orders: true",
       [](const Config& c) {
         EXPECT_EQ(c.UnknownOutcomeSeconds, 5);
         EXPECT_EQ(c.NotFoundGraceSeconds, 4);
         EXPECT_TRUE(c.CancelUnclaimedOrders);
         EXPECT_EQ(c.ListenKeyKeepaliveSeconds, 90);
         EXPECT_EQ(c.HubPingSeconds, 3);
         EXPECT_EQ(c.MaxInflightCommands, 8);
         EXPECT_EQ(c.MetricsAddr, "127.0.0.1:9464");
       },
       ""},
      {"per-account in-flight commands, the rest inherit the top level",
       "max_inflight_commands: 4\naccounts:\n  - {account_id: a, max_inflight_commands: 8}\n  - {account_id: b}",
       [](const Config& c) {
         // Account a sets its own value of 8. Account b has none and takes the top-level 4.
         auto accts = c.resolvedAccounts();
         ASSERT_EQ(accts.size(), 2u);
         EXPECT_EQ(accts[0].MaxInflightCommands, 8);
         EXPECT_EQ(accts[1].MaxInflightCommands, 4);
       },
       ""},
  });
}

// Number keys take integers, exponents, .inf, -.Inf and .nan. 1e400 is beyond the range of a
// double, so it stays text and fails. Text keys take plain numbers and booleans by their spelling:
// 0x10 stays "0x10", not 16.
TEST_F(DecodeTest, NumberAndTextKeys) {
  // The "null keeps" case shows the SlippagePct default is 3.0.
  auto slip = [](double want) { return [want](const Config& c) { EXPECT_EQ(c.SlippagePct, want); }; };
  runAll({
      {"float", "slippage_pct: 0.25", slip(0.25), ""},
      {"leading dot", "slippage_pct: .5", slip(0.5), ""},
      {"integer", "slippage_pct: 2", slip(2.0), ""},
      {"exponent", "slippage_pct: 1.5e1", slip(15.0), ""},
      {"infinity", "slippage_pct: .inf", slip(INFINITY), ""},
      {"negative infinity", "slippage_pct: -.Inf", slip(-INFINITY), ""},
      {"nan", "slippage_pct: .nan", [](const Config& c) { EXPECT_TRUE(std::isnan(c.SlippagePct)); }, ""},
      {"null keeps", "slippage_pct: null", slip(3.0), ""},
      {"text", "slippage_pct: lots", nullptr, "config line 1: cannot decode \"lots\" into slippage_pct (number)"},
      {"quoted", "slippage_pct: '1'", nullptr, "config line 1: cannot decode \"1\" into slippage_pct (number)"},
      {"too large stays text", "slippage_pct: 1e400", nullptr,
       "config line 1: cannot decode \"1e400\" into slippage_pct (number)"},
      {"plain number into text", "name: 123", [](const Config& c) { EXPECT_EQ(c.Name, "123"); }, ""},
      {"plain hex keeps its spelling", "name: 0x10", [](const Config& c) { EXPECT_EQ(c.Name, "0x10"); }, ""},
      {"boolean into text", "venue: true", [](const Config& c) { EXPECT_EQ(c.Venue, "true"); }, ""},
      {"explicit null keeps text", "name: ~\naster_ws_url: null",
       [](const Config& c) {
         // Both keys keep their defaults, whether null is written as ~ or as null.
         EXPECT_EQ(c.Name, "aster");
         EXPECT_EQ(c.AsterWSURL, "wss://fstream.asterdex-testnet.com");
       },
       ""},
      {"empty quoted text replaces", "name: \"\"", [](const Config& c) { EXPECT_EQ(c.Name, ""); }, ""},
      {"quoted null is text", "name: 'null'", [](const Config& c) { EXPECT_EQ(c.Name, "null"); }, ""},
      {"list into text", "name: [a]", nullptr, "config line 1: cannot decode a list into name (text)"},
      {"all text keys",
       "aster_rest_url: http://127.0.0.1:1\naster_ws_url: ws://127.0.0.1:2\nname: n\nvenue: v\n"
       "zentory_ws_url: ws://127.0.0.1:3/ws\nzentory_api_key: k\nuser_address: '0xu'\n"
       "signer_address: '0xs'\nprivate_key_hex: '0xp'\n",
       [](const Config& c) {
         EXPECT_EQ(c.AsterRestURL, "http://127.0.0.1:1");
         EXPECT_EQ(c.AsterWSURL, "ws://127.0.0.1:2");
         EXPECT_EQ(c.Name, "n");
         EXPECT_EQ(c.Venue, "v");
         EXPECT_EQ(c.ZentoryWSURL, "ws://127.0.0.1:3/ws");
         EXPECT_EQ(c.ZentoryAPIKey, "k");
         EXPECT_EQ(c.UserAddress, "0xu");
         EXPECT_EQ(c.SignerAddress, "0xs");
         EXPECT_EQ(c.PrivateKeyHex, "0xp");
       },
       ""},
  });
}

// A list is replaced whole, and null empties it, while null on a mapping key keeps the mapping.
// Mappings overlay key by key, so chain_id alone leaves the other domain fields at their defaults.
TEST_F(DecodeTest, ListsAndMappings) {
  runAll({
      {"list replaced whole", "symbols:\n  - {aster_symbol: ETHUSDT, symbol: ETH-USDT}\n  - aster_symbol: SOLUSDT\n",
       [](const Config& c) {
         // The second item has no symbol key and comes out as "". Items start empty rather than
         // from the default list's BTC-USDT entry.
         ASSERT_EQ(c.Symbols.size(), 2u);
         EXPECT_EQ(c.Symbols[0].AsterSymbol, "ETHUSDT");
         EXPECT_EQ(c.Symbols[0].Symbol, "ETH-USDT");
         EXPECT_EQ(c.Symbols[1].AsterSymbol, "SOLUSDT");
         EXPECT_EQ(c.Symbols[1].Symbol, "");
       },
       ""},
      {"empty list", "symbols: []", [](const Config& c) { EXPECT_TRUE(c.Symbols.empty()); }, ""},
      {"null empties list", "symbols: ~", [](const Config& c) { EXPECT_TRUE(c.Symbols.empty()); }, ""},
      {"absent list keeps default", "name: x",
       [](const Config& c) {
         // The default list is one entry, BTCUSDT mapped to BTC-USDT.
         ASSERT_EQ(c.Symbols.size(), 1u);
         EXPECT_EQ(c.Symbols[0].AsterSymbol, "BTCUSDT");
         EXPECT_EQ(c.Symbols[0].Symbol, "BTC-USDT");
       },
       ""},
      {"accounts", "accounts:\n  - account_id: a1\n    user_address: u1\n    signer_address: s1\n    private_key_hex: k1\n  - account_id: a2\n",
       [](const Config& c) {
         ASSERT_EQ(c.Accounts.size(), 2u);
         EXPECT_EQ(c.Accounts[0].AccountID, "a1");
         EXPECT_EQ(c.Accounts[0].UserAddress, "u1");
         EXPECT_EQ(c.Accounts[0].SignerAddress, "s1");
         EXPECT_EQ(c.Accounts[0].PrivateKeyHex, "k1");
         EXPECT_EQ(c.Accounts[1].AccountID, "a2");
       },
       ""},
      {"domain overlay keeps the rest", "eip712_domain:\n  chain_id: 1666\n",
       [](const Config& c) {
         // Only chain_id changes, from the default 714 to 1666.
         EXPECT_EQ(c.Domain.ChainID, 1666);
         EXPECT_EQ(c.Domain.Name, "AsterSignTransaction");
         EXPECT_EQ(c.Domain.Version, "1");
         EXPECT_EQ(c.Domain.VerifyingContract, "0x0000000000000000000000000000000000000000");
       },
       ""},
      {"domain every key", "eip712_domain: {name: N, version: '2', chain_id: 5, verifying_contract: '0xabc'}",
       [](const Config& c) {
         EXPECT_EQ(c.Domain.Name, "N");
         EXPECT_EQ(c.Domain.Version, "2");
         EXPECT_EQ(c.Domain.ChainID, 5);
         EXPECT_EQ(c.Domain.VerifyingContract, "0xabc");
       },
       ""},
      {"domain null keeps", "eip712_domain: ~", [](const Config& c) { EXPECT_EQ(c.Domain.ChainID, 714); }, ""},
      {"unknown keys ignored", "extra: [1, {a: b}]\nnested:\n  deep: {x: [y]}\n? [complex, key]\n: v\nname: n\n",
       [](const Config& c) { EXPECT_EQ(c.Name, "n"); }, ""},
      {"merge key", "base: &b {name: N, version: '9'}\neip712_domain:\n  <<: *b\n  version: '3'\n",
       [](const Config& c) {
         // The << key brings name N and version '9' from anchor b. The version '3' written beside
         // it wins over the merged one, and chain_id, absent from b, keeps 714.
         EXPECT_EQ(c.Domain.Name, "N");
         EXPECT_EQ(c.Domain.Version, "3");
         EXPECT_EQ(c.Domain.ChainID, 714);
       },
       ""},
      {"aliased list", "s: &s [{aster_symbol: X, symbol: Y}]\nsymbols: *s\n",
       [](const Config& c) {
         // An alias to a list decodes as if the list were written out in place.
         ASSERT_EQ(c.Symbols.size(), 1u);
         EXPECT_EQ(c.Symbols[0].Symbol, "Y");
       },
       ""},
      {"mapping where a list is expected", "symbols:\n  aster_symbol: X\n", nullptr,
       "config line 2: cannot decode a mapping into symbols (list)"},
      {"scalar list item", "symbols: [BTCUSDT]", nullptr,
       "config line 1: cannot decode \"BTCUSDT\" into symbols[0] (mapping)"},
      {"list where a mapping is expected", "eip712_domain: [1]", nullptr,
       "config line 1: cannot decode a list into eip712_domain (mapping)"},
      {"item key path", "accounts:\n  - account_id: a\n  - account_id: [x]\n", nullptr,
       "config line 3: cannot decode a list into accounts[1].account_id (text)"},
      {"duplicate key", "name: a\nvenue: v\nname: b\n", nullptr,
       "config line 3: yaml: mapping key \"name\" already defined at line 1"},
      {"root is text", "just text", nullptr, "config line 1: cannot decode \"just text\" into the configuration (mapping)"},
      {"root is a list", "- a\n- b\n", nullptr, "config line 1: cannot decode a list into the configuration (mapping)"},
      {"empty document", "---\n", [](const Config& c) { EXPECT_EQ(c.Name, "aster"); }, ""},
  });
}

TEST_F(DecodeTest, ExpansionOnTheTree) {
  runAll({
      {"text value", "zentory_ws_url: ws://${CFG_HOST}/ws",
       [](const Config& c) { EXPECT_EQ(c.ZentoryWSURL, "ws://example.test/ws"); }, ""},
      {"quoted and block values", "name: \"${CFG_HOST}\"\nvenue: |-\n  v-${CFG_HOST}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Name, "example.test");
         EXPECT_EQ(c.Venue, "v-example.test");
       },
       ""},
      {"list items", "symbols:\n  - {aster_symbol: '${CFG_HOST}', symbol: pa$$s}\n",
       [](const Config& c) {
         // The single-quoted reference is still expanded, and pa$$s becomes pa$s.
         EXPECT_EQ(c.Symbols[0].AsterSymbol, "example.test");
         EXPECT_EQ(c.Symbols[0].Symbol, "pa$s");
       },
       ""},
      {"resolved text is not scanned again", "name: ${CFG_DOLLARS}",
       [](const Config& c) { EXPECT_EQ(c.Name, "${CFG_HOST}"); }, ""},
      {"keys are never expanded", "${CFG_UNSET}: 1\n\"$${x}\": 2\nname: n\n",
       [](const Config& c) { EXPECT_EQ(c.Name, "n"); }, ""},
      {"an alias is expanded once, where defined", "a: &x pa$$$$\nname: *x\nvenue: *x\n",
       [](const Config& c) {
         // pa$$$$ becomes pa$$ once, at the anchor. Both aliases share that result instead of
         // being reduced again to pa$.
         EXPECT_EQ(c.Name, "pa$$");
         EXPECT_EQ(c.Venue, "pa$$");
       },
       ""},
      {"line of the failing value", "name: n\n\nvenue: ${CFG_UNSET}\n", nullptr,
       "config line 3: environment variable CFG_UNSET is not set (or empty) and ${CFG_UNSET} has no :-default"},
      {"unknown keys' values are expanded too", "other: ${CFG_UNSET}\n", nullptr,
       "config line 1: environment variable CFG_UNSET is not set (or empty) and ${CFG_UNSET} has no :-default"},
      {"unterminated in a plain value shows the value", "name: ab${CFG_HOST\n", nullptr,
       "config line 1: unterminated ${ in \"ab${CFG_HOST\" (write $$ for a literal $)"},
      {"invalid reference", "name: ${1X}\n", nullptr, "config line 1: invalid reference ${1X} (write $$ for a literal $)"},
      {"numbers are not expanded", "book_depth: 5\n", depthIs(5), ""},
  });
}

// Secrets never reach error texts: a broken reference in a secret value names the key.
TEST_F(DecodeTest, SecretValuesAreNotQuoted) {
  // Each case pairs this value with a broken reference. The checks below then make sure it never
  // appears in the error text.
  const std::string secret = "0xdeadbeefcafe";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"top-level private key", "private_key_hex: " + secret + "${K\n",
       "config line 1: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)"},
      {"quoted private key", "name: n\nprivate_key_hex: \"" + secret + "${\"\n",
       "config line 2: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)"},
      {"account private key", "accounts:\n  - account_id: a\n    private_key_hex: " + secret + "${\n",
       "config line 3: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)"},
      {"hub api key", "zentory_api_key: " + secret + "${X\n",
       "config line 1: unterminated ${ in \"zentory_api_key\" (write $$ for a literal $)"},
      {"through an alias", "x: &k " + secret + "${\nprivate_key_hex: *k\n",
       "config line 1: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)"},
      {"through a merge", "base: &b {private_key_hex: '" + secret + "${'}\naccounts:\n  - <<: *b\n",
       "config line 1: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = defaults();
    Status st = Decode(c.yaml, cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.want);
    EXPECT_EQ(st.error().text.find(secret), std::string::npos);
  }
  // The default of a reference in a secret's value may be the secret itself.
  EnvVar planted("CFG_PLANTED", std::string("0x4c0883a69102937d6231471b5dbb6204"));
  // In these cases part of the value is shown, masked. A default after :- becomes ***, and an
  // expanded value in a type error keeps only a short head: "0x4c***" for the planted value and
  // "0xd***" for the tagged secret.
  struct Shown {
    const char* name;
    std::string yaml;
    std::string want;
  } shown[] = {
      {"invalid name with a secret default", "private_key_hex: ${ KEY:-" + secret + "}\n",
       "config line 1: invalid reference ${ KEY:-***} (write $$ for a literal $)"},
      {"in an account", "accounts:\n  - private_key_hex: \"${1K:-" + secret + "}\"\n",
       "config line 2: invalid reference ${1K:-***} (write $$ for a literal $)"},
      {"hub key", "zentory_api_key: ${-:-" + secret + "}\n",
       "config line 1: invalid reference ${-:-***} (write $$ for a literal $)"},
      // An expanded value that does not fit its key is shown masked.
      {"expanded value in a type error", "book_depth: \"${CFG_PLANTED}\"\n",
       "config line 1: cannot decode \"0x4c***\" into book_depth (integer)"},
      {"a plain expanded value typed afresh", "book_depth: ${CFG_PLANTED}\n",
       "config line 1: cannot decode \"0x4c***\" into book_depth (integer)"},
      {"a secret under a tag", "private_key_hex: !!bool " + secret + "\n",
       "config line 1: cannot decode \"0xd***\" as !!bool"},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.name);
    Config cfg = defaults();
    Status st = Decode(c.yaml, cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.want);
    EXPECT_EQ(st.error().text.find(secret), std::string::npos);
    // A longer run of the planted value must not appear either, not only its full text.
    EXPECT_EQ(st.error().text.find("4c0883a69102"), std::string::npos);
  }

  // Elsewhere the value is quoted as it is, even under a key of the same name.
  Config cfg = defaults();
  // other.private_key_hex is neither a top-level nor an account key. Its value "ab${" is therefore
  // quoted as it stands.
  Status st = Decode("other:\n  private_key_hex: ab${\n", cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "config line 2: unterminated ${ in \"ab${\" (write $$ for a literal $)");
}

// Only the first document is decoded. Later documents are neither parsed into the record nor
// expanded, so a broken one or an unset reference there is harmless. Empty input, comments alone
// or blank lines alone give a bare "EOF" with no line prefix. A lone "---" is an empty document,
// which decodes to the defaults.
TEST_F(DecodeTest, DocumentsAndSyntax) {
  runAll({
      {"only the first document", "name: one\n---\nname: two\n", [](const Config& c) { EXPECT_EQ(c.Name, "one"); }, ""},
      {"a broken later document is not read", "name: one\n---\nname: [[[\n  \"x\n",
       [](const Config& c) { EXPECT_EQ(c.Name, "one"); }, ""},
      {"a later document's references are not expanded", "name: one\n...\n---\nname: ${CFG_UNSET}\n",
       [](const Config& c) { EXPECT_EQ(c.Name, "one"); }, ""},
      {"explicit first document", "--- \nname: one\n", [](const Config& c) { EXPECT_EQ(c.Name, "one"); }, ""},
      {"empty input", "", nullptr, "EOF"},
      {"comments only", "# nothing here\n   # at all\n", nullptr, "EOF"},
      {"blank lines only", "\n  \n\n", nullptr, "EOF"},
      {"self-referencing anchor", "a: &x [1, *x]\n", nullptr, "config line 1: yaml: anchor value contains itself"},
  });
  // Syntax errors name the line; the wording is yaml-cpp's.
  for (const char* bad : {"name: [1, 2\n", "name: 'a' b\n", "a: b: c\n", "- a\nb: c\n", "name: *nope\n",
                          "\tname: x\n", "{a: 1\n"}) {
    SCOPED_TRACE(bad);
    Config cfg = defaults();
    Status st = Decode(bad, cfg);
    ASSERT_FALSE(st.ok());
    // rfind from position 0 can only match at the start, so this asserts the text begins with
    // "config line ".
    EXPECT_EQ(st.error().text.rfind("config line ", 0), 0u) << st.error().text;
  }
}

// Each input must fail with some text, not crash, exhaust the stack or expand out of bounds. The
// exact wording is left open.
TEST_F(DecodeTest, HostileInputEndsInAnError) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"deep flow lists", std::string(100000, '[')},
      {"deep flow mappings", "a: " + std::string(5000, '{')},
      {"deep block lists", [] {
         std::string s;
         // All 5000 "- " markers sit on one line, so each item nests inside the previous one, 5000
         // levels deep.
         for (int i = 0; i < 5000; ++i) s += "- ";
         return s + "x\n";
       }()},
      {"deep block mappings", [] {
         std::string s;
         // Line i is indented i spaces, so each key nests under the one before it, 3000 levels
         // deep.
         for (int i = 0; i < 3000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s;
       }()},
      {"too large", "name: x\n" + std::string(yaml::kMaxInputBytes, '#')},
      {"binary", std::string("\x00\xff\xfe\x01{[\x7f\"\x80", 10)},
      {"alias bomb", [] {
         // Anchor a has 10 scalars, and each of b to j lists ten aliases of the one before.
         // Expanded in full, j would stand for 10^10 scalars; symbols: *j forces it to be decoded.
         std::string s = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'j'; ++c) {
           s += std::string(1, c) + ": &" + c + " [";
           for (int i = 0; i < 10; ++i) s += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
           s += "]\n";
         }
         return s + "symbols: *j\n";
       }()},
      {"merge bomb", [] {
         // A base of 20000 keys is merged into each of 20000 list items. Expanded in full, that is
         // 400 million key copies.
         std::string s = "base: &b {";
         for (int i = 0; i < 20000; ++i) s += (i ? ", k" : "k") + std::to_string(i) + ": v";
         s += "}\nsymbols: [";
         for (int i = 0; i < 20000; ++i) s += i ? ", {<<: *b}" : "{<<: *b}";
         return s + "]\n";
       }()},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    Config cfg = defaults();
    Status st = Decode(yaml, cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().text.empty());
  }
  // Just under the flow limit still parses.
  std::string ok = "a: " + std::string(yaml::kMaxFlowNesting - 1, '[') + std::string(yaml::kMaxFlowNesting - 1, ']');
  Config cfg = defaults();
  Status st = Decode(ok, cfg);
  EXPECT_TRUE(st.ok()) << st.error().text;
}

// DecodeReader reads the stream to its end and decodes it like Decode does.
TEST(DecodeReader, ReadsTheWholeStream) {
  std::istringstream in("name: from-stream\nbook_depth: 5\n");
  Config cfg = defaults();
  Status st = DecodeReader(in, cfg);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(cfg.Name, "from-stream");
  EXPECT_EQ(cfg.BookDepth, 5);

  // cfg is reused, so an empty stream is refused with "EOF" after a successful read.
  std::istringstream empty("");
  st = DecodeReader(empty, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "EOF");
}

// Only true and false in their case variants are booleans; yes and on stay text. "08" is not octal
// but reads as the float 8.0, and a value beyond int64 is Uint. Hex floats, a bare "inf", a date
// and a trailing "e" stay text, as do "0x" and "0o" with no digits.
TEST(ResolvePlain, GoStyleTyping) {
  using yaml::ScalarType;
  struct Case {
    const char* in;
    ScalarType type;
  } cases[] = {
      {"", ScalarType::Null},       {"~", ScalarType::Null},      {"NULL", ScalarType::Null},
      {"true", ScalarType::Bool},   {"False", ScalarType::Bool},  {"yes", ScalarType::Str},
      {"on", ScalarType::Str},      {"0", ScalarType::Int},       {"-0x10", ScalarType::Int},
      {"+12", ScalarType::Int},     {"0o", ScalarType::Str},      {"0x", ScalarType::Str},
      {"08", ScalarType::Float},    {"1_0", ScalarType::Int},     {"_1", ScalarType::Str},
      {"18446744073709551615", ScalarType::Uint},                 {"1.", ScalarType::Float},
      {"-.5", ScalarType::Float},   {".5e-3", ScalarType::Float}, {"1e", ScalarType::Str},
      {".", ScalarType::Str},       {"-", ScalarType::Str},       {"+.inf", ScalarType::Float},
      {"2024-01-01", ScalarType::Str},                            {"0x1p3", ScalarType::Str},
      {"12abc", ScalarType::Str},   {"inf", ScalarType::Str},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::resolvePlain(c.in).type, c.type) << c.in;
  }
  // The sign applies to a hex value, so -0x10 is -16.
  EXPECT_EQ(yaml::resolvePlain("-0x10").i, -16);
  EXPECT_EQ(yaml::resolvePlain("1_0").i, 10);
  EXPECT_EQ(yaml::resolvePlain("08").f, 8.0);
}

// The limits block: absent keys stay unset (no limit); an account's block overrides the
// top-level one key by key, symbol entries included; null leaves a key as it was.
TEST(LimitsConfig, AccountBlocksOverrideTheTopLevelKeyByKey) {
  // Two symbols and two accounts are given. Only desk-a has its own limits block.
  Config cfg = defaults();
  Status st = Decode(R"(
symbols:
  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}
  - {aster_symbol: ETHUSDT, symbol: ETH-USDT}
limits:
  max_order_notional: 50000
  max_open_orders: 50
  max_orders_per_second: 20
  symbols:
    BTC-USDT: {max_order_qty: 2, max_position: 5}
accounts:
  - account_id: desk-a
    limits: {max_order_notional: 10000, max_open_orders: ~, symbols: {BTC-USDT: {max_position: 1.5}, ETH-USDT: {max_order_qty: 30}}}
  - account_id: desk-b
)",
                     cfg);
  ASSERT_TRUE(st.ok()) << st.error().text;

  // desk-a overrides the notional to 10000, while its ~ keeps the top-level 50 open orders.
  // BTC-USDT merges max_order_qty 2 from the top level with the account's max_position 1.5.
  // ETH-USDT exists only in the account, so its MaxPosition stays unset.
  const LimitsConfig a = cfg.limitsFor("desk-a");
  EXPECT_EQ(a.MaxOrderNotional, 10000);
  EXPECT_EQ(a.MaxOpenOrders, 50);
  EXPECT_EQ(a.MaxOrdersPerSecond, 20);
  ASSERT_EQ(a.Symbols.size(), 2u);
  EXPECT_EQ(a.Symbols.at("BTC-USDT").MaxOrderQty, 2);
  EXPECT_EQ(a.Symbols.at("BTC-USDT").MaxPosition, 1.5);
  EXPECT_EQ(a.Symbols.at("ETH-USDT").MaxOrderQty, 30);
  EXPECT_FALSE(a.Symbols.at("ETH-USDT").MaxPosition.has_value());

  // desk-b has no block and gets the top-level limits as they are.
  const LimitsConfig b = cfg.limitsFor("desk-b");
  EXPECT_EQ(b.MaxOrderNotional, 50000);
  ASSERT_EQ(b.Symbols.size(), 1u);
  EXPECT_EQ(b.Symbols.at("BTC-USDT").MaxPosition, 5);

  // Nothing configured: no limit at all.
  EXPECT_TRUE(defaults().limitsFor("").empty());
  // Even an empty limits mapping sets no limit.
  Config none = defaults();
  ASSERT_TRUE(Decode("limits: {}\n", none).ok());
  EXPECT_TRUE(none.limitsFor("").empty());

  // A wrong type is an error like any other key's.
  Config bad = defaults();
  // A limits key is typed like any other key. The error names its dotted path,
  // limits.max_open_orders.
  Status wrong = Decode("limits: {max_open_orders: 2.5}\n", bad);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text, "config line 1: cannot decode \"2.5\" into limits.max_open_orders (integer)");
}

}  // namespace
}  // namespace aster
