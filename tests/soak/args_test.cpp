// The soak's command line and the service's tracked-orders log line.
#include <gtest/gtest.h>

#include <map>

#include "soak/soak.hpp"

namespace aster::soak {
namespace {

using namespace std::chrono_literals;

TEST(SoakArgs, ReadsEveryFlagAndRefusesBadOnes) {
  auto defaults = parseSoakArgs({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->duration, 60s);
  EXPECT_EQ(sim::formatFaults(defaults->faults), kDefaultFaults);
  EXPECT_EQ(defaults->seed, 7u);
  EXPECT_FALSE(defaults->inflight.has_value());
  EXPECT_EQ(defaults->accounts, 1);

  auto all = parseSoakArgs({"30m", "--faults", "none", "-seed=11", "--inflight=4", "-accounts", "2", "-rate", "2.5",
                            "-quiet", "45s", "-warmup", "1m", "-aster", "/x/aster", "-dir", "/tmp/d"});
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(all->duration, 30min);
  EXPECT_FALSE(all->faults.any());
  EXPECT_EQ(all->seed, 11u);
  EXPECT_EQ(all->inflight, 4);
  EXPECT_EQ(all->accounts, 2);
  EXPECT_DOUBLE_EQ(all->rate, 2.5);
  EXPECT_EQ(all->quietBound, 45s);
  EXPECT_EQ(all->warmup, 1min);
  EXPECT_EQ(all->asterPath, "/x/aster");
  EXPECT_EQ(all->runDir, "/tmp/d");

  auto faults = parseSoakArgs({"-duration", "90s", "-faults", "fill.partial=1"});
  ASSERT_TRUE(faults.ok());
  EXPECT_EQ(faults->duration, 90s);
  EXPECT_EQ(faults->faults.fillPartial, 1);
  EXPECT_EQ(faults->faults.restTimeout, 0);

  struct Bad {
    std::vector<std::string> args;
    const char* errorPart;
  };
  const std::vector<Bad> bad = {
      {{"-faults", "rest.bogus=1"}, "unknown key"},
      {{"-inflight", "0"}, "inflight"},
      {{"-rate", "fast"}, "rate"},
      {{"-accounts", "10"}, "accounts"},
      {{"-duration", "60"}, "duration"},
      {{"60s", "30s"}, "unexpected argument"},
      {{"-warmup", "2m"}, "warmup"},
      {{"-seed"}, "needs a value"},
      {{"-bogus", "1"}, "unknown flag -bogus"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args[0]);
    auto r = parseSoakArgs(b.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_NE(r.error().text.find(b.errorPart), std::string::npos) << r.error().text;
  }
  auto help = parseSoakArgs({"-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_NE(help.error().text.find("usage: aster-soak"), std::string::npos);
}

// Chaos defaults to two accounts, one command at a time on the first and eight on the second,
// at 20 commands a second; what is given stays.
TEST(SoakArgs, ChaosDefaultsAndOverrides) {
  auto plain = parseSoakArgs({});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->chaos);
  EXPECT_TRUE(plain->accountInflight.empty());
  EXPECT_DOUBLE_EQ(plain->rate, 4);

  auto chaos = parseSoakArgs({"60s", "-chaos"});
  ASSERT_TRUE(chaos.ok()) << chaos.error().text;
  EXPECT_TRUE(chaos->chaos);
  EXPECT_EQ(chaos->accounts, 2);
  EXPECT_DOUBLE_EQ(chaos->rate, 20);
  EXPECT_EQ(chaos->accountInflight, (std::vector<int64_t>{1, 8}));
  EXPECT_EQ(chaos->chaosEvery, 6s);

  auto told = parseSoakArgs({"--chaos", "-accounts", "3", "-rate", "30", "-chaos-every=10s"});
  ASSERT_TRUE(told.ok()) << told.error().text;
  EXPECT_EQ(told->accounts, 3);
  EXPECT_DOUBLE_EQ(told->rate, 30);
  EXPECT_EQ(told->accountInflight, (std::vector<int64_t>{1, 8, 1}));
  EXPECT_EQ(told->chaosEvery, 10s);

  auto one = parseSoakArgs({"-chaos", "-inflight", "4"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->inflight, 4);
  EXPECT_TRUE(one->accountInflight.empty());

  for (auto bad : {std::vector<std::string>{"-chaos-every", "500ms"}, {"-chaos-every", "x"}}) {
    auto r = parseSoakArgs(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("chaos-every"), std::string::npos) << r.error().text;
  }
}

// The schedule is the seed's: the same seed gives the same events; each round of six holds every
// kind; none falls in the first or last 5% of the run; events are at least half the mean apart.
TEST(SoakArgs, ChaosSchedule) {
  const auto a = chaosSchedule(11, 60s, 6s);
  const auto b = chaosSchedule(11, 60s, 6s);
  const auto c = chaosSchedule(12, 60s, 6s);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), 6u);
  bool differs = a.size() != c.size();
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].at, b[i].at);
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_GE(a[i].at, 3s);
    EXPECT_LT(a[i].at, 57s);
    if (i > 0) EXPECT_GE(a[i].at - a[i - 1].at, 3s);
    if (a[i].kind == ChaosKind::stall) {
      EXPECT_GE(a[i].stall, 2s);
      EXPECT_LE(a[i].stall, 5s);
    } else {
      EXPECT_EQ(a[i].stall, 0s);
    }
    if (!differs && (a[i].at != c[i].at || a[i].kind != c[i].kind)) differs = true;
  }
  EXPECT_TRUE(differs);
  std::map<ChaosKind, int> first6;
  for (size_t i = 0; i < 6; ++i) ++first6[a[i].kind];
  EXPECT_EQ(first6, (std::map<ChaosKind, int>{{ChaosKind::kill, 2}, {ChaosKind::stop, 1}, {ChaosKind::cut, 2},
                                              {ChaosKind::stall, 1}}));
  EXPECT_STREQ(chaosName(ChaosKind::stall), "stall");
}

TEST(SoakArgs, TrackedOrdersLine) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"2024/05/01 10:00:00 aster: account_id=\"\" tracked_orders=3", std::make_pair(std::string(), int64_t{3})},
      {"aster: account_id=\"a1\" tracked_orders=12\r", std::make_pair(std::string("a1"), int64_t{12})},
      {"aster: account_id=\"a\\\"b\\\\\" tracked_orders=0", std::make_pair(std::string("a\"b\\"), int64_t{0})},
      {"aster: account_id=\"\\x01\" tracked_orders=5", std::make_pair(std::string("\x01"), int64_t{5})},
      {"aster: account_id=\"a1\" tracked_orders=", std::nullopt},
      {"aster: account_id=\"a1\" tracked_orders=-1", std::nullopt},
      {"aster: account_id=\"a1\" tracked_orders=3x", std::nullopt},
      {"aster: account_id=\"a1 tracked_orders=3", std::nullopt},
      {"aster: placed order=h1 aster_order_id=7 status=NEW", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseTrackedLine(c.line), c.want);
  }
}

TEST(SoakArgs, ReplacedLine) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"2024/05/01 10:00:00 aster: reprice order=soak7-172 order_id=1000239\u21921000260 price=3000.12 qty=0.092",
       std::make_pair(std::string("soak7-172"), int64_t{1000260})},
      {"aster: resize order=h1 order_id=5\u21927 price=97 qty=5", std::make_pair(std::string("h1"), int64_t{7})},
      {"aster: resize order=h1 order_id=5\u21920 price=97 qty=5", std::nullopt},  // still unknown
      {"aster: reprice cancel leg for order h1 (order_id=5): boom", std::nullopt},
      {"aster: reprice order=h1 order_id=5\u21927x price=1", std::nullopt},
      {"aster: reprice order= order_id=5\u21927 price=1", std::nullopt},
      {"aster: placed order=h1 aster_order_id=7 status=NEW", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseReplacedLine(c.line), c.want);
  }
}

}  // namespace
}  // namespace aster::soak
