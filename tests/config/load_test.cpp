// loadConfig with real files: missing and unreadable files, EOF, identity fallback, overrides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/helpers.hpp"
#include "config/config.hpp"

namespace aster {
namespace {

using testing::Chdir;
using testing::EnvVar;
using testing::LogCapture;
using testing::TempDir;

class LoadTest : public ::testing::Test {
 protected:
  // Each test starts with the private-key override variable unset, so a value in the shell running
  // the tests cannot change what loading returns; the guard puts the old value back when the
  // fixture is destroyed.
  EnvVar key_{"ASTER_PRIVATE_KEY", std::nullopt};
  // The API-key override variable is unset for the same reason.
  EnvVar api_{"ZENTORY_API_KEY", std::nullopt};
  // write() returns the written file's path as a string, ready for loadConfig. The tests pass
  // nested paths such as "aster-a/config.yml" and rely on it creating the subdirectories.
  TempDir dir_;
  // Collects every log line emitted while the fixture lives. Several tests assert that it stays
  // empty, which shows those loading paths log nothing.
  LogCapture logs_;
};

// A file that does not exist is not an error: loadConfig returns a config made entirely of
// defaults.
TEST_F(LoadTest, MissingFileGivesDefaults) {
  auto r = loadConfig((dir_.path() / "absent.yml").string());
  // The streamed error text only appears when the assertion fails. On success it is never built.
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Config& c = r.value();
  EXPECT_EQ(c.AsterRestURL, "https://fapi.asterdex-testnet.com");
  EXPECT_EQ(c.AsterWSURL, "wss://fstream.asterdex-testnet.com");
  EXPECT_EQ(c.Name, "aster");
  EXPECT_EQ(c.Venue, "aster");
  ASSERT_EQ(c.Symbols.size(), 1u);
  EXPECT_EQ(c.Symbols[0].AsterSymbol, "BTCUSDT");
  EXPECT_EQ(c.Symbols[0].Symbol, "BTC-USDT");
  EXPECT_EQ(c.Domain.Name, "AsterSignTransaction");
  EXPECT_EQ(c.Domain.Version, "1");
  EXPECT_EQ(c.Domain.ChainID, 714);
  // The default verifying contract is "0x" followed by 40 zero digits.
  EXPECT_EQ(c.Domain.VerifyingContract, "0x" + std::string(40, '0'));
  EXPECT_EQ(c.MaxClockOffsetSeconds, 300);
  EXPECT_EQ(c.BookDepth, 20);
  EXPECT_EQ(c.SlippagePct, 3.0);
  EXPECT_EQ(c.ZentoryWSURL, "ws://localhost:8080/ws");
  EXPECT_EQ(c.ZentoryAPIKey, "");
  EXPECT_EQ(c.ReconnectBaseMs, 500);
  EXPECT_EQ(c.ReconnectMaxMs, 30000);
  EXPECT_TRUE(c.Accounts.empty());
  EXPECT_EQ(c.PrivateKeyHex, "");
  EXPECT_EQ(c.AccountTTLSeconds, 0);
  EXPECT_EQ(c.UnknownOutcomeSeconds, 60);
  EXPECT_EQ(c.NotFoundGraceSeconds, 10);
  EXPECT_FALSE(c.CancelUnclaimedOrders);
  EXPECT_EQ(c.ListenKeyKeepaliveSeconds, 1800);
  EXPECT_EQ(c.HubPingSeconds, 15);
  EXPECT_EQ(c.MaxInflightCommands, 1);
  EXPECT_EQ(c.MetricsAddr, "");
  // Nothing is logged for a missing file; only the empty-name fallback tested below writes a line.
  EXPECT_TRUE(logs_.lines.empty());
  // With no accounts list, resolvedAccounts still yields exactly one account built from the
  // top-level fields. It has an empty AccountID and inherits the top-level MaxInflightCommands of
  // 1.
  auto accounts = c.resolvedAccounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].AccountID, "");
  EXPECT_EQ(accounts[0].MaxInflightCommands, 1);
}

