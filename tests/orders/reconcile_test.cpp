// Start-up reconciliation against the local hub (order histories published as the service
// would have published them before a restart) and the simulated exchange with the real REST
// client.
#include <boost/asio/detached.hpp>

#include "core/ids.hpp"
#include "hub/hubhttp.hpp"
#include "localhub/hub.hpp"
#include "net/server.hpp"
#include "orders/reconcile.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kTopic = "order.aster.r1";

// Captured log lines, with a hook run on each line as it is logged (to change the world at an
// exact step of the reconciliation, without guessing times).
class LogTap {
 public:
  LogTap() {
    log::setSink([this](std::string_view m) {
      lines.emplace_back(m);
      if (hook) hook(m);
    });
  }
  ~LogTap() { log::setSink(nullptr); }
  std::vector<std::string> lines;
  std::function<void(std::string_view)> hook;
};

RouteConfig route(std::string id, std::string symbol, std::string orderTopic) {
  RouteConfig rc;
  rc.RouteID = std::move(id);
  rc.AccountID = kAccount;
  rc.Symbol = std::move(symbol);
  rc.Venue = "aster";
  rc.Topics.Order = std::move(orderTopic);
  return rc;
}

std::string orderJSON(const std::string& hubID, const std::string& side, double qty, double price,
                      const std::string& status, const std::string& extra = "") {
  return fmt::format(R"({{"order_id":"{}","account_id":"acct-1","symbol":"BTC-USDT","side":"{}","qty":{},)"
                     R"("price":{},"status":"{}"{}}})",
                     hubID, side, formatJSONNumber(qty), formatJSONNumber(price), status, extra);
}

// A manager on the simulated exchange and a local hub it reaches through its configuration.
struct World {
  explicit World(Executor ex) : h(ex), hub(ex) {
    auto port = hub.listen(0);
    EXPECT_TRUE(port.ok());
    h.cfg->ZentoryWSURL = hub.wsURL();
  }

  void publish(const std::string& topic, std::string payload) {
    auto env = newEnvelope("aster", "order", topic, std::move(payload));
    env.Durable = true;
    auto st = hub.publish(std::move(env));
    EXPECT_TRUE(st.ok()) << topic;
  }

  // The hub history of an order placed before the restart: the strategy's command, the
  // service's relaying (first to carry the client order id) and its "open" update.
  void placedBefore(const std::string& hubID, const std::string& cloid, const std::string& side, double qty,
                    double price, const std::string& topic = kTopic) {
    publish(topic, orderJSON(hubID, side, qty, price, "new"));
    publish(topic + ".relaying", orderJSON(hubID, side, qty, price, "relaying",
                                           fmt::format(R"(,"orig_qty":{},"meta":{{"action":"place","cloid":"{}"}})",
                                                       formatJSONNumber(qty), cloid)));
    publish(topic + ".open", orderJSON(hubID, side, qty, price, "open",
                                       fmt::format(R"(,"orig_qty":{},"meta":{{"cloid":"{}"}})",
                                                   formatJSONNumber(qty), cloid)));
  }

  // An order resting on the exchange under a client order id; its exchange id.
  asio::awaitable<int64_t> onExchange(const std::string& cloid, const std::string& side, const std::string& qty,
                                      const std::string& price) {
    auto r = co_await h.client->placeOrder(h.root, "BTCUSDT", side, "LIMIT", qty, price, "GTC", cloid, false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    co_return r.ok() ? r.value().OrderID : 0;
  }

  asio::awaitable<void> reconcile(const RouteConfig& rc) {
    co_await reconcileOpenOrders(h.root.withTimeout(kReconcileRouteBound), h.om, rc);
  }

  // Hands what the reconciliation published to the hub, as the hub connection would.
  void deliver(const std::vector<Envelope>& envs) {
    for (const auto& e : envs) EXPECT_TRUE(hub.publish(e).ok());
  }

  size_t orderQueries() const { return h.requests("GET", "/fapi/v3/order"); }

  Harness h;
  localhub::LocalHub hub;
};

class Reconcile : public ::testing::Test {
 protected:
  LogTap logs;
};

// An order still open on the exchange is tracked again without a word to the hub, and a later
// fill reported on the user-data stream reaches the hub on the route's order topic.
TEST_F(Reconcile, StillOpenIsReRegisteredAndLaterFillsAreTracked) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    const std::string C = newID();
    w.placedBefore("h1", C, "buy", 1, 99);
    const int64_t E = co_await w.onExchange(C, "BUY", "1.000", "99.00");
    // Another open order of the symbol, not the hub's: counted, never matched.
    co_await w.onExchange(newID(), "BUY", "1.000", "98.00");
    CO_ASSERT_TRUE(E != 0);
    const size_t before = w.h.exch->requestCount();

