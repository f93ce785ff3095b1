// What loading notices without refusing the file (unknown keys, private keys written in it, a
// missing file) and the values the service cannot work with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check.hpp"
#include "config/config.hpp"
#include "config/helpers.hpp"
#include "config/yaml_decode.hpp"

namespace aster {
namespace {

using testing::EnvVar;
using testing::LogCapture;
using testing::TempDir;

// A 64-hex-digit literal that the tests write into configs as a private key.
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Decodes the text over a fresh set of defaults and returns what was noted. The decode must
// succeed, which shows that notes never make a file fail. EXPECT is used instead of ASSERT because
// this helper returns a value.
ConfigNotes notesOf(const std::string& yaml) {
  Config cfg = defaults();
  ConfigNotes notes;
  Status st = Decode(yaml, cfg, &notes);
  EXPECT_TRUE(st.ok()) << st.error().text;
  return notes;
}

// Every record's keys are known from its own table; the suggestion is the closest key of the
// same record, named by its whole path; a key near nothing gets no suggestion.
TEST(ConfigNotes, UnknownKeysAreNamedWithTheClosestKnownKey) {
  // Each case lists the expected notes in document order. Matching is case sensitive, so
  // "Book_Depth" is unknown but still gets a suggestion. The account key "max_inflight" is too far
  // from every key to get a suggestion. The anchor holder "base" is itself an unknown top-level
  // key. A key written as a list is reported as a list at its line.
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"metrics_adr: 127.0.0.1:9464\n", {"unknown key metrics_adr (did you mean metrics_addr?)"}},
      {"Book_Depth: 5\nreconect_max_ms: 10\n",
       {"unknown key Book_Depth (did you mean book_depth?)",
        "unknown key reconect_max_ms (did you mean reconnect_max_ms?)"}},
      {"symbols:\n  - {symbol: A, aster_symbl: AUSDT}\n",
       {"unknown key symbols[0].aster_symbl (did you mean symbols[0].aster_symbol?)"}},
      {"accounts:\n  - account_id: a\n  - acount_id: b\n    max_inflight: 2\n",
       {"unknown key accounts[1].acount_id (did you mean accounts[1].account_id?)",
        "unknown key accounts[1].max_inflight"}},
      {"eip712_domain: {chainid: 1666}\n", {"unknown key eip712_domain.chainid (did you mean eip712_domain.chain_id?)"}},
      {"completely_else: 1\n", {"unknown key completely_else"}},
      // A key merged from an anchor is noted where it lands, once however often it is merged.
      {"base: &b {acount_id: x}\naccounts:\n  - <<: *b\n    account_id: a\n  - <<: [*b, *b]\n",
       {"unknown key base", "unknown key accounts[0].acount_id (did you mean accounts[0].account_id?)",
        "unknown key accounts[1].acount_id (did you mean accounts[1].account_id?)"}},
      {"? [a, b]\n: 1\n", {"unknown key a list at config line 1 (a key is a name)"}},
      // Inside limits, its symbol entries included.
      {"limits:\n  max_order_notionl: 5\n  symbols:\n    BTC-USDT: {max_order_qty: 1, max_positon: 2}\n"
       "accounts:\n  - {account_id: a, limits: {max_open_order: 3}}\n",
       {"unknown key limits.max_order_notionl (did you mean limits.max_order_notional?)",
        "unknown key limits.symbols.BTC-USDT.max_positon (did you mean limits.symbols.BTC-USDT.max_position?)",
        "unknown key accounts[0].limits.max_open_order (did you mean accounts[0].limits.max_open_orders?)"}},
      // Known keys, merges and explicit nulls note nothing.
      {"name: n\nmetrics_addr: ~\naccounts:\n  - <<: {account_id: a}\n", {}},
  };
  // The notes are compared as whole vectors, so their order and count matter as well as their
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(notesOf(c.yaml).unknownKeys, c.want);
  }
}