TEST_F(LoadTest, ReadAndDecodeErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty file", "", "EOF"},
      {"comments only", "# config\n# nothing yet\n", "EOF"},
      {"type error", "name: n\nbook_depth: deep\n", "config line 2: cannot decode \"deep\" into book_depth (integer)"},
      {"quoted reference into an integer", "book_depth: \"${CFG_DEPTH}\"\n",
       "config line 1: cannot decode \"***\" into book_depth (integer)"},
      {"missing variable", "name: n\nvenue: v\n\n\n\n\nzentory_api_key: ${CFG_UNSET}\n",
       "config line 7: environment variable CFG_UNSET is not set (or empty) and ${CFG_UNSET} has no :-default"},
  };
  // The quoted reference resolves to "12", but the quotes keep it a string, so decoding it into an
  // integer still fails.
  EnvVar depth("CFG_DEPTH", std::string("12"));
  // Explicitly unset, so the missing-variable case cannot be satisfied from the outer environment.
  EnvVar unset("CFG_UNSET", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same c.yml, so no state carries over between cases.
    auto r = loadConfig(dir_.write("c.yml", c.content));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.want);
  }

  // A directory opens but cannot be read.
  std::string sub = (dir_.path() / "sub").string();
  // Writing a file inside "sub" creates the directory. Opening it then succeeds and the read
  // fails, which gives the "read ... is a directory" form rather than "open ...".
  dir_.write("sub/x", "");
  auto r = loadConfig(sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "read " + sub + ": is a directory");

  // A file without read permission (root reads everything, so only checked otherwise).
  if (::geteuid() != 0) {
    // chmod to 0 removes every permission bit. The check is skipped for root, whose open would
    // still succeed and would make the expected error impossible.
    std::string locked = dir_.write("locked.yml", "name: x\n");
    ::chmod(locked.c_str(), 0);
    r = loadConfig(locked);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "open " + locked + ": permission denied");
  }
  // None of these failures logs; the error travels only in the result.
  EXPECT_TRUE(logs_.lines.empty());
}

// An unquoted reference is substituted before the value is typed, so "10" decodes as the integer
// 10. The quoted case in ReadAndDecodeErrors shows the contrast.
TEST_F(LoadTest, PlainReferenceIntoAnInteger) {
  EnvVar depth("CFG_DEPTH", std::string("10"));
  auto r = loadConfig(dir_.write("c.yml", "book_depth: ${CFG_DEPTH}\n"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().BookDepth, 10);
}

// An explicitly empty name triggers the fallback. The last component of the working directory
// becomes both Name and Venue, and one warning line names it. The Chdir guard restores the old
// directory when the test ends.
TEST_F(LoadTest, NameFallsBackToWorkingDirectory) {
  std::string path = dir_.write("aster-a/config.yml", "name: \"\"\n");
  Chdir cd(dir_.path() / "aster-a");
  auto r = loadConfig(path);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().Name, "aster-a");
  EXPECT_EQ(r.value().Venue, "aster-a");
  ASSERT_EQ(logs_.lines.size(), 1u);
  EXPECT_EQ(logs_.lines[0],
            "config: no `name:` set; falling back to \"aster-a\" (working directory) — set `name: aster-a` in config.yml");
}

// Leaving name out keeps the default "aster" without any log line, even when a venue is set. An
// empty venue, like a missing one, takes the value of name.
TEST_F(LoadTest, IdentityCombinations) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantName, wantVenue;
  } cases[] = {
      {"venue without name", "venue: aster-b\n", "aster", "aster-b"},
      {"name without venue", "name: svc\n", "svc", "svc"},
      {"both", "name: svc\nvenue: ven\n", "svc", "ven"},
      {"empty venue follows name", "name: svc\nvenue: ''\n", "svc", "svc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadConfig(dir_.write("c.yml", c.content));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().Name, c.wantName);
    EXPECT_EQ(r.value().Venue, c.wantVenue);
  }
  EXPECT_TRUE(logs_.lines.empty());
}