    co_await w.reconcile(route("r1", "BTC-USDT", kTopic));

    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: reconcile order.aster.r1: 1 Zentory-open order(s) against 2 venue-open order(s)",
                  "aster: reconcile order=h1 cloid=" + C + ": still NEW, re-registered"}));
    EXPECT_TRUE(drain(w.h.out).empty());
    EXPECT_EQ(w.h.exch->requestCount() - before, 1u);  // the open-order list only
    EXPECT_EQ(w.orderQueries(), 0u);
    const OrderTracker& t = w.h.om->tracker();
    CO_ASSERT_TRUE(t.size() == 1 && t.checkInvariants().empty());
    EXPECT_EQ(t.orderIDOf("h1"), E);
    auto rec = t.byOrderID(E);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_EQ(t.byCloid(C), rec);
    EXPECT_EQ(rec->baseTopic, kTopic);
    EXPECT_EQ(rec->cloid, C);
    EXPECT_FALSE(rec->isMarket);
    EXPECT_EQ(rec->orig.Status, "new");
    EXPECT_EQ(rec->orig.Qty, 1);

    // The fills come on the real user-data stream.
    auto orderQ = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
    auto acctQ = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
    auto stream = newUserDataConn(*w.h.cfg, kAccount, w.h.client, orderQ, acctQ, nullptr);
    auto runCtx = w.h.root.withCancel();
    int ended = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await stream->run(runCtx);
          ++ended;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await w.h.om->runUserDataListener(runCtx, orderQ);
          ++ended;
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await waitUntil(w.h.root, [&] { return w.h.exch->userConnections() == 1; }));

    w.h.exch->trade("BTCUSDT", 99, 0.4);
    auto partial = co_await w.h.take(1);
    CO_ASSERT_TRUE(partial.size() == 1);
    EXPECT_EQ(partial[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(statusOf(partial[0]), "partial");
    EXPECT_EQ(payloadOf(partial[0]).LeavesQty, 0.6);

    w.h.exch->trade("BTCUSDT", 99, 0.6);
    auto filled = co_await w.h.take(1);
    CO_ASSERT_TRUE(filled.size() == 1);
    auto fp = payloadOf(filled[0]);
    EXPECT_EQ(filled[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(fp.Status, "filled");
    EXPECT_EQ(fp.OrderID, "h1");
    EXPECT_EQ(fp.Qty, 1);
    EXPECT_EQ(fp.Price, 99);
    EXPECT_GT(fp.Fee, 0);
    EXPECT_EQ(metaOf(filled[0]), R"({"cloid":")" + C + R"("})");  // the recorded payload's meta
    EXPECT_TRUE(w.h.untracked());

    // The hub closes the order once it gets the update.
    w.deliver(partial);
    w.deliver(filled);
    EXPECT_TRUE(w.hub.openOrders(kTopic).empty());
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(w.h.root, [&] { return ended == 2; }, 5s));
  });
}