// 5000 unknown keys produce 51 entries: the first 50 keys and then one summary line counting the
// other 5000 − 50 = 4950.
TEST(ConfigNotes, ThousandsOfUnknownKeysAreListedUpToALimit) {
  std::string yaml;
  for (int i = 0; i < 5000; ++i) yaml += "k" + std::to_string(i) + ": 1\n";
  auto notes = notesOf(yaml);
  ASSERT_EQ(notes.unknownKeys.size(), 51u);
  EXPECT_EQ(notes.unknownKeys.front(), "unknown key k0");
  EXPECT_EQ(notes.unknownKeys.back(), "4950 more unknown keys");
}

// An empty result means no suggestion. "hub_ping" is eight letters short of "hub_ping_seconds", so
// it is too far. "nmea" is more than one slip from "name" and gets nothing, while "nmae" is one
// transposition away and does.
TEST(ConfigNotes, ClosestKey) {
  const std::vector<std::string_view> known{"name", "venue", "metrics_addr", "hub_ping_seconds"};
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"nmae", "name"},               // a transposition is one slip
      {"venu", "venue"},
      {"metricsaddr", "metrics_addr"},
      {"hub_ping_secs", "hub_ping_seconds"},  // 3 slips in 13 letters
      {"hub_ping", ""},                       // too far from every key
      {"nmea", ""},                           // short names allow one slip
      {"x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::closestKey(c.name, known), c.want) << c.name;
}

