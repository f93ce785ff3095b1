// The exchange's open orders that no hub order claims, found at start: against the local hub and
// the scripted exchange.
#include "core/ids.hpp"
#include "localhub/hub.hpp"
#include "orders/reconcile.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kTopic = "order.aster.r1";

RouteConfig route(std::string id, std::string orderTopic) {
  RouteConfig rc;
  rc.RouteID = std::move(id);
  rc.AccountID = kAccount;
  rc.Symbol = "BTC-USDT";
  rc.Venue = "aster";
  rc.Topics.Order = std::move(orderTopic);
  return rc;
}

// The series' value in a scrape; -1 when absent.
double seriesValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// The metrics registry, installed while it lives.
struct InstalledMetrics {
  metrics::Registry reg;
  InstalledMetrics() { metrics::install(&reg); }
  ~InstalledMetrics() { metrics::install(nullptr); }
};

struct Unclaimed : ::testing::Test {
  LogCapture logs;
};

// A scripted exchange with four open orders of the account: one a hub order's (its client order
// id in the hub's history), one the manager placed itself, one nobody's, and one of a symbol the
// service does not trade. Only the one nobody's is unclaimed; with cancel_unclaimed_orders it
// is cancelled.
TEST_F(Unclaimed, LoggedCountedAndCancelledWhenAsked) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel_unclaimed_orders: true" : "cancel_unclaimed_orders: false");
    logs.clear();
    InstalledMetrics m;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      localhub::LocalHub hub(ex);
      CO_ASSERT_TRUE(hub.listen(0).ok());
      h.cfg->ZentoryWSURL = hub.wsURL();
      h.cfg->CancelUnclaimedOrders = cancel;
      auto resting = [&](std::string cloid, std::string symbol) {
        FakeOrder o;
        o.id = h.fake->nextID++;
        o.cloid = std::move(cloid);
        o.symbol = std::move(symbol);
        o.side = "BUY";
        o.type = "LIMIT";
        o.qty = 1;
        o.price = 99;
        h.fake->orders[o.id] = o;
        return o.id;
      };
      const std::string C = newID();
      const int64_t claimed = resting(C, "BTCUSDT");
      const int64_t nobodys = resting("lost-1", "BTCUSDT");
      resting("other-1", "SOLUSDT");
      co_await h.handle(kTopic, Harness::placePayload("h2", 1, 98));  // placed by the manager
      const int64_t placed = h.orderIDOf("h2");
      CO_ASSERT_TRUE(placed != 0);
      drain(h.out);
      for (auto [topic, status, meta] :
           std::vector<std::tuple<std::string, std::string, std::string>>{
               {kTopic, "new", ""}, {kTopic + ".relaying", "relaying", R"(,"meta":{"action":"place","cloid":")" + C + R"("})"}}) {
        auto env = newEnvelope("aster", "order", topic,
                               R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","qty":1,)"
                               R"("price":99,"status":")" + status + "\"" + meta + "}");
        env.Durable = true;
        CO_ASSERT_TRUE(hub.publish(std::move(env)).ok());
      }
      logs.clear();

      co_await reconcileRoutes(h.root, h.om, {route("r1", kTopic)}, kReconcileRouteBound, UnclaimedCheck::on);

      std::vector<std::string> want = {
          "aster: reconcile order.aster.r1: 1 Zentory-open order(s) against 3 venue-open order(s)",
          "aster: reconcile order=h1 cloid=" + C + ": still NEW, re-registered",
          fmt::format(R"(aster: reconcile account_id="acct-1" BTCUSDT: unclaimed order order_id={} cloid=lost-1 )"
                      "status=NEW: no hub order claims it{}",
                      nobodys, cancel ? ", cancelling" : "")};
      if (cancel)
        want.push_back(fmt::format(
            R"(aster: reconcile account_id="acct-1" BTCUSDT: unclaimed order order_id={} cloid=lost-1: cancelled)", nobodys));
      EXPECT_EQ(logs.lines, want);
      EXPECT_EQ(seriesValue(m.reg.scrape(), R"(aster_unclaimed_orders_total{account="acct-1"})"), 1);
      std::vector<std::string> cancelled;
      for (const auto& call : h.fake->calls)
        if (call.op == "cancel") cancelled.push_back(std::to_string(call.ref.OrderID));
      EXPECT_EQ(cancelled, cancel ? std::vector<std::string>{std::to_string(nobodys)} : std::vector<std::string>{});
      EXPECT_EQ(h.fake->orders.at(nobodys).status, cancel ? "CANCELED" : "NEW");
      EXPECT_EQ(h.fake->orders.at(claimed).status, "NEW");
      EXPECT_EQ(h.fake->orders.at(placed).status, "NEW");
      EXPECT_TRUE(drain(h.out).empty());  // nothing for the hub: no hub order is involved
      EXPECT_EQ(h.om->tracker().size(), 2u);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

// When the hub's orders cannot all be read, what they claim is not known: nothing is called
// unclaimed, nothing cancelled; and without the check (a route learnt late) nothing is looked at.
TEST_F(Unclaimed, NothingWhenTheClaimsAreNotKnown) {
  struct Case {
    std::string name;
    bool hubFails;
    UnclaimedCheck check;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the hub's open orders cannot be read", true, UnclaimedCheck::on,
       {"aster: reconcile order.aster.r1: fetch open orders: orders/open order.aster.r1: status 500: injected failure",
        R"(aster: reconcile account_id="acct-1" BTCUSDT: not every open hub order could be read, unclaimed orders not looked for)"}},
      {"check off", false, UnclaimedCheck::off, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      localhub::LocalHub hub(ex);
      CO_ASSERT_TRUE(hub.listen(0).ok());
      h.cfg->ZentoryWSURL = hub.wsURL();
      h.cfg->CancelUnclaimedOrders = true;
      FakeOrder o;
      o.id = 7;
      o.cloid = "lost-1";
      o.symbol = "BTCUSDT";
      h.fake->orders[o.id] = o;
      if (c.hubFails) hub.httpFailStatus(500);
      co_await reconcileRoutes(h.root, h.om, {route("r1", kTopic)}, kReconcileRouteBound, c.check);
      EXPECT_EQ(logs.lines, c.lines);
      EXPECT_EQ(h.fake->count("cancel"), 0u);
      EXPECT_EQ(h.fake->orders.at(7).status, "NEW");
    });
  }
}

}  // namespace
}  // namespace aster
