// Market data through the real binary: the simulated exchange's depth and trade streams become
// snapshot, ticker and trade envelopes on the hub's market topic.
#include <gtest/gtest.h>

#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

TEST(MarketData, DepthAndTradesReachTheMarketTopic) {
  StackOptions so;
  so.exchange.depthPeriod = 20ms;
  so.exchange.randomTradeChance = 1.0;
  Stack stack(so);
  TempConfig cfg(stack.config("book_depth: 10\n"));
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();

  for (const char* type : {"snapshot", "ticker", "trade"}) {
    auto env = stack.waitForEnvelope([&](const Envelope& e) { return e.Topic == "market.aster.BTC-USDT" && e.Type == type; });
    ASSERT_TRUE(env) << type << "\n" << svc->stderrText();
    EXPECT_EQ(env->Source, "aster-e2e");
    EXPECT_FALSE(env->Durable);
  }
  // The depth stream asked for matches book_depth 10.
  auto subs = stack.call([&] { return stack.exchange().subscriptions(); });
  EXPECT_NE(std::find(subs.begin(), subs.end(), "btcusdt@depth10@100ms"), subs.end()) << ::testing::PrintToString(subs);

  // Losing the market stream is seen on the venue status, and the stream comes back.
  stack.call([&] { stack.exchange().dropMarketConnections(); });
  ASSERT_TRUE(svc->waitFor("— reconnecting in 50ms", 20s)) << svc->stderrText();
  size_t from = stack.call([&] { return stack.hub().publishedCount(); });
  auto again = stack.waitForEnvelope([&](const Envelope& e) { return e.Type == "snapshot"; }, 20s, from);
  EXPECT_TRUE(again) << svc->stderrText();

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}