// The private-key variable replaces the top-level private_key_hex. It also replaces the key of the
// accounts list only when the list has exactly one entry; with two entries each keeps its own. The
// API-key variable replaces zentory_api_key. An empty variable counts as unset, so the file values
// survive.
TEST_F(LoadTest, EnvironmentOverridesSecrets) {
  const std::string one = "accounts:\n  - {account_id: a1, private_key_hex: k1}\nprivate_key_hex: top\nzentory_api_key: file-key\n";
  const std::string two = "accounts:\n  - {account_id: a1, private_key_hex: k1}\n  - {account_id: a2, private_key_hex: k2}\n";
  const std::string none = "private_key_hex: top\n";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key, api;
    std::string wantTop, wantApi;
    std::vector<std::string> wantAccountKeys;
  } cases[] = {
      {"single account mode", none, "envkey", std::nullopt, "envkey", "", {}},
      {"one entry is replaced", one, "envkey", "envapi", "envkey", "envapi", {"envkey"}},
      {"two entries keep their keys", two, "envkey", std::nullopt, "envkey", "", {"k1", "k2"}},
      {"empty values count as unset", one, "", "", "top", "file-key", {"k1"}},
      {"unset", one, std::nullopt, std::nullopt, "top", "file-key", {"k1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards made inside the loop restore both variables at the end of each iteration, before the
    // next case sets its own.
    EnvVar key("ASTER_PRIVATE_KEY", c.key);
    EnvVar api("ZENTORY_API_KEY", c.api);
    auto r = loadConfig(dir_.write("c.yml", c.content));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().PrivateKeyHex, c.wantTop);
    EXPECT_EQ(r.value().ZentoryAPIKey, c.wantApi);
    ASSERT_EQ(r.value().Accounts.size(), c.wantAccountKeys.size());
    for (size_t i = 0; i < c.wantAccountKeys.size(); ++i) {
      EXPECT_EQ(r.value().Accounts[i].PrivateKeyHex, c.wantAccountKeys[i]);
    }
  }
  // Overrides also apply when the file is missing.
  EnvVar key("ASTER_PRIVATE_KEY", std::string("k"));
  auto r = loadConfig((dir_.path() / "absent.yml").string());
  ASSERT_TRUE(r.ok());
  // at(0) throws instead of reading past the end if resolution returned no accounts.
  EXPECT_EQ(r.value().resolvedAccounts().at(0).PrivateKeyHex, "k");
}

// Without an accounts list there is one resolved account carrying the top-level user, signer and
// key.
TEST_F(LoadTest, ResolvedAccounts) {
  auto r = loadConfig(dir_.write("c.yml",
                                 "user_address: u\nsigner_address: s\nprivate_key_hex: p\n"));
  ASSERT_TRUE(r.ok());
  auto single = r.value().resolvedAccounts();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].AccountID, "");
  EXPECT_EQ(single[0].UserAddress, "u");
  EXPECT_EQ(single[0].SignerAddress, "s");
  EXPECT_EQ(single[0].PrivateKeyHex, "p");

  // With a list, entries do not inherit top-level fields: entry b resolves an empty UserAddress
  // even though the top level sets "u".
  r = loadConfig(dir_.write("c.yml",
                            "user_address: u\naccounts:\n  - {account_id: a, user_address: ua}\n  - {account_id: b}\n"));
  ASSERT_TRUE(r.ok());
  auto multi = r.value().resolvedAccounts();
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0].AccountID, "a");
  EXPECT_EQ(multi[0].UserAddress, "ua");
  EXPECT_EQ(multi[1].AccountID, "b");
  EXPECT_EQ(multi[1].UserAddress, "");
}

