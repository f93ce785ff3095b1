#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include <thread>

#include "cli.hpp"
#include "core/version.hpp"
#include "net/server.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

using namespace aster;
using aster::testing::kTestKey;
using aster::testing::Process;
using namespace std::chrono_literals;

TEST(CommandLine, Parsing) {
  struct Case {
    std::vector<const char*> args;
    int exit;
    std::string path;
  } cases[] = {
      {{}, -1, "services/aster/config.yml"},
      {{"-config", "a.yml"}, -1, "a.yml"},
      {{"-config=b.yml"}, -1, "b.yml"},
      {{"--config", "c.yml"}, -1, "c.yml"},
      {{"--config=d.yml"}, -1, "d.yml"},
      {{"-config", "e.yml", "extra", "-bogus"}, -1, "e.yml"},  // parsing stops at "extra"
      {{"--", "-bogus"}, -1, "services/aster/config.yml"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-version"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"-bogus"}, 2, ""},
      {{"-config"}, 2, ""},
  };
  for (auto& c : cases) {
    std::vector<const char*> argv{"aster"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto cl = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.exitCode, c.exit) << (c.args.empty() ? "" : c.args[0]);
    if (c.exit < 0) EXPECT_EQ(cl.configPath, c.path);
    if (c.exit == 0 && std::string_view(c.args[0]).ends_with("version")) EXPECT_EQ(cl.output, versionText());
    else if (c.exit >= 0) EXPECT_NE(cl.output.find("Usage of aster:\n"), std::string::npos) << cl.output;
  }
}

// Just enough exchange for start-up: the instrument list and the position-mode call, served on
// loopback from a thread of its own while the test drives the child process.
class FakeExchange {
 public:
  FakeExchange() {
    server_.setHandler([this](const net::HttpServerRequest& req) -> asio::awaitable<net::HttpServerResponse> {
      net::HttpServerResponse r;
      if (req.path == "/fapi/v3/exchangeInfo") {
        r.body = R"({"symbols":[{"symbol":"ETHUSDT","pricePrecision":2,"quantityPrecision":3,"filters":[]}]})";
      } else if (req.path == "/fapi/v3/positionSide/dual") {
        r.status = positionModeStatus_;
        r.body = positionModeStatus_ == 200 ? R"({"code":200,"msg":"success"})" : R"({"code":-4059,"msg":"No need to change position side."})";
      } else {
        r.status = 404;
      }
      co_return r;
    });
    port_ = io_.call([this] { return server_.listen(0).value(); });
  }
  ~FakeExchange() {
    io_.call([this] { server_.stop(); });
    io_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void failPositionMode() { positionModeStatus_ = 400; }

 private:
  aster::testing::IoThread io_;
  net::HttpServer server_{io_.executor()};
  uint16_t port_ = 0;
  std::atomic<int> positionModeStatus_{200};
};

class Binary : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& body) { return dir_.write(name, body); }
  Process::Options opts(std::vector<std::string> args) {
    Process::Options o;
    o.args = std::move(args);
    o.cwd = dir_.dir();
    o.env = aster::testing::serviceEnv();
    return o;
  }
  aster::testing::TempDir dir_{"aster-cli"};
};

// What was asked for (usage, version) goes to standard output; a mistake to standard error.
TEST_F(Binary, UsageVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;  // a part of each; empty: nothing at all
  } cases[] = {
      {{"-h"}, 0, "path to aster config YAML", ""},
      {{"--help"}, 0, "-version", ""},
      {{"-version"}, 0, versionText(), ""},
      {{"--version", "-config", "nope.yml"}, 0, versionText(), ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
  };
  for (auto& c : cases) {
    auto o = opts(c.args);
    o.captureStdout = true;
    Process p(aster::testing::asterBinary(), o);
    EXPECT_EQ(p.wait(10s), c.exit) << c.args[0];
    for (auto [text, want] : {std::pair{p.stdoutText(), c.out}, std::pair{p.stderrText(), c.err}}) {
      if (want.empty()) EXPECT_EQ(text, "") << c.args[0];
      else EXPECT_NE(text.find(want), std::string::npos) << c.args[0] << ": " << text;
    }
  }
}

// The version and the commit the binary was built from: 12 hexadecimal digits from git, or
// "unknown" when built outside a checkout.
TEST(CommandLine, VersionText) {
  EXPECT_TRUE(std::regex_match(versionText(), std::regex(R"(aster \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}|unknown)\)\n)")))
      << versionText();
  EXPECT_EQ(versionText(), "aster " + std::string(buildVersion()) + " (commit " + std::string(buildCommit()) + ")\n");
}

