// Start-up reconciliation of a hub order whose reprice or resize a crash cut off after its
// relaying (which names the replacement's client order id) and before the replacement's "open":
// against the local hub and the scripted exchange.
#include "localhub/hub.hpp"
#include "orders/reconcile.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kTopic = "order.aster.r1";
const std::string kOrig = "C-orig";  // the placement's client order id
const std::string kRepl = "R-repl";  // the replacement's
constexpr int64_t kOld = 7;          // the exchange order being replaced
constexpr int64_t kNew = 8;          // its replacement, when it went out

RouteConfig route() {
  RouteConfig rc;
  rc.RouteID = "r1";
  rc.AccountID = kAccount;
  rc.Symbol = "BTC-USDT";
  rc.Venue = "aster";
  rc.Topics.Order = kTopic;
  return rc;
}

FakeOrder order(int64_t id, std::string cloid, double qty, double price, double executed, std::string status) {
  FakeOrder o;
  o.id = id;
  o.cloid = std::move(cloid);
  o.symbol = "BTCUSDT";
  o.side = "BUY";
  o.type = "LIMIT";
  o.qty = qty;
  o.price = price;
  o.executed = executed;
  o.notional = executed * price;
  o.status = std::move(status);
  return o;
}

TEST(ReconcileReplace, TheReplacementNamedByTheRelayingDecides) {
  struct Case {
    std::string name;
    std::string action;   // "reprice" or "resize"
    std::string command;  // the replace command's meta
    std::vector<FakeOrder> exchange;
    std::vector<std::string> logs;
    std::vector<std::string> published;  // what the hub hears
    int64_t trackedAs;                   // the exchange order the hub order is tracked under; 0: none
    // The update of the rest filling after start-up: with the meta of the newest envelope, as
    // for any re-registered order (C1: the replacement's client order id).
    std::string fillAfter;
  };
  const std::string head = "aster: reconcile order.aster.r1: 1 Zentory-open order(s) against ";
  const std::vector<Case> cases = {
      {"repriced, the replacement open",
       "reprice", R"({"new_price":101})",
       {order(kOld, kOrig, 2, 99, 0.5, "CANCELED"), order(kNew, kRepl, 1.5, 101, 0, "NEW")},
       {head + "1 venue-open order(s)", "aster: reconcile order=h1 cloid=R-repl: still NEW, re-registered"},
       {},
       kNew,
       R"(order.aster.r1.filled [filled] 2/2/0 @101 {"action":"reprice","cloid":"C1","venue_oid":7})"},
      {"resized up, the replacement open and partly filled",
       "resize", R"({"new_qty":3})",
       {order(kOld, kOrig, 2, 99, 0.5, "CANCELED"), order(kNew, kRepl, 2.5, 99, 1, "PARTIALLY_FILLED")},
       {head + "1 venue-open order(s)", "aster: reconcile order=h1 cloid=R-repl: still PARTIALLY_FILLED, re-registered"},
       {},
       kNew,
       R"(order.aster.r1.filled [filled] 3/3/0 @99 {"action":"resize","cloid":"C1","venue_oid":7})"},
      {"repriced, the replacement filled",
       "reprice", R"({"new_price":101})",
       {order(kOld, kOrig, 2, 99, 0, "CANCELED"), order(kNew, kRepl, 2, 101, 2, "FILLED")},
       {head + "0 venue-open order(s)", "aster: reconcile query order=h1 cloid=R-repl",
        "aster: reconcile order=h1 cloid=R-repl status=FILLED"},
       {R"(order.aster.r1.filled [filled] 2/2/0 @101 {"source":"reconcile"})"},
       0,
       ""},
      {"the replacement never placed, the old order cancelled",
       "reprice", R"({"new_price":101})",
       {order(kOld, kOrig, 2, 99, 0, "CANCELED")},
       {head + "0 venue-open order(s)", "aster: reconcile query order=h1 cloid=R-repl",
        "aster: reconcile order=h1 cloid=R-repl: replacement never placed", "aster: reconcile query order=h1 cloid=C-orig",
        "aster: reconcile order=h1 cloid=C-orig status=CANCELED"},
       {R"(order.aster.r1.cancelled [cancelled] 2/0/2 @99 {"source":"reconcile"})"},
       0,
       ""},
      {"the replacement never placed, the cancel leg neither",
       "reprice", R"({"new_price":101})",
       {order(kOld, kOrig, 2, 99, 0, "NEW")},
       {head + "1 venue-open order(s)", "aster: reconcile query order=h1 cloid=R-repl",
        "aster: reconcile order=h1 cloid=R-repl: replacement never placed",
        "aster: reconcile order=h1 cloid=C-orig: still NEW, re-registered"},
       {},
       kOld,
       R"(order.aster.r1.filled [filled] 2/2/0 @99 {"action":"reprice","cloid":"C1","venue_oid":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      localhub::LocalHub hub(ex);
      CO_ASSERT_TRUE(hub.listen(0).ok());
      h.cfg->ZentoryWSURL = hub.wsURL();
      h.cfg->CancelUnclaimedOrders = true;
      for (const auto& o : c.exchange) h.fake->orders[o.id] = o;

      // The hub's history: the command, the placement's relaying and "open", the replace command
      // and its relaying; then the process died.
      const std::string fields = R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy",)";
      for (auto [topic, payload] : std::vector<std::pair<std::string, std::string>>{
               {kTopic, fields + R"("qty":2,"price":99,"status":"new"})"},
               {kTopic + ".relaying",
                fields + R"("qty":2,"price":99,"status":"relaying","meta":{"action":"place","cloid":")" + kOrig + "\"}}"},
               {kTopic + ".open",
                fields + R"("orig_qty":2,"qty":2,"price":99,"status":"open","meta":{"cloid":")" + kOrig + "\"}}"},
               {kTopic + "." + c.action, R"({"order_id":"h1","symbol":"BTC-USDT","meta":)" + c.command + "}"},
               {kTopic + ".relaying", fields + R"("qty":2,"price":99,"status":"relaying","meta":{"action":")" +
                                          c.action + R"(","cloid":")" + kRepl + R"(","venue_oid":7}})"},
           }) {
        auto env = newEnvelope("aster", "order", topic, payload);
        env.Durable = true;
        CO_ASSERT_TRUE(hub.publish(std::move(env)).ok());
      }

      co_await reconcileRoutes(h.root, h.om, {route()}, kReconcileRouteBound, UnclaimedCheck::on);

      // Nothing is left unclaimed, nothing cancelled.
      EXPECT_EQ(logs.lines, c.logs);
      EXPECT_EQ(h.fake->count("cancel"), 0u);
      EnvelopeText render;
      EXPECT_EQ(render(drain(h.out)), c.published);
      const OrderTracker& t = h.om->tracker();
      EXPECT_EQ(t.checkInvariants(), "");
      EXPECT_EQ(t.orderIDOf("h1").value_or(0), c.trackedAs);
      if (c.trackedAs == 0) co_return;

      // The rest fills: the hub order ends with what all its exchange orders executed.
      const FakeOrder& o = h.fake->orders.at(c.trackedAs);
      co_await h.stream(h.fake->fill(c.trackedAs, o.qty - o.executed, o.price));
      EXPECT_EQ(render(drain(h.out)), std::vector<std::string>{c.fillAfter});
      EXPECT_TRUE(h.untracked());
    });
  }
}

}  // namespace
}  // namespace aster