// The hub names three open orders, the exchange lists none of them: each is queried by its
// client order id and resolved — filled meanwhile, cancelled meanwhile after a partial fill,
// and open after all (re-registered silently).
TEST_F(Reconcile, OrdersMissingFromTheOpenListAreQueriedAndResolved) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    const std::string C1 = newID(), C2 = newID(), C3 = newID();
    const int64_t E1 = co_await w.onExchange(C1, "SELL", "1.000", "101.00");
    const int64_t E2 = co_await w.onExchange(C2, "BUY", "1.000", "99.00");
    const int64_t E3 = co_await w.onExchange(C3, "BUY", "1.000", "98.00");
    CO_ASSERT_TRUE(E1 && E2 && E3);
    w.placedBefore("h1", C1, "sell", 1, 101);
    w.placedBefore("h2", C2, "buy", 1, 99);
    w.placedBefore("h3", C3, "buy", 1, 98);

    // While the service was down: h1 filled at 101; h2 filled 0.4 (the hub heard of it) and
    // was then cancelled.
    w.h.exch->trade("BTCUSDT", 101, 1);
    w.h.exch->trade("BTCUSDT", 99, 0.4);
    w.publish(kTopic + ".filled", orderJSON("h2", "buy", 0.4, 99, "partial",
                                            R"(,"orig_qty":1,"filled_qty":0.4,"leaves_qty":0.6,"meta":{"cloid":")" +
                                                C2 + R"("}})"));
    auto cancelled = co_await w.h.client->cancelOrder(w.h.root, OrderRef{"BTCUSDT", E2, ""});
    CO_ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(w.hub.openOrders(kTopic), (std::vector<std::string>{"h1", "h2", "h3"}));
    // The exchange's open-order list is empty.
    w.h.exch->overrideRoute("GET", "/fapi/v3/openOrders", 200, "[]");

    co_await w.reconcile(route("r1", "BTC-USDT", kTopic));

    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: reconcile order.aster.r1: 3 Zentory-open order(s) against 0 venue-open order(s)",
                  "aster: reconcile query order=h1 cloid=" + C1, "aster: reconcile order=h1 cloid=" + C1 + " status=FILLED",
                  "aster: reconcile query order=h2 cloid=" + C2,
                  "aster: reconcile order=h2 cloid=" + C2 + " status=CANCELED",
                  "aster: reconcile query order=h3 cloid=" + C3, "aster: reconcile order=h3 cloid=" + C3 + " status=NEW"}));
    // Three queries, each by client order id.
    std::vector<std::string> queried;
    for (const auto& r : w.h.exch->requests())
      if (r.method == "GET" && r.path == "/fapi/v3/order") {
        EXPECT_FALSE(r.hasParam("orderId"));
        EXPECT_EQ(r.param("symbol"), "BTCUSDT");
        queried.push_back(r.param("origClientOrderId"));
      }
    EXPECT_EQ(queried, (std::vector<std::string>{C1, C2, C3}));

    auto out = drain(w.h.out);
    CO_ASSERT_TRUE(out.size() == 2);
    EXPECT_EQ(out[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(out[0].Type, "order");
    EXPECT_TRUE(out[0].Durable);
    EXPECT_EQ(out[0].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"sell","orig_qty":1,"qty":1,)"
              R"("filled_qty":1,"price":101,"status":"filled","meta":{"source":"reconcile"}})");
    // Cancelled after 0.4 of 1: the hub's latest state was a "partial" update, whose qty is the
    // filled amount; the order's quantity is still 1.
    EXPECT_EQ(out[1].Topic, "order.aster.r1.cancelled");
    EXPECT_EQ(out[1].Payload.text,
              R"({"order_id":"h2","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":0.6,)"
              R"("filled_qty":0.4,"leaves_qty":0.6,"price":99,"status":"cancelled","meta":{"source":"reconcile"}})");

    // Only h3 is tracked, under the exchange's ids.
    EXPECT_EQ(boundOrders(w.h.om->tracker()), (std::unordered_map<std::string, int64_t>{{"h3", E3}}));
    CO_ASSERT_TRUE(w.h.om->tracker().size() == 1 && w.h.om->tracker().checkInvariants().empty());
    CO_ASSERT_TRUE(w.h.om->tracker().byOrderID(E3) != nullptr);
    EXPECT_EQ(w.h.om->tracker().byOrderID(E3), w.h.om->tracker().byCloid(C3));
    EXPECT_EQ(w.h.om->tracker().byOrderID(E3)->baseTopic, kTopic);

    w.deliver(out);
    EXPECT_EQ(w.hub.openOrders(kTopic), (std::vector<std::string>{"h3"}));
  });
}