// A private key in the file itself is noted by its path; one given by reference, an empty one
// and a null one are not.
TEST(ConfigNotes, LiteralPrivateKeys) {
  // The variable holds the same key text as the literal cases, so the note depends on how the
  // value was written, not on what it resolves to.
  EnvVar key("CFG_KEY", std::string(kKey));
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {std::string("private_key_hex: ") + kKey + "\n", {"private_key_hex"}},
      {std::string("private_key_hex: \"0x") + kKey + "\"\n", {"private_key_hex"}},
      {"private_key_hex: ${CFG_KEY}\n", {}},
      {"private_key_hex: \"\"\n", {}},
      {"private_key_hex: ~\n", {}},
      {std::string("accounts:\n  - {account_id: a, private_key_hex: \"${CFG_KEY}\"}\n  - {account_id: b, private_key_hex: ") +
           kKey + "}\n",
       {"accounts[1].private_key_hex"}},
      {std::string("k: &k {private_key_hex: ") + kKey + "}\naccounts:\n  - <<: *k\n    account_id: a\n",
       {"accounts[0].private_key_hex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(notesOf(c.yaml).literalKeys, c.want);
  }
}

// Passing a notes pointer makes loadConfig report a missing file through missingFile instead of
// failing. The unknown keys found during decoding end up in the same notes.
TEST(ConfigNotes, LoadNotesAMissingFileAndTheDecodeNotes) {
  EnvVar key("ASTER_PRIVATE_KEY", std::nullopt);
  TempDir dir;
  LogCapture logs;
  ConfigNotes missing;
  // Loading a missing file still succeeds and only sets the flag.
  auto r = loadConfig((dir.path() / "absent.yml").string(), &missing);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(missing.missingFile);
  EXPECT_TRUE(missing.unknownKeys.empty());

  ConfigNotes present;
  r = loadConfig(dir.write("c.yml", "metrics_adr: x\n"), &present);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(present.missingFile);
  EXPECT_EQ(present.unknownKeys, std::vector<std::string>{"unknown key metrics_adr (did you mean metrics_addr?)"});
  EXPECT_TRUE(logs.lines.empty());  // the caller decides how to report them
}

// Decode accepts every value here; valueProblems then checks the ranges and returns one message
// per problem, in the order shown. reconnect_max_ms is compared with reconnect_base_ms even when
// the base is itself invalid (-10 against -5). An account's max_inflight_commands may be 0 (the
// top-level value) but not -1. A limits symbol must be one of the configured symbols, and the
// defaults configure only BTC-USDT, so ETH-USDT is refused.
TEST(ValueProblems, EachNamesTheKeyTheValueAndTheRange) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"name: n\n", {}},
      {"reconnect_base_ms: 1\nreconnect_max_ms: 1\nhub_ping_seconds: 0\naccount_ttl_seconds: 0\n", {}},
      {"reconnect_base_ms: 0\n", {"reconnect_base_ms 0 is out of range: at least 1"}},
      {"reconnect_base_ms: -5\nreconnect_max_ms: -10\n",
       {"reconnect_base_ms -5 is out of range: at least 1",
        "reconnect_max_ms -10 is out of range: at least reconnect_base_ms (-5)"}},
      {"reconnect_base_ms: 1000\nreconnect_max_ms: 999\n",
       {"reconnect_max_ms 999 is out of range: at least reconnect_base_ms (1000)"}},
      {"account_ttl_seconds: -1\nunknown_outcome_seconds: -2\nlisten_key_keepalive_seconds: -3\nhub_ping_seconds: -4\n",
       {"account_ttl_seconds -1 is out of range: 0 or more", "unknown_outcome_seconds -2 is out of range: 0 or more",
        "listen_key_keepalive_seconds -3 is out of range: 0 or more", "hub_ping_seconds -4 is out of range: 0 or more"}},
      {"max_inflight_commands: 0\n", {"max_inflight_commands 0 is out of range: at least 1"}},
      {"busy_poll_us: -1\n", {"busy_poll_us -1 is out of range: 0 or more"}},
      {"busy_poll_us: 0\n", {}},
      {"not_found_grace_seconds: 0\nmax_clock_offset_seconds: -1\n",
       {"not_found_grace_seconds 0 is out of range: at least 1", "max_clock_offset_seconds -1 is out of range: at least 1"}},
      {"not_found_grace_seconds: 1\nmax_clock_offset_seconds: 1\nlog_format: text-utc\n", {}},
      {"log_format: \"\"\n", {"log_format \"\" is not one of: text, text-utc, json"}},
      {"log_format: xml\n", {"log_format \"xml\" is not one of: text, text-utc, json"}},
      {"accounts:\n  - {account_id: a, max_inflight_commands: 0}\n  - {account_id: b, max_inflight_commands: -1}\n",
       {"accounts[1].max_inflight_commands -1 is out of range: at least 1, or 0 for the top-level value"}},
      // Limits: above 0 or left out; symbol entries only for configured hub symbols.
      {"limits: {max_order_notional: 0.01, max_open_orders: 1, max_orders_per_second: 1, symbols: {BTC-USDT: "
       "{max_order_qty: 0.001, max_position: 0.5}}}\n",
       {}},
      {"limits:\n  max_order_notional: 0\n  max_open_orders: -1\n  max_orders_per_second: 0\n  symbols:\n"
       "    BTC-USDT: {max_order_qty: -0.5, max_position: 0}\n    ETH-USDT: {max_order_qty: 1}\n"
       "accounts:\n  - {account_id: a, limits: {max_order_notional: -2}}\n",
       {"limits.max_order_notional 0 is out of range: greater than 0 (leave it out for no limit)",
        "limits.max_open_orders -1 is out of range: greater than 0 (leave it out for no limit)",
        "limits.max_orders_per_second 0 is out of range: greater than 0 (leave it out for no limit)",
        "limits.symbols.BTC-USDT.max_order_qty -0.5 is out of range: greater than 0 (leave it out for no limit)",
        "limits.symbols.BTC-USDT.max_position 0 is out of range: greater than 0 (leave it out for no limit)",
        "limits.symbols.ETH-USDT: unknown symbol \"ETH-USDT\": not among the configured symbols",
        "accounts[0].limits.max_order_notional -2 is out of range: greater than 0 (leave it out for no limit)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg = defaults();
    Status st = Decode(c.yaml, cfg);
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(valueProblems(cfg), c.want);
  }
  // The defaults themselves must pass every range check.
  EXPECT_TRUE(valueProblems(defaults()).empty());
}

}  // namespace
}  // namespace aster