// Only keys present in the file change the defaults. Setting chain_id inside eip712_domain leaves
// the domain's other fields at their defaults. An explicit null ("~" or "null") keeps the default,
// while "[]" replaces the default symbols with an empty list. Only the first YAML document is
// read, so "name: second" after "---" is ignored.
TEST_F(LoadTest, WholeFileOverlay) {
  auto r = loadConfig(dir_.write("c.yml",
                                 "# sample\n"
                                 "eip712_domain:\n  chain_id: 1666\n"
                                 "symbols: []\n"
                                 "slippage_pct: ~\n"
                                 "accounts: null\n"
                                 "zentory_ws_url: ws://127.0.0.1:18080/ws\n"
                                 "---\nname: second\n"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Config& c = r.value();
  EXPECT_EQ(c.Domain.ChainID, 1666);
  EXPECT_EQ(c.Domain.Name, "AsterSignTransaction");
  EXPECT_EQ(c.Domain.Version, "1");
  EXPECT_EQ(c.Domain.VerifyingContract, "0x" + std::string(40, '0'));
  EXPECT_TRUE(c.Symbols.empty());
  EXPECT_EQ(c.SlippagePct, 3.0);
  EXPECT_TRUE(c.Accounts.empty());
  EXPECT_EQ(c.ZentoryWSURL, "ws://127.0.0.1:18080/ws");
  EXPECT_EQ(c.Name, "aster");
}

TEST_F(LoadTest, FileReferences) {
  // The CRLF file loses its single trailing line ending, giving "0xabc".
  dir_.write("secrets/crlf.txt", "0xabc\r\n");
  // Only one trailing newline is trimmed, so "line\n\n" becomes "line\n".
  dir_.write("secrets/twolf.txt", "line\n\n");
  std::string path = dir_.write("c.yml",
                                "private_key_hex: ${file:secrets/crlf.txt}\n"
                                "name: ${file:secrets/twolf.txt}\n"
                                "venue: \"${file:" + (dir_.path() / "secrets/crlf.txt").string() + "}\"\n");
  // The working directory is set to the directory that also holds c.yml, so the relative
  // references find the secrets files.
  Chdir cd(dir_.path());
  auto r = loadConfig(path);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().PrivateKeyHex, "0xabc");
  EXPECT_EQ(r.value().Name, "line\n");
  EXPECT_EQ(r.value().Venue, "0xabc");

  // A reference to a file that does not exist fails the whole load. The error names the line, the
  // reference and the failing open.
  r = loadConfig(dir_.write("c.yml", "name: n\nzentory_api_key: ${file:secrets/none.txt}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "config line 2: ${file:secrets/none.txt}: open secrets/none.txt: no such file or directory");
}

// The error names the key and tells how to write a literal dollar sign, but it never repeats the
// partial key value before "${".
TEST_F(LoadTest, SecretValueNeverInTheError) {
  auto r = loadConfig(dir_.write("c.yml", "name: n\nprivate_key_hex: 0x4c0883a6${oops\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "config line 2: unterminated ${ in \"private_key_hex\" (write $$ for a literal $)");
}

TEST_F(LoadTest, SampleConfigLoads) {
  EnvVar key("ASTER_PRIVATE_KEY", std::string("0x01"));
  // ASTER_SOURCE_DIR is supplied by the build and points at the source tree holding the example
  // config.
  auto r = loadConfig(std::string(ASTER_SOURCE_DIR) + "/examples/config.yml");
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Config& c = r.value();
  EXPECT_EQ(c.ZentoryWSURL, "ws://127.0.0.1:18080/ws");
  // rfind with position 0 only matches at the start, so this checks that the URL begins with the
  // prefix.
  EXPECT_EQ(c.AsterRestURL.rfind("http://127.0.0.1:18090", 0), 0u);
  ASSERT_EQ(c.Symbols.size(), 1u);
  EXPECT_EQ(c.Symbols[0].AsterSymbol, "BTCUSDT");
  EXPECT_EQ(c.Symbols[0].Symbol, "BTC-USDT");
  // The example's resolved account takes its key from the environment variable set above.
  EXPECT_EQ(c.resolvedAccounts().at(0).PrivateKeyHex, "0x01");
}

}  // namespace
}  // namespace aster
