// A standby that takes over: a second instance under the same name is refused by the hub until
// the first dies; when it wins the link it reconciles the open orders the first placed, before
// taking any command, and then reports their fills.
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

TEST(Standby, TakesOverTheRestingOrdersOfAKilledInstance) {
  StackOptions so = quietMarket();
  // Reconciliation goes through the hub's routes and each route's open orders.
  so.hub.routes = {
      R"({"route_id":"r1","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.04,"topics":{"order":"order.aster.r1"}})"};
  Stack stack(so);
  const std::string base = "order.aster.r1";
  TempConfig cfgA(stack.config());
  TempConfig cfgB(stack.config());  // the same name: aster-e2e

  auto a = startService(cfgA);
  ASSERT_TRUE(stack.serviceReady(*a)) << a->stderrText();

  // The first update on the route with this order id and status, from index `from` on.
  auto update = [&](const std::string& id, const std::string& status, size_t from) {
    return stack.waitForOrder(id, status, 15s, from);
  };
  auto place = [&](const std::string& id) {
    EXPECT_TRUE(stack.publishCommand(base, newOrder(id, "buy", 0.01, 49000)).ok());
    return update(id, "open", 0).has_value();
  };
  ASSERT_TRUE(place("s1")) << a->stderrText();

  // The standby starts, reconciles at start (it finds s1) and is refused while the first runs.
  auto b = startService(cfgB);
  ASSERT_TRUE(b->waitFor("zentory: REJECTED (409)", 20s)) << b->stderrText();
  // Placed after the standby's start-up: only a take-over can know it.
  ASSERT_TRUE(place("s2")) << a->stderrText();

  a->signal(SIGKILL);
  a->wait(10s);
  // Within the back-off (reconnect_max_ms 400) and the reconciliation.
  ASSERT_TRUE(b->waitFor("zentory: connected after ", 5s)) << b->stderrText();
  EXPECT_NE(b->stderrText().find(
                "refused dial(s): reconciling open orders before taking commands"),
            std::string::npos)
      << b->stderrText();
  ASSERT_TRUE(b->waitFor("zentory: take-over reconciliation done", 15s)) << b->stderrText();
  ASSERT_TRUE(stack.serviceSubscribed());

  // Both resting orders fill now: the standby reports each.
  const size_t from = stack.call([&] { return stack.hub().publishedCount(); });
  stack.call([&] { stack.exchange().trade("BTCUSDT", 49000, 0.02); });
  for (const std::string id : {"s1", "s2"}) {
    auto filled = update(id, "filled", from);
    ASSERT_TRUE(filled) << id << "\n" << b->stderrText();
    EXPECT_EQ(filled->Topic, base + ".filled");
    EXPECT_DOUBLE_EQ(json::decodeAs<OrderPayload>(filled->Payload.text)->FilledQty, 0.01) << id;
  }

  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(10s), 0);
}
