// Positions and the account through the real binary: a fill on the simulated exchange becomes
// position envelopes on every route of the symbol and an account envelope, marked as the
// market moves, and flat again after closing.
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

// Decodes the position-payload fields that this test checks, by the JSON keys listed in
// jsonFields.
struct PositionView {
  std::string symbol, side;
  double size = 0, entry_price = 0, mark_price = 0, unrealized_pnl = 0, fee = 0, fee_percent = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &PositionView::symbol), json::field("side", &PositionView::side),
                      json::field("size", &PositionView::size), json::field("entry_price", &PositionView::entry_price),
                      json::field("mark_price", &PositionView::mark_price),
                      json::field("unrealized_pnl", &PositionView::unrealized_pnl), json::field("fee", &PositionView::fee),
                      json::field("fee_percent", &PositionView::fee_percent)};
  }
};

}  // namespace

TEST(Positions, OpenMarkAndCloseAcrossRoutes) {
  StackOptions so = quietMarket();
  so.exchange.markPeriod = 100ms;
  // Two routes on the same symbol differ only in taker fee. One fill should therefore produce a
  // position envelope on each route, each with its own fee_percent.
  so.hub.routes = {
      R"({"route_id":"r1","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.04,"topics":{"order":"order.aster.r1"}})",
      R"({"route_id":"r2","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.05,"topics":{"order":"order.aster.r2"}})",
  };
  Stack stack(so);
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(stack.serviceReady(*svc)) << svc->stderrText();

  auto publish = [&](const std::string& topic, const OrderPayload& p) { ASSERT_TRUE(stack.publishCommand(topic, p).ok()); };
  // Waits from index from for a position envelope on position.aster.<route>.BTC-USDT whose decoded
  // payload satisfies pred. Payloads that fail to decode are skipped rather than failing the test.
  auto position = [&](const std::string& route, std::function<bool(const PositionView&)> pred,
                      size_t from) -> std::optional<PositionView> {
    auto env = stack.waitForEnvelope(
        [&](const Envelope& e) {
          if (e.Topic != "position.aster." + route + ".BTC-USDT" || e.Type != "position") return false;
          auto p = json::decodeAs<PositionView>(e.Payload.text);
          return p.ok() && pred(p.value());
        },
        20s, from);
    if (!env) return std::nullopt;
    // The envelope that matched is decoded again, because waitForEnvelope returns the envelope and
    // not the decoded view.
    return json::decodeAs<PositionView>(env->Payload.text).value();
  };

  // Starting from the current published count ignores any position envelopes sent before this
  // order.
  size_t from = stack.call([&] { return stack.hub().publishedCount(); });
  // A price of 0 makes this a market order, so it fills without a trade being set up.
  publish("order.aster.r1.p1", newOrder("p1", "buy", 0.02, 0));
  // The 0.0199 bound allows for a size like 0.02 that is a little under after floating-point
  // arithmetic.
  auto isLong = [](const PositionView& p) { return p.side == "long" && p.size > 0.0199; };
  auto r1 = position("r1", isLong, from);
  ASSERT_TRUE(r1) << svc->stderrText();
  // Both routes are searched from the same index, so the order in which their envelopes went out
  // does not matter.
  auto r2 = position("r2", isLong, from);
  ASSERT_TRUE(r2) << svc->stderrText();
  EXPECT_DOUBLE_EQ(r1->size, 0.02);
  EXPECT_DOUBLE_EQ(r1->fee_percent, 0.04);
  EXPECT_DOUBLE_EQ(r2->fee_percent, 0.05);
  EXPECT_GT(r1->entry_price, 0);

  auto account = stack.waitForEnvelope(
      [](const Envelope& e) {
        return e.Topic == "account.aster.account-1" && e.Payload.text.find("\"positions\"") != std::string::npos;
      },
      20s, from);
  ASSERT_TRUE(account) << svc->stderrText();
  EXPECT_NE(account->Payload.text.find(R"("account_id":"account-1","venue":"aster")"), std::string::npos)
      << account->Payload.text;

  // The market moves up: the long position is marked higher with a profit.
  from = stack.call([&] { return stack.hub().publishedCount(); });
  // The predicate below asks for a mark above 50500 with positive unrealized PnL, which rules out
  // envelopes still marked at the old price.
  stack.call([&] { stack.exchange().setPrice("BTCUSDT", 51000); });
  auto marked = position("r1", [](const PositionView& p) { return p.mark_price > 50500 && p.unrealized_pnl > 0; }, from);
  ASSERT_TRUE(marked) << svc->stderrText();

  // Closing makes the position flat and its fee starts again from zero.
  from = stack.call([&] { return stack.hub().publishedCount(); });
  // Selling the same 0.02 at market closes the long position entirely.
  publish("order.aster.r1.p2", newOrder("p2", "sell", 0.02, 0));
  auto flat = position("r1", [](const PositionView& p) { return p.side == "flat"; }, from);
  ASSERT_TRUE(flat) << svc->stderrText();
  // A flat position must report a size of exactly 0, not just near zero.
  EXPECT_EQ(flat->size, 0);

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}