TEST_F(Binary, FatalStartupErrorsExitOne) {
  struct Case {
    std::string yaml;
    std::string line;
  } cases[] = {
      {"symbols: []\n", "aster: no symbols configured"},
      {"book_depth: [1\n", "aster: config: "},
      {"book_depth: \"10\"\n", "aster: config: "},
      {"name: ${NOPE_NOT_SET_X}\n", "aster: config: config line 1: environment variable NOPE_NOT_SET_X is not set"},
      {"", "aster: config: EOF"},
      {std::string("\x00\xff\xfe garbage \x01", 12), "aster: config: "},
  };
  for (auto& c : cases) {
    auto path = write("c.yml", c.yaml);
    Process p(aster::testing::asterBinary(), opts({"-config", path}));
    EXPECT_EQ(p.wait(10s), 1) << c.yaml;
    const auto& err = p.stderrText();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // One fatal line, with the time prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("aster: stopped"), std::string::npos);
  }
}

TEST_F(Binary, HugeConfigFailsCleanly) {
  std::string big = "symbols:\n";
  for (int i = 0; i < 200000; ++i) big += "  - {aster_symbol: [[[[[[[[[[X" + std::to_string(i) + "\n";
  auto path = write("big.yml", big);
  Process p(aster::testing::asterBinary(), opts({"-config", path}));
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_NE(p.stderrText().find("aster: config: "), std::string::npos);
}

// A configuration that reaches only loopback: the fake exchange, and a hub port nobody serves.
std::string loopbackConfig(const FakeExchange& ex, const std::string& symbol = "ETHUSDT") {
  return "venue: test-venue\naster_rest_url: " + ex.url() + "\naster_ws_url: ws://127.0.0.1:1\n" +
         "zentory_ws_url: ws://127.0.0.1:1/ws\nreconnect_base_ms: 50\nsymbols:\n  - {aster_symbol: " + symbol +
         ", symbol: ETH-USDT}\n";
}

TEST_F(Binary, RunsUntilSignalThenStops) {
  FakeExchange ex;
  for (int sig : {SIGTERM, SIGINT}) {
    auto path = write("ok.yml", loopbackConfig(ex));
    Process p(aster::testing::asterBinary(), opts({"-config=" + path}));
    ASSERT_TRUE(p.waitFor("aster: venue=test-venue accounts=1 symbols=1 chain_id=714", 10s)) << p.stderrText();
    ASSERT_TRUE(p.waitFor("zentory: ", 10s)) << p.stderrText();  // the main task is running
    p.signal(sig);
    EXPECT_EQ(p.wait(10s), 0);
    const auto& err = p.stderrText();
    EXPECT_NE(err.find("aster: account_id=\"\" signer= user="), std::string::npos) << err;
    EXPECT_NE(err.find("aster: stopped"), std::string::npos) << err;
    // Lines begin with the local date and time.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} aster: venue=)"))) << err;
  }
}

TEST_F(Binary, ExchangeStartupFailures) {
  FakeExchange ex;
  struct Case {
    std::string yaml;
    std::optional<std::string> key;
    std::string line;
  } cases[] = {
      {loopbackConfig(ex, "BTCUSDT"), kTestKey, "aster: symbol BTCUSDT (ETH-USDT) not found in exchangeInfo"},
      {"aster_rest_url: http://127.0.0.1:1\nsymbols: [{aster_symbol: ETHUSDT, symbol: ETH-USDT}]\n", kTestKey,
       "aster: exchangeInfo: "},
      {loopbackConfig(ex), std::nullopt, "aster: aster: account : private key not set"},
      {loopbackConfig(ex), "0x12", "aster: aster: account : invalid private key: "},
  };
  for (auto& c : cases) {
    auto path = write("c.yml", c.yaml);
    auto o = opts({"-config", path});
    o.env["ASTER_PRIVATE_KEY"] = c.key;
    Process p(aster::testing::asterBinary(), o);
    EXPECT_EQ(p.wait(20s), 1) << c.line;
    EXPECT_NE(p.stderrText().find(c.line), std::string::npos) << p.stderrText();
  }
}

