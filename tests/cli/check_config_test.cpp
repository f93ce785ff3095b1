// aster -check-config: the real binary on good and bad files, its exact output and exit codes,
// the example configuration of the deployment, and the systemd unit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "check_config.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace aster;
using aster::testing::Process;
using namespace std::chrono_literals;

namespace {

// Throwaway signing keys; never real accounts.
constexpr const char* kKeyA = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kAddressA = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr const char* kKeyB = "0x8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";

struct CheckRun {
  int code = -1;
  std::string out;
  std::string err;
};

class CheckConfig : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& body) { return dir_.write(name, body); }

  // The binary with a clean environment: no secrets and no proxies unless the case sets them.
  CheckRun check(const std::string& path, std::map<std::string, std::optional<std::string>> env = {}) {
    Process::Options o;
    o.args = {"-check-config", "-config", path};
    o.cwd = dir_.dir();
    o.captureStdout = true;
    o.env = {{"ASTER_PRIVATE_KEY", std::nullopt}, {"ZENTORY_API_KEY", std::nullopt}, {"TZ", "UTC"}};
    for (const char* n : aster::testing::kProxyVariables) o.env[n] = std::nullopt;
    for (auto& [k, v] : env) o.env[k] = v;
    Process p(aster::testing::asterBinary(), o);
    CheckRun r;
    r.code = p.wait(20s).value_or(-1);
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
  }

  aster::testing::TempDir dir_{"aster-check"};
};