// What the reconciliation cannot correlate or query is logged and skipped; nothing is published
// and the orders stay open on the hub.
TEST_F(Reconcile, UncorrelatableOrdersAreSkipped) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    const std::string C = newID();
    // h1: only the strategy's command, no client order id anywhere.
    w.publish(kTopic, orderJSON("h1", "buy", 1, 99, "new"));
    // h2: a client order id the exchange has never seen.
    w.placedBefore("h2", C, "buy", 1, 99);
    // h3: the oldest envelope carries an empty cloid, the next one the real one (open there).
    const std::string C3 = newID();
    w.publish(kTopic, orderJSON("h3", "buy", 2, 97, "new", R"(,"meta":{"cloid":""})"));
    w.publish(kTopic + ".open", orderJSON("h3", "buy", 2, 97, "open", R"(,"meta":{"cloid":")" + C3 + R"("})"));
    const int64_t E3 = co_await w.onExchange(C3, "BUY", "2.000", "97.00");

    co_await w.reconcile(route("r1", "BTC-USDT", kTopic));

    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: reconcile order.aster.r1: 3 Zentory-open order(s) against 1 venue-open order(s)",
                  "aster: reconcile order=h1: no client order id on record — cannot correlate to a venue order, "
                  "skipping",
                  "aster: reconcile query order=h2 cloid=" + C,
                  "aster: reconcile order=h2 cloid=" + C +
                      ": query status: aster: GET /fapi/v3/order: 400 Order does not exist. (code -2013)",
                  "aster: reconcile order=h3 cloid=" + C3 + ": still NEW, re-registered"}));
    EXPECT_TRUE(drain(w.h.out).empty());
    EXPECT_EQ(w.orderQueries(), 1u);
    EXPECT_EQ(boundOrders(w.h.om->tracker()), (std::unordered_map<std::string, int64_t>{{"h3", E3}}));
    EXPECT_EQ(w.hub.openOrders(kTopic), (std::vector<std::string>{"h1", "h2", "h3"}));
  });
}

// An exchange answer of a status that ends nothing known: one exception, tracking untouched.
TEST_F(Reconcile, UnexpectedStatusIsAnException) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.placedBefore("h1", "c1", "buy", 1, 99);
    w.h.exch->overrideRoute("GET", "/fapi/v3/order", 200,
                            R"({"orderId":7,"clientOrderId":"c1","symbol":"BTCUSDT","status":"REJECTED",)"
                            R"("executedQty":"0","avgPrice":"0"})");
    co_await w.reconcile(route("r1", "BTC-USDT", kTopic));
    auto out = drain(w.h.out);
    CO_ASSERT_TRUE(out.size() == 1);
    EXPECT_EQ(out[0].Topic, "order.aster.r1.exception");
    EXPECT_EQ(statusOf(out[0]), "exception");
    EXPECT_EQ(metaOf(out[0]), R"({"action":"reconcile","message":"unexpected status: REJECTED","source":"aster"})");
    EXPECT_TRUE(w.h.untracked());
    EXPECT_EQ(logs.lines.back(), "aster: reconcile order=h1 cloid=c1 status=REJECTED");
  });
}

// A route the manager cannot serve, or one without open orders on the hub, asks the exchange
// nothing; only the unknown symbol is logged.
TEST_F(Reconcile, RoutesThatStopEarly) {
  struct Case {
    const char* name;
    RouteConfig rc;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"configured without precision", route("r2", "ETH-USDT", "order.aster.r2"),
       {R"(aster: reconcile order.aster.r2: unknown symbol "ETH-USDT")"}},
      {"not configured", route("r3", "DOGE\"USDT", "order.aster.r3"),
       {R"(aster: reconcile order.aster.r3: unknown symbol "DOGE\"USDT")"}},
      {"no open order on the hub", route("r1", "BTC-USDT", kTopic), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.lines.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      World w(ex);
      // An order of another topic, and one of this topic that the hub already closed.
      w.placedBefore("h9", "c9", "buy", 1, 99, "order.aster.other");
      w.placedBefore("h8", "c8", "buy", 1, 99);
      w.publish(kTopic + ".cancelled", orderJSON("h8", "buy", 1, 99, "cancelled"));
      co_await w.reconcile(c.rc);
      EXPECT_EQ(logs.lines, c.lines);
      EXPECT_EQ(w.h.exch->requestCount(), 0u);
      EXPECT_TRUE(drain(w.h.out).empty());
    });
  }
}

