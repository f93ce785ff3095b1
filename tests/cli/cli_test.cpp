#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli.hpp"
#include "support/process.hpp"

using namespace aster;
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
      {{"-bogus"}, 2, ""},
      {{"-config"}, 2, ""},
  };
  for (auto& c : cases) {
    std::vector<const char*> argv{"aster"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto cl = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.exitCode, c.exit) << (c.args.empty() ? "" : c.args[0]);
    if (c.exit < 0) EXPECT_EQ(cl.configPath, c.path);
    if (c.exit >= 0) EXPECT_NE(cl.output.find("path to aster config YAML"), std::string::npos);
  }
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("aster-cli-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << body;
    return p.string();
  }
  Process::Options opts(std::vector<std::string> args) {
    Process::Options o;
    o.args = std::move(args);
    o.cwd = dir_.string();
    o.env = {{"ASTER_PRIVATE_KEY", std::nullopt}, {"ZENTORY_API_KEY", std::nullopt}, {"TZ", "UTC"}};
    return o;
  }
  std::filesystem::path dir_;
};

TEST_F(Binary, UsageAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string text;
  } cases[] = {
      {{"-h"}, 0, "path to aster config YAML"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (auto& c : cases) {
    Process p(aster::testing::asterBinary(), opts(c.args));
    EXPECT_EQ(p.wait(10s), c.exit) << c.args[0];
    EXPECT_NE(p.stderrText().find(c.text), std::string::npos) << p.stderrText();
  }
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

TEST_F(Binary, RunsUntilSignalThenStops) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto path = write("ok.yml", "venue: test-venue\nsymbols:\n  - {aster_symbol: ETHUSDT, symbol: ETH-USDT}\n");
    Process p(aster::testing::asterBinary(), opts({"-config=" + path}));
    ASSERT_TRUE(p.waitFor("aster: venue=test-venue accounts=1 symbols=1 chain_id=714", 10s)) << p.stderrText();
    EXPECT_FALSE(p.wait(100ms).has_value());  // keeps running
    p.signal(sig);
    EXPECT_EQ(p.wait(10s), 0);
    const auto& err = p.stderrText();
    EXPECT_NE(err.find("aster: stopped"), std::string::npos) << err;
    // Lines begin with the local date and time.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} aster: venue=)"))) << err;
  }
}

TEST_F(Binary, MissingConfigFileMeansDefaults) {
  Process p(aster::testing::asterBinary(), opts({"-config", (dir_ / "absent.yml").string()}));
  ASSERT_TRUE(p.waitFor("aster: venue=aster accounts=1 symbols=1 chain_id=714", 10s)) << p.stderrText();
  EXPECT_FALSE(p.wait(100ms).has_value());  // keeps running (and has bound its signals by now)
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}