// The binary writes the form log_format names, and journald's priority only when its standard
// error is the stream JOURNAL_STREAM names: here a file, as the journal's socket would be.
TEST_F(Binary, LogFormatAndTheJournalPriority) {
  const std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string utc = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  struct Case {
    std::string format;
    bool journal;               // JOURNAL_STREAM names the file standard error goes to
    std::string start, fatal;  // patterns of the first line and of the fatal one
  } cases[] = {
      {"text", false, "^" + date + "aster: venue=", "\n" + date + "aster: exchangeInfo: "},
      {"text", true, "^<6>" + date + "aster: venue=", "\n<3>" + date + "aster: exchangeInfo: "},
      {"text-utc", true, "^<6>" + utc + " info aster: venue=", "\n<3>" + utc + " error aster: exchangeInfo: "},
      {"json", true, "^\\{\"time\":\"" + utc + "\",\"level\":\"info\",\"component\":\"aster\",\"message\":\"aster: venue=",
       "\n\\{\"time\":\"" + utc + "\",\"level\":\"error\",\"component\":\"aster\",\"message\":\"aster: exchangeInfo: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + (c.journal ? " journal" : ""));
    // The exchange is a closed port: start-up logs, then fails.
    auto path = write("c.yml", "aster_rest_url: http://127.0.0.1:1\nsymbols: [{aster_symbol: ETHUSDT, symbol: ETH-USDT}]\n"
                               "log_format: " + c.format + "\n");
    const std::string errPath = write("stderr.log", "");
    struct stat st {};
    ASSERT_EQ(::stat(errPath.c_str(), &st), 0);
    auto o = opts({"-config", path});
    o.env["ASTER_PRIVATE_KEY"] = kTestKey;
    o.env["JOURNAL_STREAM"] = c.journal ? fmt::format("{}:{}", st.st_dev, st.st_ino) : fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
    o.stderrFile = errPath;
    Process p(aster::testing::asterBinary(), o);
    EXPECT_EQ(p.wait(20s), 1);
    std::ifstream in(errPath);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(err, std::regex(c.start))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(c.fatal))) << err;
  }
}

// What -check-config refuses, start-up warns of, one line each, and runs: unknown keys, values
// that cannot work, a private key in the file, a missing file.
TEST_F(Binary, ConfigurationMistakesAreWarnedAtStart) {
  FakeExchange ex;
  std::string yaml = loopbackConfig(ex);
  yaml.replace(yaml.find("reconnect_base_ms: 50"), std::string("reconnect_base_ms: 50").size(), "reconnect_base_ms: 0");
  auto path = write("ok.yml", yaml + "metrics_adr: 127.0.0.1:1\nhub_ping_seconds: -1\nprivate_key_hex: " + kTestKey + "\n");
  Process p(aster::testing::asterBinary(), opts({"-config", path}));
  ASSERT_TRUE(p.waitFor("zentory: ", 10s)) << p.stderrText();  // running
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
  const auto& err = p.stderrText();
  for (const char* line : {"config: unknown key metrics_adr (did you mean metrics_addr?)\n",
                           "config: reconnect_base_ms 0 is out of range: at least 1\n",
                           "config: hub_ping_seconds -1 is out of range: 0 or more\n",
                           "config: private_key_hex is written in the file: give the key by reference (${VAR} or "
                           "${file:path}) or in ASTER_PRIVATE_KEY\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  // The base of 0 reconnects to the closed hub port at the 10 ms floor, not in a storm.
  EXPECT_EQ(err.find("reconnecting in 0ms"), std::string::npos) << err;

  // A missing file: one warning, then the defaults. They name the exchange's test network: a
  // proxy on a closed loopback port keeps the run from reaching it, and start-up fails there.
  auto o = opts({"-config", (dir_.path() / "absent.yml").string()});
  o.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
  o.env["NO_PROXY"] = std::nullopt;
  o.env["no_proxy"] = std::nullopt;
  Process missing(aster::testing::asterBinary(), o);
  EXPECT_EQ(missing.wait(20s), 1);
  const auto& missingErr = missing.stderrText();
  EXPECT_NE(missingErr.find("config: " + (dir_.path() / "absent.yml").string() +
                            " does not exist: the built-in defaults are used\n"),
            std::string::npos)
      << missingErr;
  EXPECT_NE(missingErr.find("aster: exchangeInfo: "), std::string::npos) << missingErr;
}

TEST_F(Binary, PositionModeFailureOnlyWarns) {
  FakeExchange ex;
  ex.failPositionMode();
  auto path = write("ok.yml", loopbackConfig(ex));
  Process p(aster::testing::asterBinary(), opts({"-config", path}));
  ASSERT_TRUE(p.waitFor("WARNING — set one-way position mode failed (may already be one-way): ", 10s)) << p.stderrText();
  ASSERT_TRUE(p.waitFor("zentory: ", 10s)) << p.stderrText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}