// Hub and exchange failures, each at its step.
TEST_F(Reconcile, FailedQueries) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.placedBefore("h1", "c1", "buy", 1, 99);
    w.placedBefore("h2", "c2", "buy", 1, 99);
    const RouteConfig rc = route("r1", "BTC-USDT", kTopic);

    // The hub's open-order list fails: the exchange is not asked.
    w.hub.httpFailStatus(500);
    co_await w.reconcile(rc);
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"aster: reconcile order.aster.r1: fetch open orders: orders/open "
                                                    "order.aster.r1: status 500: injected failure"}));
    EXPECT_EQ(w.h.exch->requestCount(), 0u);
    w.hub.httpFailStatus(0);

    // The exchange's open-order list fails: no history is asked for.
    logs.lines.clear();
    w.h.exch->overrideRoute("GET", "/fapi/v3/openOrders", 503, "busy");
    co_await w.reconcile(rc);
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"aster: reconcile order.aster.r1: fetch venue open orders: " +
                                                    apiError("GET", "/fapi/v3/openOrders", 503, "busy").text}));
    w.h.exch->clearOverrides();

    // The histories fail (the hub starts failing right after the open-order list): each order
    // is skipped, none is queried.
    logs.lines.clear();
    logs.hook = [&](std::string_view line) {
      if (line.find("Zentory-open") != std::string_view::npos) w.hub.httpFailStatus(502);
    };
    co_await w.reconcile(rc);
    logs.hook = nullptr;
    w.hub.httpFailStatus(0);
    EXPECT_EQ(logs.lines, (std::vector<std::string>{
                              "aster: reconcile order.aster.r1: 2 Zentory-open order(s) against 0 venue-open order(s)",
                              "aster: reconcile order=h1: fetch history: orders/replay h1: status 502: injected failure",
                              "aster: reconcile order=h2: fetch history: orders/replay h2: status 502: injected failure"}));
    EXPECT_EQ(w.orderQueries(), 0u);
    EXPECT_TRUE(drain(w.h.out).empty());
    EXPECT_TRUE(w.h.untracked());
  });
}

// A history line of 64 KiB or more stops the reading of that history: the order is skipped
// even though its earlier lines were read; the next order goes on.
TEST_F(Reconcile, OverlongHistoryLineSkipsThatOrder) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    const std::string C1 = newID(), C2 = newID();
    w.placedBefore("h1", C1, "buy", 1, 99);
    w.publish(kTopic + ".open", orderJSON("h1", "buy", 1, 99, "open",
                                          R"(,"meta":{"cloid":")" + C1 + R"(","note":")" + std::string(70000, 'x') +
                                              R"("})"));
    w.placedBefore("h2", C2, "buy", 1, 98);
    co_await w.onExchange(C1, "BUY", "1.000", "99.00");
    const int64_t E2 = co_await w.onExchange(C2, "BUY", "1.000", "98.00");

    co_await w.reconcile(route("r1", "BTC-USDT", kTopic));

    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: reconcile order.aster.r1: 2 Zentory-open order(s) against 2 venue-open order(s)",
                  std::string("aster: reconcile order=h1: fetch history: ") + std::string(kLineTooLong),
                  "aster: reconcile order=h2 cloid=" + C2 + ": still NEW, re-registered"}));
    EXPECT_EQ(boundOrders(w.h.om->tracker()), (std::unordered_map<std::string, int64_t>{{"h2", E2}}));
  });
}

