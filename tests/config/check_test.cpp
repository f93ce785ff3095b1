// The checks of a configuration record that need nothing else: names placed into topics,
// symbols, account ids and addresses, and the metrics address. Their texts are the ones
// -check-config prints (tests/cli runs the binary on whole files).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check.hpp"
#include "config/config.hpp"

namespace aster {
namespace {

// Each case writes its expectation as one braced pair {warnings, errors}. Empty braces mean the
// check must produce neither.
struct Found {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

// Returns copies of the two lists. It also expects report to stay empty, because the checks only
// collect texts and leave printing to the command.
Found found(const ConfigCheck& c) {
  EXPECT_TRUE(c.report.empty());  // printing is the command's
  return {c.warnings, c.errors};
}

// Runs checkVenue and then checkSymbols on one record. A venue or symbol that holds ".", "*", ">"
// or white space is only a warning. An empty or reused name is an error. The empty venue gets its
// own wording ("it is empty or holds"), which the per-symbol text lacks.
TEST(ConfigChecks, VenueAndSymbols) {
  const std::string notOneElement =
      " is not one topic element (it holds \".\", \"*\", \">\" or white space): its topics will not be what the "
      "hub and its clients expect";
  struct Case {
    std::string venue;
    std::vector<SymbolConfig> symbols;  // {aster_symbol, symbol}
    Found want;
  } cases[] = {
      {"aster", {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}}, {}},
      {"aster", {}, {{}, {"no symbols configured"}}},
      {"",
       {{"BTCUSDT", "BTC-USDT"}},
       {{"venue \"\" is not one topic element (it is empty or holds \".\", \"*\", \">\" or white space): the "
         "service's topics will not be what the hub and its clients expect"},
        {}}},
      {"aster",
       {{"BTCUSDT", "BTC-USDT"}, {"BTCUSDC", "BTC-USDT"}, {"BTCUSDT", "B"}, {"", ""}, {"X", "a.b"}, {"Y", "a>"}},
       {{"symbols[4]: symbol \"a.b\"" + notOneElement, "symbols[5]: symbol \"a>\"" + notOneElement},
        {"symbols[1]: symbol \"BTC-USDT\" is already used by symbols[0]",
         "symbols[2]: aster_symbol \"BTCUSDT\" is already used by symbols[0]", "symbols[3]: symbol is empty",
         "symbols[3]: aster_symbol is empty"}}},
  };
  // Checking a duplicate pair names the index that used the value first. symbols[1] reuses
  // BTC-USDT from symbols[0], and symbols[2] reuses BTCUSDT from symbols[0]. symbols[3] yields two
  // errors, one per empty field, with the symbol's error first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.venue + " " + std::to_string(c.symbols.size()));
    Config cfg;
    cfg.Venue = c.venue;
    cfg.Symbols = c.symbols;
    ConfigCheck out;
    checkVenue(cfg, out);
    checkSymbols(cfg, out);
    const Found f = found(out);
    EXPECT_EQ(f.warnings, c.want.warnings);
    EXPECT_EQ(f.errors, c.want.errors);
  }
}

// "a" appears at indexes 0, 2 and 3. Both later uses name accounts[0], the first use, not the
// nearest earlier duplicate. The unique "b" adds nothing, and a repeat is an error, never a
// warning.
TEST(ConfigChecks, AccountIDsAreUsedOnce) {
  std::vector<AccountConfig> accounts(4);
  accounts[0].AccountID = "a";
  accounts[1].AccountID = "b";
  accounts[2].AccountID = "a";
  accounts[3].AccountID = "a";
  ConfigCheck out;
  for (size_t i = 0; i < accounts.size(); ++i) checkAccountID(accounts, i, out);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.errors, (std::vector<std::string>{"accounts[2]: account_id \"a\" is already used by accounts[0]",
                                                  "accounts[3]: account_id \"a\" is already used by accounts[0]"}));
}

// A malformed address is only a warning, while the zero address is an error. The zero case is
// spelled with an upper-case "0X" and is still recognised, and the error quotes it bare.
TEST(ConfigChecks, Addresses) {
  const std::string good = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
  const std::string zero = "0X0000000000000000000000000000000000000000";
  struct Case {
    std::string user, signer;
    Found want;
    bool signerUsable;
  } cases[] = {
      {good, good, {}, true},
      {"", good, {{"account \"a\": user_address is empty"}, {}}, true},
      {"0xabc",
       "0x2c7536E3605D9C16a7a3D7b1898e529396a65c2g",
       {{"account \"a\": user_address \"0xabc\" is not an address (\"0x\" and 40 hexadecimal digits)",
         "account \"a\": signer_address \"0x2c7536E3605D9C16a7a3D7b1898e529396a65c2g\" is not an address (\"0x\" "
         "and 40 hexadecimal digits)"},
        {}},
       false},
      {good,
       zero,
       {{}, {"account \"a\": signer_address " + zero + " is the zero address: a placeholder left in"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.signer);
    AccountConfig a;
    a.AccountID = "a";
    a.UserAddress = c.user;
    a.SignerAddress = c.signer;
    ConfigCheck out;
    checkAddresses(a, out);
    const Found f = found(out);
    EXPECT_EQ(f.warnings, c.want.warnings);
    EXPECT_EQ(f.errors, c.want.errors);
    // usableAddress is checked apart from the texts. A signer ending in "g" and the zero signer
    // are both unusable, even though the first only warns.
    EXPECT_EQ(usableAddress(c.signer), c.signerUsable);
  }
}

// A port of 0 in the table marks refused input. An IPv6 host needs brackets and comes back without
// them, while a bracketed IPv4 host is refused. 65536, an empty port and a signed port are
// refused, and so is a host holding a space or "@".
TEST(HostPort, Parsing) {
  struct Case {
    std::string in;
    std::string host;
    int port;  // 0: refused
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"localhost:1", "localhost", 1},
      {"[::1]:65535", "::1", 65535},
      {"metrics.internal:80", "metrics.internal", 80},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:+80", "", 0},
      {"[127.0.0.1]:80", "", 0},
      {"a b:80", "", 0},
      {"user@host:80", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseHostPort(c.in);
    EXPECT_EQ(r.ok(), c.port != 0) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace aster