// Two accounts, secrets by reference, a hub key from the environment, URL credentials and a proxy
// with credentials: every resolved value is printed, no secret is.
TEST_F(CheckConfig, GoodFilePrintsTheResolvedConfigurationWithSecretsMasked) {
  write("b.key", std::string(kKeyB) + "\n");
  auto path = write("good.yml", std::string(R"(name: aster-a
venue: aster
aster_rest_url: https://fapi.asterdex.com
aster_ws_url: wss://fstream.asterdex.com
zentory_ws_url: wss://svc:hubpass@hub.example.com:8443/ws
zentory_api_key: in-file-key-is-overridden
eip712_domain: {chain_id: 1666}
symbols:
  - {symbol: BTC-USDT, aster_symbol: BTCUSDT}
  - {symbol: ETH-USDT, aster_symbol: ETHUSDT}
accounts:
  - account_id: acc-1
    user_address: "0x1111111111111111111111111111111111111111"
    signer_address: ")") + kAddressA + R"("
    private_key_hex: ${KEY_A}
    max_inflight_commands: 4
    limits: {max_order_notional: 10000, symbols: {ETH-USDT: {max_order_qty: 30}}}
  - account_id: acc-2
    user_address: "0x2222222222222222222222222222222222222222"
    signer_address: "0x63FaC9201494f0bd17B9892B9fae4d52fe3BD377"
    private_key_hex: ${file:b.key}
book_depth: 7
max_inflight_commands: 2
busy_poll_us: 50
log_format: "json"
metrics_addr: 127.0.0.1:9464
limits:
  max_order_notional: 50000
  max_orders_per_second: 20
  symbols:
    BTC-USDT: {max_order_qty: 2, max_position: 0.5}
)");
  auto r = check(path, {{"KEY_A", kKeyA},
                        {"ZENTORY_API_KEY", "hubsecretkey-0123456789"},
                        {"HTTPS_PROXY", "http://proxyuser:proxypass@proxy.internal:3128"},
                        {"NO_PROXY", "hub.example.com"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "configuration " + path + R"(
name: "aster-a"
venue: "aster"
hub: wss://***:***@hub.example.com:8443/ws (direct)
hub queries: https://***:***@hub.example.com:8443 (direct)
hub API key: hubs*** (from ZENTORY_API_KEY)
exchange REST: https://fapi.asterdex.com (via proxy http://pr***:***@proxy.internal:3128)
market stream: wss://fstream.asterdex.com/ws (via proxy http://pr***:***@proxy.internal:3128)
user streams: wss://fstream.asterdex.com/ws/<listen key>
signing domain: name="AsterSignTransaction" version="1" chain_id=1666 (main network) verifying_contract="0x0000000000000000000000000000000000000000"
symbols: 2
  "BTC-USDT" on the exchange "BTCUSDT"
  "ETH-USDT" on the exchange "ETHUSDT"
accounts: 2
  "acc-1": user=0x1111111111111111111111111111111111111111 signer=0x2c7536E3605D9C16a7a3D7b1898e529396a65c23 key=4c08*** (address 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23) max_inflight_commands=4 trading_state=active
  "acc-2": user=0x2222222222222222222222222222222222222222 signer=0x63FaC9201494f0bd17B9892B9fae4d52fe3BD377 key=0x8d*** (address 0x63fac9201494f0bd17b9892b9fae4d52fe3bd377) max_inflight_commands=2 trading_state=active
routes taken: venue "aster" and account_id one of "acc-1", "acc-2"
limits:
  "acc-1": max_order_notional 10000, max_open_orders none, max_orders_per_second 20
    "BTC-USDT": max_order_qty 2, max_position 0.5
    "ETH-USDT": max_order_qty 30, max_position none
  "acc-2": max_order_notional 50000, max_open_orders none, max_orders_per_second 20
    "BTC-USDT": max_order_qty 2, max_position 0.5
    "ETH-USDT": max_order_qty none, max_position none
max_clock_offset_seconds: 300
book_depth: 7 (depth stream of 10 levels)
slippage_pct: 3
reconnect_base_ms: 500
reconnect_max_ms: 30000
account_ttl_seconds: 0
unknown_outcome_seconds: 60
not_found_grace_seconds: 10
cancel_unclaimed_orders: false
listen_key_keepalive_seconds: 1800
hub_ping_seconds: 15
max_inflight_commands: 2
busy_poll_us: 50 (the event loop polls for up to 50 us after its last work: one core busy while traffic flows)
log_format: "json"
trading_state: active
cancel_on_hub_loss_seconds: 0 (off)
hub_loss_state: halted
cancel_on_shutdown: false
metrics_addr: 127.0.0.1:9464 (/metrics, /healthz, /readyz)
ok: aster would start with this configuration (nothing was contacted)
)");
  for (const char* secret : {"hubsecretkey", "hubpass", "proxypass", "in-file-key", kKeyA + 8, kKeyB + 10})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
}

// Each file holds one fault; the output ends with its error lines and the verdict, exit 1.
TEST_F(CheckConfig, BadFilesAreRefusedWithTheReason) {
  const std::string sym = "symbols: [{symbol: BTC-USDT, aster_symbol: BTCUSDT}]\n";
  struct Case {
    std::string yaml;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> errors;
  };
  const std::map<std::string, std::optional<std::string>> key = {{"ASTER_PRIVATE_KEY", kKeyA}};
  const std::vector<Case> cases = {
      {"symbols: []\n", key, {"no symbols configured"}},
      {"symbols:\n  - {symbol: BTC-USDT, aster_symbol: BTCUSDT}\n  - {symbol: BTC-USDT, aster_symbol: BTCUSDC}\n"
       "  - {symbol: B, aster_symbol: BTCUSDT}\n  - {symbol: \"\", aster_symbol: \"\"}\n",
       key,
       {"symbols[1]: symbol \"BTC-USDT\" is already used by symbols[0]",
        "symbols[2]: aster_symbol \"BTCUSDT\" is already used by symbols[0]", "symbols[3]: symbol is empty",
        "symbols[3]: aster_symbol is empty"}},
      {sym, {}, {"account \"\": private key not set (set ASTER_PRIVATE_KEY or private_key_hex)"}},
      {sym, {{"ASTER_PRIVATE_KEY", "0x12"}}, {"account \"\": invalid private key: expected 64 hexadecimal digits, got 2"}},
      {sym + "accounts:\n  - {account_id: a, private_key_hex: " + kKeyA + "}\n  - {account_id: b, private_key_hex: " +
           std::string(64, 'z') + "}\n  - {account_id: a, private_key_hex: " + kKeyA + "}\n",
       key,  // with several entries the environment's key goes to none of them
       {"account \"b\": invalid private key: not a hexadecimal number",
        "accounts[2]: account_id \"a\" is already used by accounts[0]"}},
      {sym + "zentory_ws_url: http://hub/ws\naster_rest_url: wss://x\naster_ws_url: https://x\n", key,
       {"zentory_ws_url \"http://hub/ws\": the scheme is \"http\", not ws or wss",
        "aster_rest_url \"wss://x\": the scheme is \"wss\", not http or https",
        "aster_ws_url \"https://x\": the scheme is \"https\", not ws or wss"}},
      {sym + "zentory_ws_url: \"ws://user:hubpass@ bad host/ws\"\naster_rest_url: \"\"\naster_ws_url: \"wss://\"\n", key,
       {"zentory_ws_url \"ws://u***:***@ bad host/ws\" is not an absolute URL", "aster_rest_url \"\" is not an absolute URL",
        "aster_ws_url \"wss://\" has no host"}},
      {sym + "eip712_domain: {verifying_contract: \"0x12\"}\n", key,
       {"eip712_domain: invalid address \"0x12\""}},
      {sym + "metrics_addr: \"9464\"\n", key,
       {"metrics_addr \"9464\": want host:port, for example 127.0.0.1:9464"}},
      {sym + "metrics_addr: \":9464\"\n", key,
       {"metrics_addr \":9464\": the host is missing, for example 127.0.0.1:9464"}},
      {sym + "metrics_addr: \"localhost:0\"\n", key,
       {"metrics_addr \"localhost:0\": the port must be a number from 1 to 65535"}},
      {sym + "metrics_addr: \"::1:9464\"\n", key,
       {"metrics_addr \"::1:9464\": an IPv6 host goes in brackets, for example [::1]:9464"}},
      {sym, {{"ASTER_PRIVATE_KEY", kKeyA}, {"HTTPS_PROXY", "socks5://u:proxypass@p:1080"}},
       {"HTTPS_PROXY (used for aster_rest_url) is not an http:// proxy address"}},
      {"book_depth: [1\n", key, {"cannot load the configuration: config line 2: yaml: end of sequence flow not found"}},
      {"name: ${NOPE_NOT_SET_X}\n", key,
       {"cannot load the configuration: config line 1: environment variable NOPE_NOT_SET_X is not set (or empty) and "
        "${NOPE_NOT_SET_X} has no :-default"}},
      // Keys the service does not read come first, each with the closest key it does read.
      {sym + "metrics_adr: 127.0.0.1:9464\neip712_domain: {chainid: 1666}\nsymbol: x\n", key,
       {"unknown key metrics_adr (did you mean metrics_addr?)",
        "unknown key eip712_domain.chainid (did you mean eip712_domain.chain_id?)",
        "unknown key symbol (did you mean symbols?)"}},
      {sym + "limits: {max_open_order: 3, max_orders_per_second: 0, symbols: {ETH-USDT: {max_position: 1}}}\n", key,
       {"unknown key limits.max_open_order (did you mean limits.max_open_orders?)",
        "limits.max_orders_per_second 0 is out of range: greater than 0 (leave it out for no limit)",
        "limits.symbols.ETH-USDT: unknown symbol \"ETH-USDT\": not among the configured symbols"}},
      {"symbols: [{symbol: BTC-USDT, aster_symbol: BTCUSDT, sybmol: x}]\nreconnect_base_ms: 0\n", key,
       {"unknown key symbols[0].sybmol (did you mean symbols[0].symbol?)",
        "reconnect_base_ms 0 is out of range: at least 1"}},
      {sym + "reconnect_base_ms: 500\nreconnect_max_ms: 100\nunknown_outcome_seconds: -1\nmax_inflight_commands: 0\n"
             "accounts:\n  - {account_id: a, max_inflight_commands: -2}\n",
       key,
       {"reconnect_max_ms 100 is out of range: at least reconnect_base_ms (500)",
        "unknown_outcome_seconds -1 is out of range: 0 or more", "max_inflight_commands 0 is out of range: at least 1",
        "accounts[0].max_inflight_commands -2 is out of range: at least 1, or 0 for the top-level value"}},
      {sym + "log_format: JSON\n", key, {"log_format \"JSON\" is not one of: text, text-utc, json"}},
      {sym + "trading_state: paused\nhub_loss_state: \"\"\ncancel_on_hub_loss_seconds: -1\n"
             "accounts:\n  - {account_id: a, trading_state: HALTED}\n",
       key,
       {"cancel_on_hub_loss_seconds -1 is out of range: 0 or more",
        "trading_state \"paused\" is not a trading state: active, reducing or halted",
        "hub_loss_state \"\" is not a trading state: active, reducing or halted",
        "accounts[0].trading_state \"HALTED\" is not a trading state: active, reducing or halted"}},
      // The exchange would refuse every signature, or the address is the example's placeholder.
      {sym + "user_address: \"0x1111111111111111111111111111111111111111\"\n"
             "signer_address: \"0x63FaC9201494f0bd17B9892B9fae4d52fe3BD377\"\n",
       key,
       {"account \"\": signer_address 0x63FaC9201494f0bd17B9892B9fae4d52fe3BD377 is not the address of its private key "
        "(0x2c7536e3605d9c16a7a3d7b1898e529396a65c23): the exchange will refuse its signatures"}},
      {sym + "user_address: \"0x0000000000000000000000000000000000000000\"\n"
             "signer_address: \"0X0000000000000000000000000000000000000000\"\n",
       key,
       {"account \"\": user_address 0x0000000000000000000000000000000000000000 is the zero address: a placeholder left in",
        "account \"\": signer_address 0X0000000000000000000000000000000000000000 is the zero address: a placeholder "
        "left in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto path = write("bad.yml", c.yaml);
    auto r = check(path, c.env);
    EXPECT_EQ(r.code, 1) << r.out;
    std::string tail;
    for (const auto& e : c.errors) tail += "error: " + e + "\n";
    tail += "refused: " + std::to_string(c.errors.size()) + (c.errors.size() == 1 ? " error" : " errors") +
            " to fix before aster can run with this configuration\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    for (const char* secret : {"hubpass", "proxypass", kKeyA + 8}) EXPECT_EQ(r.out.find(secret), std::string::npos);
  }
}

// What would run, though not as meant, is a warning: the check still exits 0.
TEST_F(CheckConfig, WarningsDoNotRefuse) {
  const std::string sym = "symbols: [{symbol: BTC-USDT, aster_symbol: BTCUSDT}]\n";
  const std::string addresses =
      std::string("user_address: \"") + kAddressA + "\"\nsigner_address: \"" + kAddressA + "\"\n";
  struct Case {
    std::string yaml;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {sym + addresses + "zentory_ws_url: ws://hub.example.com:8080/ws\n",
       {{"ZENTORY_API_KEY", "k"}},
       {"the hub API key would go in clear text to hub.example.com (plain ws://); use wss:// for a hub that is not "
        "on this machine"}},
      {sym + addresses + "zentory_ws_url: ws://127.0.0.1:8080/ws\n", {{"ZENTORY_API_KEY", "k"}}, {}},
      {sym + "user_address: 0xabc\nsigner_address: \"" + kAddressA + "\"\n",
       {},
       {"account \"\": user_address \"0xabc\" is not an address (\"0x\" and 40 hexadecimal digits)"}},
      // A key in the file itself works, but is better kept out of it.
      {sym + addresses + "private_key_hex: " + kKeyA + "\naccounts:\n  - {account_id: a, private_key_hex: \"" + kKeyA +
           "\"}\n  - {account_id: b, private_key_hex: \"${KEY_B}\"}\n",
       {{"KEY_B", kKeyA}},
       {"private_key_hex is written in the file: give the key by reference (${VAR} or ${file:path}) or in "
        "ASTER_PRIVATE_KEY",
        "accounts[0].private_key_hex is written in the file: give the key by reference (${VAR} or ${file:path}) or in "
        "ASTER_PRIVATE_KEY",
        "account \"a\": user_address is empty", "account \"a\": signer_address is empty",
        "account \"b\": user_address is empty", "account \"b\": signer_address is empty"}},
      {sym, {}, {"account \"\": user_address is empty", "account \"\": signer_address is empty"}},
      {"venue: a.b\nsymbols: [{symbol: BTC USDT, aster_symbol: BTCUSDT}]\n" + addresses,
       {},
       {"venue \"a.b\" is not one topic element (it is empty or holds \".\", \"*\", \">\" or white space): the "
        "service's topics will not be what the hub and its clients expect",
        "symbols[0]: symbol \"BTC USDT\" is not one topic element (it holds \".\", \"*\", \">\" or white space): its "
        "topics will not be what the hub and its clients expect"}},
      {sym + addresses + "metrics_addr: 0.0.0.0:9464\n",
       {},
       {"metrics_addr 0.0.0.0:9464 is reachable from other machines: /metrics and /healthz answer anyone who asks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto path = write("warn.yml", c.yaml);
    auto env = c.env;
    env["ASTER_PRIVATE_KEY"] = kKeyA;
    auto r = check(path, env);
    EXPECT_EQ(r.code, 0) << r.out;
    std::string tail;
    for (const auto& w : c.warnings) tail += "warning: " + w + "\n";
    tail += "ok: aster would start with this configuration";
    if (!c.warnings.empty())
      tail += ", " + std::to_string(c.warnings.size()) + (c.warnings.size() == 1 ? " warning" : " warnings");
    tail += " (nothing was contacted)\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  }
}

// A missing file means the defaults, and a name left empty takes the working directory's: the
// check says so instead of logging it.
TEST_F(CheckConfig, DefaultsAndTheNameFallbackAreReported) {
  // The service would run on its defaults, but the file meant to be read is not there.
  auto missing = check((dir_.path() / "nope.yml").string(), {{"ASTER_PRIVATE_KEY", kKeyA}});
  EXPECT_EQ(missing.code, 1) << missing.out;
  EXPECT_NE(missing.out.find("error: " + (dir_.path() / "nope.yml").string() +
                             " does not exist: the built-in defaults are used\n"),
            std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find("\nexchange REST: https://fapi.asterdex-testnet.com (direct)\n"), std::string::npos)
      << missing.out;

  auto path = write("noname.yml", "name: \"\"\nuser_address: \"" + std::string(kAddressA) + "\"\nsigner_address: \"" +
                                      kAddressA + "\"\n");
  auto r = check(path, {{"ASTER_PRIVATE_KEY", kKeyA}});
  const std::string base = dir_.path().filename().string();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("name: \"" + base + "\"\nvenue: \"" + base + "\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: config: no `name:` set; falling back to \"" + base +
                       "\" (working directory) — set `name: " + base + "` in config.yml\n"),
            std::string::npos)
      << r.out;
}

// The deployment's example configuration passes the check with the secrets and the addresses
// from the environment, as the unit gives them; without the addresses it is refused.
TEST_F(CheckConfig, TheDeploymentExamplePasses) {
  const std::string example = std::string(ASTER_SOURCE_DIR) + "/deploy/config.example.yml";
  auto r = check(example, {{"ASTER_PRIVATE_KEY", kKeyA},
                           {"ZENTORY_API_KEY", "hubsecretkey-0123456789"},
                           {"ASTER_USER_ADDRESS", "0x1111111111111111111111111111111111111111"},
                           {"ASTER_SIGNER_ADDRESS", kAddressA}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nsigning domain: name=\"AsterSignTransaction\" version=\"1\" chain_id=714 (test network) "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nhub API key: hubs*** (from ZENTORY_API_KEY)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("key=4c08*** from ASTER_PRIVATE_KEY (address 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hubsecretkey"), std::string::npos);
  EXPECT_EQ(r.out.find(kKeyA + 8), std::string::npos);

  // The addresses left to fill in: the check says which.
  auto unfilled = check(example, {{"ASTER_PRIVATE_KEY", kKeyA}, {"ASTER_USER_ADDRESS", std::nullopt}});
  EXPECT_EQ(unfilled.code, 1) << unfilled.out;
  EXPECT_NE(unfilled.out.find("error: cannot load the configuration: config line "), std::string::npos) << unfilled.out;
  EXPECT_NE(unfilled.out.find(": environment variable ASTER_USER_ADDRESS is not set (or empty)"), std::string::npos)
      << unfilled.out;
}

// The sample for local runs passes as the scripts run it: the throwaway key in the environment.
TEST_F(CheckConfig, TheLocalExamplePasses) {
  auto r = check(std::string(ASTER_SOURCE_DIR) + "/examples/config.yml", {{"ASTER_PRIVATE_KEY", kKeyA}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
}

// The output and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string output;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  return {::pclose(p), output};
}

// `systemd-analyze verify` accepts the unit and an instance of the template unit without a
// single complaint, and rates both "OK" or better, when the machine has it.
TEST(Deployment, SystemdAcceptsTheUnits) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze here";
  struct Case {
    std::string file;  // in deploy/
    std::string unit;  // what is verified
  } cases[] = {{"aster.service", "aster.service"}, {"aster@.service", "aster@desk-a.service"}};
  const aster::testing::TempDir dir("aster-unit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    std::ifstream in(std::string(ASTER_SOURCE_DIR) + "/deploy/" + c.file);
    std::stringstream unit;
    unit << in.rdbuf();
    // verify insists that the commands exist: point them at the binary just built.
    std::string text = unit.str();
    ASSERT_FALSE(text.empty());
    for (size_t at; (at = text.find("/usr/local/bin/aster")) != std::string::npos;)
      text.replace(at, std::string("/usr/local/bin/aster").size(), aster::testing::asterBinary());
    dir.write(c.file, text);
    const std::string path = (dir.path() / c.unit).string();  // an instance is found by its template
    auto [status, output] = shell("systemd-analyze verify " + path);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");  // unknown keys and bad values are only warnings: none at all
    // An exposure of 5.0 or more is rated "MEDIUM" or worse: over the threshold (tenths), an
    // exit status.
    auto [secStatus, secOutput] = shell("systemd-analyze security --offline=yes --threshold=49 " + path);
    EXPECT_EQ(secStatus, 0) << secOutput;
  }
}

}  // namespace
