// A restart with the real binary: what the hub still holds open is reconciled with the exchange
// (an order filled while the service was down is reported filled; one still resting is tracked
// again without a word), and the fees already paid on the open position are rebuilt from the
// hub's order history.
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

struct Fee {
  std::string side;
  double size = 0, fee = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("side", &Fee::side), json::field("size", &Fee::size), json::field("fee", &Fee::fee)};
  }
};

}  // namespace

TEST(Restart, ReconcilesOpenOrdersAndSeedsTheFeeLedger) {
  StackOptions so = quietMarket();
  so.hub.routes = {
      R"({"route_id":"r1","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.04,"topics":{"order":"order.aster.r1"}})"};
  Stack stack(so);
  TempConfig cfg(stack.config());
  const std::string base = "order.aster.r1";

  auto publish = [&](const std::string& topic, const OrderPayload& p) { ASSERT_TRUE(stack.publishCommand(topic, p).ok()); };
  auto update = [&](const std::string& id, const std::string& status, size_t from) {
    return stack.waitForOrder(id, status, 20s, from);
  };

  // First run: two resting buys, and a position opened by a resting sell that fills.
  {
    auto svc = startService(cfg);
    ASSERT_TRUE(stack.serviceReady(*svc)) << svc->stderrText();
    publish(base, newOrder("k1", "buy", 0.01, 49000));
    publish(base, newOrder("k2", "buy", 0.01, 48000));
    publish(base, newOrder("k3", "sell", 0.02, 51000));
    publish(base, newOrder("k4", "buy", 0.01, 47000));
    for (const char* id : {"k1", "k2", "k3", "k4"}) ASSERT_TRUE(update(id, "open", 0)) << id << svc->stderrText();
    // k4 is repriced: it lives on as a new exchange order under a new client order id.
    size_t before = stack.call([&] { return stack.hub().publishedCount(); });
    OrderPayload rp = newOrder("k4", "buy", 0.01, 47000);
    rp.Meta["new_price"] = json::RawJSON("47500");
    publish(base + ".reprice", rp);
    ASSERT_TRUE(update("k4", "open", before)) << svc->stderrText();
    stack.call([&] { stack.exchange().trade("BTCUSDT", 51000, 0.02); });
    auto filled = update("k3", "filled", 0);
    ASSERT_TRUE(filled) << svc->stderrText();
    EXPECT_GT(json::decodeAs<OrderPayload>(filled->Payload.text)->Fee, 0);
    svc->signal(SIGTERM);
    ASSERT_EQ(svc->wait(10s), 0);
  }

  // The second run starts at once, most likely within the second in which the first one last
  // signed: its nonces are still ahead of the first run's (the exchange refuses a reused one).
  // While the service is down, k1 fills on the exchange.
  stack.call([&] { stack.exchange().trade("BTCUSDT", 49000, 0.01); });
  auto open = stack.call([&] { return stack.hub().openOrders(base); });
  EXPECT_EQ(open.size(), 3u);  // k1, k2 and k4: the hub has not heard of the fill

  // Second run.
  size_t from = stack.call([&] { return stack.hub().publishedCount(); });
  auto svc = startService(cfg);
  auto k1 = update("k1", "filled", from);
  ASSERT_TRUE(k1) << svc->stderrText();
  auto k1p = json::decodeAs<OrderPayload>(k1->Payload.text).value();
  EXPECT_EQ(k1p.Meta["source"].text, R"("reconcile")");
  EXPECT_DOUBLE_EQ(k1p.FilledQty, 0.01);

  // The position (short 0.01 after k1's fill) carries the fee rebuilt from history at once.
  auto pos = stack.waitForEnvelope(
      [](const Envelope& e) {
        if (e.Topic != "position.aster.r1.BTC-USDT") return false;
        auto p = json::decodeAs<Fee>(e.Payload.text);
        return p.ok() && p->side == "short" && p->fee > 0;
      },
      20s, from);
  EXPECT_TRUE(pos) << svc->stderrText();

  // k2 is tracked again without a word, so its fill is reported.
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  stack.call([&] { stack.exchange().trade("BTCUSDT", 48000, 0.01); });
  EXPECT_TRUE(update("k2", "filled", from)) << svc->stderrText();
  // So is the repriced k4, found through its replacement rather than reported cancelled.
  stack.call([&] { stack.exchange().trade("BTCUSDT", 47500, 0.01); });
  EXPECT_TRUE(update("k4", "filled", from)) << svc->stderrText();
  auto since = stack.call([&] { return stack.hub().published(); });
  for (size_t i = from; i < since.size(); ++i) {
    const auto& e = since[i].env;
    if (e.Source != "aster-e2e" || e.Type != "order") continue;
    auto p = json::decodeAs<OrderPayload>(e.Payload.text);
    EXPECT_FALSE(p.ok() && (p->OrderID == "k2" || p->OrderID == "k4") && p->Status != "filled") << e.Topic;
  }

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}
