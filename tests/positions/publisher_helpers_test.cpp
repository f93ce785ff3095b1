// The position publisher's pure helpers as tables: mark selection, refreshing marks, the
// switches between the real mark and its proxy, routing open positions and the durable rule.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchangesim/sim.hpp"
#include "positions/publisher.hpp"

namespace aster {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Cases run in preference order. A real sample up to 5 s old (inclusive) wins. Once stale, the
// book mid comes first, then the last trade, then the stale sample itself. With no sample at all,
// the mid and then the last trade are used, else nothing is found.
TEST(MarkSelection, FreshnessAndFallbacks) {
  // Starting 1000 h past the clock's zero leaves room to subtract ages up to an hour.
  const Clock::time_point now = Clock::time_point{} + 1000h;
  LivePriceState both, lastOnly, none;
  both.setMid(120, now - 1h);  // the age of book prices plays no part
  both.setLast(130, now - 1h);
  lastOnly.setLast(130, now);
  struct Case {
    const char* name;
    Clock::duration age;  // of the real sample
    bool hasSample;
    const LivePriceState* live;
    bool found;
    double want;
  };
  const std::vector<Case> cases = {
      {"fresh sample", 1s, true, &both, true, 110},
      {"exactly 5s is fresh", 5s, true, &both, true, 110},
      {"just past 5s takes the mid", 5s + 1ms, true, &both, true, 120},
      {"stale, no mid: last trade", 5s + 1ms, true, &lastOnly, true, 130},
      {"stale, no book prices: stale sample", 5s + 1ns, true, &none, true, 110},
      {"stale, absent live state: stale sample", 1h, true, nullptr, true, 110},
      {"no sample: mid", 0s, false, &both, true, 120},
      {"no sample: last", 0s, false, &lastOnly, true, 130},
      {"nothing", 0s, false, &none, false, 0},
      {"nothing, absent state", 0s, false, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    // The sample's price is 110 in every case. When hasSample is false, an empty MarkSample is
    // passed instead.
    MarkSample s{110, now - c.age};
    // Both the freshness limit and the time are passed in explicitly, so the ages in the table
    // decide every outcome.
    auto m = resolveLiveMark(c.hasSample ? s : MarkSample{}, c.hasSample, c.live, now, markPriceFreshness);
    EXPECT_EQ(m.found, c.found) << c.name;
    EXPECT_EQ(m.price, c.want) << c.name;
  }
}

PositionPayload entry(std::string sym, std::string side, double size, double entryPrice, double mark, double upnl) {
  PositionPayload p;
  p.Symbol = std::move(sym);
  p.Side = std::move(side);
  p.Size = size;
  p.EntryPrice = entryPrice;
  p.MarkPrice = mark;
  p.UnrealizedPnL = upnl;
  return p;
}

// BTC's 2 s old sample is fresh, so mark 105 gives 2*(105-100) = 10. ETH has no sample, so its
// live mid 90 gives short 2*(100-90) = 20. SOL is flat and stays unchanged despite a fresh sample.
// XRP has neither a sample nor live state and is also unchanged.
TEST(MarkSelection, RefreshMarkPricesTouchesOnlyOpenEntriesWithAMark) {
  const Clock::time_point now = Clock::time_point{} + 1000h;
  PositionState state;
  state.emplace("BTC-USDT", entry("BTC-USDT", "long", 2, 100, 101, 2));
  state.emplace("ETH-USDT", entry("ETH-USDT", "short", 2, 100, 101, -2));
  state.emplace("SOL-USDT", entry("SOL-USDT", "flat", 0, 0, 50, 0));
  state.emplace("XRP-USDT", entry("XRP-USDT", "long", 1, 1, 1.5, 0.5));
  RealMarkMap marks = {{"BTC-USDT", {105, now - 2s}}, {"SOL-USDT", {60, now}}};
  auto eth = std::make_shared<LivePriceState>();
  eth->setMid(90, now);
  LivePriceMap live = {{"ETH-USDT", eth}};
  refreshMarkPrices(state, marks, live, now, markPriceFreshness);
  EXPECT_EQ(state["BTC-USDT"].MarkPrice, 105);
  EXPECT_EQ(state["BTC-USDT"].UnrealizedPnL, 10);
  EXPECT_EQ(state["ETH-USDT"].MarkPrice, 90);
  EXPECT_EQ(state["ETH-USDT"].UnrealizedPnL, 20);
  EXPECT_EQ(state["SOL-USDT"], entry("SOL-USDT", "flat", 0, 0, 50, 0));
  EXPECT_EQ(state["XRP-USDT"], entry("XRP-USDT", "long", 1, 1, 1.5, 0.5));
  // Only real samples count as mark samples. ETH's live mid does not.
  EXPECT_TRUE(hasMarkSample(marks, "SOL-USDT"));
  EXPECT_FALSE(hasMarkSample(marks, "ETH-USDT"));
}

// A change is {symbol, bool}: false means moving onto the proxy, true means resuming the real
// mark. One is emitted only when the freshness disagrees with the recorded state, and a missing
// record counts as false. Flat entries are skipped, and results are in symbol order.
TEST(MarkSelection, MarkSourceChangesOfOpenPositions) {
  const Clock::time_point now = Clock::time_point{} + 1000h;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> positions;  // symbol, side
    RealMarkMap marks;
    ProxyMarkMap usingProxy;
    std::vector<MarkSourceChange> want;
  };
  const std::vector<Case> cases = {
      {"no positions", {}, {}, {}, {}},
      {"open, fresh sample, never on a proxy: no change", {{"BTC-USDT", "long"}}, {{"BTC-USDT", {100, now - 1s}}}, {}, {}},
      {"open, no sample: onto the proxy", {{"BTC-USDT", "long"}}, {}, {}, {{"BTC-USDT", false}}},
      {"open, sample just past 5s: onto the proxy", {{"BTC-USDT", "short"}}, {{"BTC-USDT", {100, now - 5s - 1ms}}}, {},
       {{"BTC-USDT", false}}},
      {"open, sample exactly 5s old is real", {{"BTC-USDT", "short"}}, {{"BTC-USDT", {100, now - 5s}}}, {}, {}},
      {"already on the proxy, still stale: no change", {{"BTC-USDT", "long"}}, {}, {{"BTC-USDT", true}}, {}},
      {"on the proxy, fresh sample again: resumed", {{"BTC-USDT", "long"}}, {{"BTC-USDT", {100, now}}},
       {{"BTC-USDT", true}}, {{"BTC-USDT", true}}},
      {"recorded as real: same as never recorded", {{"BTC-USDT", "long"}}, {}, {{"BTC-USDT", false}},
       {{"BTC-USDT", false}}},
      {"flat positions are left out", {{"BTC-USDT", "flat"}}, {}, {{"BTC-USDT", true}}, {}},
      {"several, in symbol order",
       {{"SOL-USDT", "long"}, {"BTC-USDT", "long"}, {"ETH-USDT", "short"}},
       {{"ETH-USDT", {100, now}}, {"SOL-USDT", {100, now}}},
       {{"SOL-USDT", true}},
       {{"BTC-USDT", false}, {"SOL-USDT", true}}},
  };
  for (const auto& c : cases) {
    PositionState state;
    // Open entries get size 1 and flat ones 0. Entry and mark are 100.
    for (const auto& [sym, side] : c.positions) state.emplace(sym, entry(sym, side, side == "flat" ? 0 : 1, 100, 100, 0));
    EXPECT_EQ(markSourceChanges(state, c.marks, c.usingProxy, now, markPriceFreshness), c.want) << c.name;
  }
}

TEST(PublisherHelpers, RoutesOpenPositionsAndDurableRule) {
  RouteConfig a, b, c;
  a.RouteID = "a", a.Symbol = "ETH-USDT";
  b.RouteID = "b", b.Symbol = "BTC-USDT";
  c.RouteID = "c", c.Symbol = "BTC-USDT";
  std::vector<RouteConfig> routes{a, b, c};
  // Returns the first match in vector order, so "b" wins over "c". Matching is exact: the
  // lowercase symbol finds nothing.
  ASSERT_NE(firstRouteForSymbol(routes, "BTC-USDT"), nullptr);
  EXPECT_EQ(firstRouteForSymbol(routes, "BTC-USDT")->RouteID, "b");
  EXPECT_EQ(firstRouteForSymbol(routes, "btc-usdt"), nullptr);
  EXPECT_EQ(firstRouteForSymbol({}, "BTC-USDT"), nullptr);

  PositionState state;
  EXPECT_FALSE(hasOpenPosition(state));
  state.emplace("A", entry("A", "flat", 0, 0, 0, 0));
  EXPECT_FALSE(hasOpenPosition(state));
  state.emplace("B", entry("B", "short", 1, 0, 0, 0));
  EXPECT_TRUE(hasOpenPosition(state));

  // With now only 10 s past the clock's zero, the 899 s and 900 s rows put the last write before
  // zero. Their results show such a time counts by its age, not as no write.
  const Clock::time_point now = Clock::time_point{} + 10s;  // a machine that booted 10 s ago
  struct Case {
    bool open;
    std::optional<Clock::time_point> last;
    bool due;
  };
  // Rules: with no position open, a write is due with no previous write or at 900 s since the
  // last, and not at 899 s. With a position open, a write is always due.
  for (auto c : std::vector<Case>{{false, std::nullopt, true},
                                  {false, now - 899s, false},
                                  {false, now - 900s, true},
                                  {true, now, true},
                                  {true, std::nullopt, true}}) {
    // Prints the age in clock ticks, or -1 when there was no previous write.
    EXPECT_EQ(durableWriteDue(c.open, now, c.last), c.due) << c.open << " " << (c.last ? (now - *c.last).count() : -1);
  }
}

}  // namespace
}  // namespace aster