// A hub whose history answers carry lines that are not envelopes: those lines are skipped; an
// order with nothing usable has no history.
TEST_F(Reconcile, JunkHistoryLines) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    const std::string C = newID();
    auto good = newEnvelope("aster", "order", kTopic + ".open",
                            orderJSON("h1", "buy", 1, 99, "open", R"(,"meta":{"cloid":")" + C + R"("})"));
    std::vector<std::string> asked;
    net::HttpServer hub(ex);
    hub.setHandler([&](const net::HttpServerRequest& req) -> asio::awaitable<net::HttpServerResponse> {
      asked.push_back(req.path + " " + req.body);
      net::HttpServerResponse r;
      if (req.path == "/orders/open") {
        r.body = R"(["h1","h2"])";
      } else if (req.body == R"({"order_id":"h1"})") {
        r.body = "not json\r\n{\"id\":\n" + encodeEnvelope(good) + "\r\n   \n[1,2]\n";
      } else {
        // Lines that are JSON but no envelope, or an envelope whose payload is no order.
        r.body = "{\"broken\"\n\"text\"\n" + encodeEnvelope(newEnvelope("aster", "order", kTopic, "[1]")) + "\n";
      }
      co_return r;
    });
    auto port = hub.listen(0);
    CO_ASSERT_TRUE(port.ok());
    h.cfg->ZentoryWSURL = "ws://127.0.0.1:" + std::to_string(*port) + "/ws";
    auto placed = co_await h.client->placeOrder(h.root, "BTCUSDT", "BUY", "LIMIT", "1.000", "99.00", "GTC", C, false);
    CO_ASSERT_TRUE(placed.ok());
    const int64_t E = placed.value().OrderID;

    co_await reconcileOpenOrders(h.root.withTimeout(kReconcileRouteBound), h.om, route("r1", "BTC-USDT", kTopic));

    EXPECT_EQ(asked, (std::vector<std::string>{R"(/orders/open {"topic":"order.aster.r1"})",
                                               R"(/orders/replay {"order_id":"h1"})",
                                               R"(/orders/replay {"order_id":"h2"})"}));
    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: reconcile order.aster.r1: 2 Zentory-open order(s) against 1 venue-open order(s)",
                  "aster: reconcile order=h1 cloid=" + C + ": still NEW, re-registered",
                  "aster: reconcile order=h2: no history found"}));
    EXPECT_EQ(boundOrders(h.om->tracker()), (std::unordered_map<std::string, int64_t>{{"h1", E}}));
    hub.stop();
  });
}

// Routes are reconciled one after another, each under its own bound: when the first route's
// bound runs out, its remaining requests fail at once (one line per remaining order) and the
// next route is reconciled in full.
TEST_F(Reconcile, TimeOutEndsOnlyThatRoute) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    World w(ex);
    const std::string C4 = newID();
    w.placedBefore("h1", "c1", "buy", 1, 99);
    w.placedBefore("h2", "c2", "buy", 1, 99);
    w.placedBefore("h3", "c3", "buy", 1, 99);
    w.placedBefore("h4", C4, "buy", 1, 97, "order.aster.r2");
    const int64_t E4 = co_await w.onExchange(C4, "BUY", "1.000", "97.00");

    // The exchange stalls once route r1 has its lists, and recovers when r1 gives up its last
    // order.
    logs.hook = [&](std::string_view line) {
      if (line.starts_with("aster: reconcile order.aster.r1: 3 Zentory-open")) w.h.exch->delayRest(60s);
      if (line.starts_with("aster: reconcile order=h3:")) w.h.exch->delayRest(0ms);
    };
    const auto start = Clock::now();
    co_await reconcileRoutes(w.h.root, w.h.om,
                             {route("r1", "BTC-USDT", kTopic), route("r2", "BTC-USDT", "order.aster.r2")}, 2s);
    EXPECT_LT(Clock::now() - start, 30s);  // a sanity bound only: the stall was 60 s
    logs.hook = nullptr;

    CO_ASSERT_TRUE(logs.lines.size() == 7);
    EXPECT_EQ(logs.lines[0], "aster: reconcile order.aster.r1: 3 Zentory-open order(s) against 1 venue-open order(s)");
    EXPECT_EQ(logs.lines[1], "aster: reconcile query order=h1 cloid=c1");
    EXPECT_EQ(logs.lines[2],
              "aster: reconcile order=h1 cloid=c1: query status: aster: GET /fapi/v3/order: context deadline exceeded");
    EXPECT_EQ(logs.lines[3], "aster: reconcile order=h2: fetch history: context deadline exceeded");
    EXPECT_EQ(logs.lines[4], "aster: reconcile order=h3: fetch history: context deadline exceeded");
    EXPECT_EQ(logs.lines[5], "aster: reconcile order.aster.r2: 1 Zentory-open order(s) against 1 venue-open order(s)");
    EXPECT_EQ(logs.lines[6], "aster: reconcile order=h4 cloid=" + C4 + ": still NEW, re-registered");
    EXPECT_EQ(boundOrders(w.h.om->tracker()), (std::unordered_map<std::string, int64_t>{{"h4", E4}}));
    EXPECT_TRUE(drain(w.h.out).empty());
  });
}

}  // namespace
}  // namespace aster
