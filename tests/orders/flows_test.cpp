// Lives of orders against the simulated exchange with the real REST client: the typical
// sequences of envelopes, sync, and the races between the placing step, a replace and the
// stream (the order-update listener is listener_test.cpp's).
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// Gives the meta value as a plain string: "<absent>" when the key is missing, the decoded text for
// a JSON string, and the raw JSON otherwise, so a number such as 1001 comes back as "1001".
std::string metaText(const Envelope& env, const std::string& key) {
  auto p = payloadOf(env);
  auto it = p.Meta.find(key);
  if (it == p.Meta.end()) return "<absent>";
  std::string s;
  if (json::decodeRaw(it->second, s).ok()) return s;
  return it->second.text;
}

// The last order request of that method (a copy: the exchange's list is a snapshot).
std::optional<sim::ReceivedRequest> lastRequest(const std::vector<sim::ReceivedRequest>& rs, std::string_view method) {
  // Scans from the newest request back, so the last one of that method on the order path is
  // returned.
  for (auto it = rs.rbegin(); it != rs.rend(); ++it)
    if (it->method == method && it->path == "/fapi/v3/order") return *it;
  return std::nullopt;
}

// Parameter names in the order they were sent, so a comparison checks the order as well as the
// set.
std::vector<std::string> paramKeys(const sim::ReceivedRequest& r) {
  std::vector<std::string> out;
  for (const auto& p : r.params) out.push_back(p.Key);
  return out;
}

// Each test gets its own log capture; tests that loop over cases clear it between runs.
class Flows : public ::testing::Test {
 protected:
  LogCapture logs;
};

// Limit order filled in two trades, end to end: the commands go to the exchange through the
// REST client, the fills come back on the real user-data stream.
TEST_F(Flows, LimitOrderFilledInTwoTrades) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    // The stream pushes order updates into orderQ, which the listener spawned below drains; the
    // account queue is required by the connection but not read here.
    auto orderQ = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
    auto acctQ = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
    auto stream = newUserDataConn(*h.cfg, kAccount, h.client, orderQ, acctQ, nullptr);
    // Both spawned coroutines run under this child context; cancelling it at the end is what makes
    // them return.
    auto runCtx = h.root.withCancel();
    // Counts the coroutines that have returned; the test ends by waiting for 2, so neither is left
    // running after the harness is gone.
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
          co_await h.om->runUserDataListener(runCtx, orderQ);
          ++ended;
        },
        asio::detached);
    // The user-data connection must be up before any trade, otherwise the fills would never reach
    // the listener.
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.exch->userConnections() == 1; }));

    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 99, R"(,"meta":{"strategy":"mm"})"));
    auto first = co_await h.take(2);
    CO_ASSERT_TRUE(first.size() == 2);
    // The client id is generated by the manager; the tests take it from the relaying and expect 20
    // characters.
    const std::string cloid = metaText(first[0], "cloid");
    EXPECT_EQ(cloid.size(), 20u);
    EXPECT_EQ(metaOf(first[0]), R"({"action":"place","cloid":")" + cloid + R"("})");
    EXPECT_EQ(first[0].Topic, "order.aster.r1.relaying");
    EXPECT_EQ(first[0].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,)"
              R"("price":99,"status":"relaying","meta":{"action":"place","cloid":")" +
                  cloid + R"("}})");
    EXPECT_EQ(first[1].Topic, "order.aster.r1.open");
    // The open update's meta holds only the client id; the command's strategy meta does not appear
    // in it.
    EXPECT_EQ(first[1].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,)"
              R"("price":99,"status":"open","meta":{"cloid":")" +
                  cloid + R"("}})");
    const auto place = lastRequest(h.exch->requests(), "POST");
    CO_ASSERT_TRUE(place.has_value());
    // The order fields come first and the signing fields (nonce, user, signer, signature) last.
    EXPECT_EQ(paramKeys(*place), (std::vector<std::string>{"symbol", "side", "type", "quantity", "price", "timeInForce",
                                                           "newClientOrderId", "nonce", "user", "signer", "signature"}));
    EXPECT_EQ(place->param("symbol"), "BTCUSDT");
    EXPECT_EQ(place->param("side"), "BUY");
    EXPECT_EQ(place->param("type"), "LIMIT");
    // Quantity goes out with 3 decimals and price with 2, so qty 1 becomes "1.000" and price 99
    // becomes "99.00".
    EXPECT_EQ(place->param("quantity"), "1.000");
    EXPECT_EQ(place->param("price"), "99.00");
    EXPECT_EQ(place->param("timeInForce"), "GTC");
    EXPECT_EQ(place->param("newClientOrderId"), cloid);
    const int64_t oid = *h.om->tracker().orderIDOf("h1");

    // The first trade of 0.4 at 99 gives a partial update: qty 0.4 for this trade, filled 0.4,
    // leaves 1 − 0.4 = 0.6.
    h.exch->trade("BTCUSDT", 99, 0.4);
    auto partial = co_await h.take(1);
    CO_ASSERT_TRUE(partial.size() == 1);
    auto pp = payloadOf(partial[0]);
    EXPECT_EQ(partial[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(pp.Status, "partial");
    EXPECT_EQ(pp.Qty, 0.4);
    EXPECT_EQ(pp.FilledQty, 0.4);
    EXPECT_EQ(pp.LeavesQty, 0.6);
    EXPECT_EQ(pp.Price, 99);
    EXPECT_GT(pp.Fee, 0);
    EXPECT_EQ(pp.FeeAsset, "USDT");
    // Fill updates carry the meta of the place command, not the client id.
    EXPECT_EQ(metaOf(partial[0]), R"({"strategy":"mm"})");

    // The second trade of 0.6 completes the order: filled 0.4 + 0.6 = 1, leaves 0, and the
    // update's qty is the whole 1.
    h.exch->trade("BTCUSDT", 99, 0.6);
    auto filled = co_await h.take(1);
    CO_ASSERT_TRUE(filled.size() == 1);
    auto fp = payloadOf(filled[0]);
    EXPECT_EQ(filled[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(fp.Status, "filled");
    EXPECT_EQ(fp.Qty, 1);
    EXPECT_EQ(fp.FilledQty, 1);
    EXPECT_EQ(fp.LeavesQty, 0);
    EXPECT_EQ(fp.Price, 99);

    // One fee delta per trade, their sum is the order's fee.
    std::vector<FeeDelta> deltas;
    while (auto d = h.fees->tryPop()) deltas.push_back(*d);
    CO_ASSERT_TRUE(deltas.size() == 2);
    EXPECT_EQ(deltas[0].symbol, "BTC-USDT");
    // EXPECT_DOUBLE_EQ because the sum of two fee deltas need not equal the total fee bit for bit.
    EXPECT_DOUBLE_EQ(deltas[0].delta + deltas[1].delta, fp.Fee);
    EXPECT_TRUE(h.untracked());
    std::vector<std::string> orderLines;
    // Only lines with the manager's "aster: " prefix are kept, so any other lines the stream logs
    // do not break the comparison.
    for (const auto& l : logs.lines)
      if (l.starts_with("aster: ")) orderLines.push_back(l);
    EXPECT_EQ(orderLines,
              (std::vector<std::string>{fmt::format("aster: placed order=h1 aster_order_id={} status=NEW", oid),
                                        fmt::format("aster: partial fill order=h1 order_id={} filled=0.4/1", oid),
                                        fmt::format("aster: fill order=h1 order_id={}", oid)}));
    // Stops the stream and the listener; both must return within 5s.
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return ended == 2; }, 5s));
  });
}

// A market order the exchange fills at once: one "filled" update after the relaying, whichever
// of the reply and the stream finishes it.
TEST_F(Flows, MarketOrderFilledInTheReply) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    // Price 0 makes it a market order, as the MARKET type and the missing price and timeInForce on
    // the request show below.
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 0.5, 0, R"(,"post_only":true)"));
    auto got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                     "order.aster.r1.filled [filled]"}));
    CO_ASSERT_TRUE(got.size() == 2);
    auto p = payloadOf(got[1]);
    EXPECT_EQ(p.Qty, 0.5);
    EXPECT_EQ(p.FilledQty, 0.5);
    EXPECT_EQ(p.Price, 100.01);  // the average price of the reply
    // An order filled in the reply publishes a filled update with empty meta.
    EXPECT_EQ(metaOf(got[1]), "");
    const auto place = lastRequest(h.exch->requests(), "POST");
    CO_ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->param("type"), "MARKET");
    EXPECT_EQ(place->param("quantity"), "0.500");
    EXPECT_FALSE(place->hasParam("price"));
    EXPECT_FALSE(place->hasParam("timeInForce"));  // post_only has no effect on a market order
    EXPECT_TRUE(h.untracked());
  });
}

// A market order accepted as "NEW": no "open" update; its fills and end come from the stream.
TEST_F(Flows, MarketOrderFilledFromTheStream) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    // A NEW reply with zero average price, so the market order stays tracked and its end has to
    // come from the stream.
    h.exch->overrideRoute("POST", "/fapi/v3/order", 200, R"({"orderId":555,"status":"NEW","avgPrice":"0"})");
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 0));
    auto got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]"}));
    EXPECT_EQ(*h.om->tracker().orderIDOf("h1"), 555);
    // The stream events carry cumulative filled quantities 0.3, 0.7 and 1; the second update
    // reports 0.7 filled and the last one takes 100.4 as its price.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(555, "", "PARTIALLY_FILLED", "0.3", "100.2"));
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(555, "", "PARTIALLY_FILLED", "0.7", "100.3"));
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(555, "", "FILLED", "1", "100.4"));
    got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.filled [partial]", "order.aster.r1.filled [partial]",
                                                     "order.aster.r1.filled [filled]"}));
    CO_ASSERT_TRUE(got.size() == 3);
    EXPECT_EQ(payloadOf(got[1]).FilledQty, 0.7);
    EXPECT_EQ(payloadOf(got[2]).Price, 100.4);
    EXPECT_TRUE(h.untracked());
  });
}

TEST_F(Flows, CancelledByTheHubAndExpired) {
  // One run per command: the cancel topic carries requested_by "user", the expiry topic "ttl";
  // everything else is expected the same.
  for (bool expiry : {false, true}) {
    SCOPED_TRACE(expiry ? "expiry" : "cancel");
    logs.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex);
      const int64_t oid =
          co_await h.placeResting("h1", 2, 99);
      CO_ASSERT_TRUE(oid != 0);
      // The placement's log lines are dropped, so one "sent" line is all that is compared.
      logs.clear();
      const std::string cmdPayload = R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"reason":"x"}})";
      co_await h.handle(expiry ? "expiry.aster.r1" : "order.aster.r1.cancel", cmdPayload);
      auto got = drain(h.out);
      EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                       "order.aster.r1.cancelled [cancelled]"}));
      CO_ASSERT_TRUE(got.size() == 2);
      const std::string action = expiry ? "expiry" : "cancel";
      EXPECT_EQ(metaOf(got[0]), fmt::format(R"({{"action":"{}","requested_by":"{}","venue_oid":{}}})", action,
                                            expiry ? "ttl" : "user", oid));
      // The relaying and the update describe the recorded order, not the command.
      EXPECT_EQ(got[1].Payload.text,
                R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":2,"qty":2,)"
                R"("leaves_qty":2,"price":99,"status":"cancelled"})");
      const auto del = lastRequest(h.exch->requests(), "DELETE");
      CO_ASSERT_TRUE(del.has_value());
      // The cancel names the order by exchange id only, with no client id parameter.
      EXPECT_EQ(del->param("orderId"), std::to_string(oid));
      EXPECT_FALSE(del->hasParam("origClientOrderId"));
      EXPECT_EQ(logs.lines, std::vector<std::string>{fmt::format("aster: {} sent order=h1 order_id={}", action, oid)});
      EXPECT_TRUE(h.untracked());
      // The stream's report of the cancel finds nothing any more.
      co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(oid, "", "CANCELED", "0", "0", "CANCELED"));
      EXPECT_TRUE(drain(h.out).empty());
    });
  }
}

TEST_F(Flows, Repriced) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    h.exch->setPrice("BTCUSDT", 200);
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 100, R"(,"meta":{"strategy":"mm"})"));
    auto placed = drain(h.out);
    CO_ASSERT_TRUE(placed.size() == 2);
    // Old client id and exchange id, to check below that the reprice replaced both.
    const std::string oldCloid = metaText(placed[0], "cloid");
    const int64_t oldOid = *h.om->tracker().orderIDOf("h1");
    logs.clear();

    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
    auto got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]", "order.aster.r1.open [open]"}));
    CO_ASSERT_TRUE(got.size() == 2);
    // The relaying names the replacement's client id and the venue id of the order being
    // cancelled.
    EXPECT_EQ(metaOf(got[0]),
              fmt::format(R"({{"action":"reprice","cloid":"{}","venue_oid":{}}})", metaText(got[0], "cloid"), oldOid));
    EXPECT_EQ(payloadOf(got[0]).Price, 100);  // the recorded order
    const int64_t newOid = *h.om->tracker().orderIDOf("h1");
    EXPECT_NE(newOid, oldOid);
    // The open update carries the new price 101 and the new exchange id; the quantity 2 is the
    // recorded one.
    EXPECT_EQ(got[1].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":2,"qty":2,)"
              R"("price":101,"status":"open","meta":{"action":"reprice","venue_oid":)" +
                  std::to_string(newOid) + "}}");
    auto rs = h.exch->requests();
    const auto del = lastRequest(rs, "DELETE");
    const auto post = lastRequest(rs, "POST");
    CO_ASSERT_TRUE(del && post);
    EXPECT_EQ(del->param("orderId"), std::to_string(oldOid));
    EXPECT_EQ(post->param("type"), "LIMIT");
    EXPECT_EQ(post->param("price"), "101.00");
    EXPECT_EQ(post->param("quantity"), "2.000");
    EXPECT_EQ(post->param("timeInForce"), "GTC");
    const std::string newCloid = post->param("newClientOrderId");
    EXPECT_NE(newCloid, oldCloid);
    EXPECT_EQ(metaText(got[0], "cloid"), newCloid);  // the relaying names the replacement
    // One log line naming both exchange ids, with the price and quantity sent.
    EXPECT_EQ(logs.lines, std::vector<std::string>{fmt::format("aster: reprice order=h1 order_id={}→{} price=101 qty=2",
                                                               oldOid, newOid)});
    // The hub order now stands for the new exchange order, under the same hub order id; the old
    // exchange order stays the hub order's (its late events still count), its client id is gone.
    const OrderTracker& t = h.om->tracker();
    EXPECT_EQ(t.size(), 1u);
    auto rec = t.byOrderID(newOid);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_EQ(rec->orderID, newOid);
    EXPECT_EQ(t.byCloid(newCloid), rec);
    EXPECT_EQ(t.byCloid(oldCloid), nullptr);
    // The old exchange id still leads to the same record, so late events of the cancelled order
    // are still matched to h1.
    EXPECT_EQ(t.byOrderID(oldOid), rec);
    EXPECT_EQ(rec->baseTopic, "order.aster.r1");
    EXPECT_EQ(t.checkInvariants(), "");

    // A resize follows on the new order; a fill then reports the new quantity and keeps the meta.
    co_await h.handle("order.aster.r1.resize", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_qty":3}})");
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 2);
    EXPECT_EQ(payloadOf(got[1]).Qty, 3);
    EXPECT_EQ(payloadOf(got[1]).Price, 101);
    const int64_t third = *h.om->tracker().orderIDOf("h1");
    // The fill is matched through the third exchange id and still carries the strategy meta of the
    // first place command, kept through both replaces.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(third, "", "FILLED", "3", "101"));
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(payloadOf(got[0]).FilledQty, 3);
    EXPECT_EQ(metaOf(got[0]), R"({"strategy":"mm"})");
    EXPECT_TRUE(h.untracked());
  });
}

// A market order that is still tracked is replaced by a limit order at its recorded price.
TEST_F(Flows, ResizeOfAMarketOrderSendsALimitAtTheRecordedPrice) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    // Both overrides answer NEW or CANCELED, so the market order stays open long enough to be
    // resized.
    h.exch->overrideRoute("POST", "/fapi/v3/order", 200, R"({"orderId":555,"status":"NEW"})");
    h.exch->overrideRoute("DELETE", "/fapi/v3/order", 200, R"({"orderId":555,"status":"CANCELED"})");
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 0));
    drain(h.out);
    co_await h.handle("order.aster.r1.resize", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_qty":2}})");
    auto got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]", "order.aster.r1.open [open]"}));
    const auto post = lastRequest(h.exch->requests(), "POST");
    CO_ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->param("type"), "LIMIT");
    // A market order was recorded with price 0, so the limit that replaces it is sent at "0.00".
    EXPECT_EQ(post->param("price"), "0.00");
    EXPECT_EQ(post->param("quantity"), "2.000");
  });
}

TEST_F(Flows, EndedByTheExchangeAtOnce) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    // post_only makes a limit order go out with timeInForce GTX; the exchange answers EXPIRED,
    // which the manager turns into an exception.
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 101, R"(,"post_only":true)"));
    auto got = drain(h.out);
    EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                     "order.aster.r1.exception [exception]"}));
    CO_ASSERT_TRUE(got.size() == 2);
    EXPECT_EQ(metaOf(got[1]), R"({"action":"place","message":"order EXPIRED with no fill","source":"aster"})");
    EXPECT_EQ(lastRequest(h.exch->requests(), "POST")->param("timeInForce"), "GTX");
    CO_ASSERT_TRUE(logs.lines.size() == 1);
    EXPECT_TRUE(logs.lines[0].starts_with("aster: placed order=h1 aster_order_id=")) << logs.lines[0];
    EXPECT_TRUE(logs.lines[0].ends_with(" status=EXPIRED")) << logs.lines[0];
    EXPECT_TRUE(h.untracked());
  });
}

TEST_F(Flows, ReduceOnlyAgainstAPositionOfTheOtherSideGoesOut) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    int n = 0;
    // One run against a short position of 2 and one with no position known; in both cases a
    // reduce-only buy is sent with reduceOnly=true, unlike the long position the failure table
    // refuses locally.
    for (std::optional<double> pos : {std::optional<double>(-2), std::optional<double>()}) {
      ++n;
      h.positions->clear();
      if (pos) (*h.positions)["BTC-USDT"] = *pos;
      // Orders 7 and 8: each placement gets its own exchange id so the second does not collide
      // with the first in the tracker.
      h.exch->overrideRoute("POST", "/fapi/v3/order", 200, fmt::format(R"({{"orderId":{},"status":"NEW"}})", 6 + n));
      co_await h.handle("order.aster.r1",
                        Harness::placePayload("h" + std::to_string(n), 1, 99, R"(,"reduce_only":true)"));
      auto got = drain(h.out);
      EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                       "order.aster.r1.open [open]"}));
      EXPECT_EQ(lastRequest(h.exch->requests(), "POST")->param("reduceOnly"), "true");
      EXPECT_TRUE(payloadOf(got[1]).ReduceOnly);
    }
  });
}

// ---- sync --------------------------------------------------------------------------------------

TEST_F(Flows, SyncOfATrackedOpenOrder) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    const int64_t oid = co_await h.placeResting("h1", 2, 99);
    CO_ASSERT_TRUE(oid != 0);
    logs.clear();
    // A tracked order is asked for by its exchange id even when a client id is given.
    co_await h.handle("order.aster.r1.sync",
                      R"({"order_id":"h1","symbol":"BTC-USDT","qty":5,"status":"open","meta":{"cloid":"given"}})",
                      "order.sync");
    auto got = co_await h.take(1);
    EXPECT_EQ(topics(got), std::vector<std::string>{"order.aster.r1.open [open]"});
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(metaOf(got[0]), R"({"cloid":"given","source":"sync"})");
    // The update describes the recorded order (qty 2), not the command's qty 5.
    EXPECT_EQ(payloadOf(got[0]).Qty, 2);  // the recorded payload, not the command's
    EXPECT_EQ(lastRequest(h.exch->requests(), "GET")->param("orderId"), std::to_string(oid));
    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  fmt::format("aster: sync query order=h1 ref={{Symbol:BTCUSDT OrderID:{} ClientOrderID:}}", oid),
                  "aster: sync order=h1 status=NEW"}));
    EXPECT_EQ(*h.om->tracker().orderIDOf("h1"), oid);
    EXPECT_NE(h.om->tracker().byOrderID(oid), nullptr);
  });
}

// After a restart the order is known only by its client id: a sync with it brings the order
// back under tracking.
TEST_F(Flows, SyncWithAClientOrderIDRegistersTheOrder) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99));
    auto placed = drain(h.out);
    CO_ASSERT_TRUE(placed.size() == 2);
    const std::string cloid = metaText(placed[0], "cloid");
    const int64_t oid = *h.om->tracker().orderIDOf("h1");
    // Empties the tracker, so h1 is known to nobody but the exchange.
    forgetAll(h.om->tracker());
    logs.clear();
    co_await h.handle("order.aster.r1.sync",
                      R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":2,"price":99,"status":"open",)"
                      R"("meta":{"cloid":")" + cloid + R"("}})");
    auto got = co_await h.take(1);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(got[0].Topic, "order.aster.r1.open");
    EXPECT_EQ(metaOf(got[0]), R"({"cloid":")" + cloid + R"(","source":"sync"})");
    const auto get = lastRequest(h.exch->requests(), "GET");
    // With no tracked exchange id the query goes by client id alone.
    EXPECT_EQ(get->param("origClientOrderId"), cloid);
    EXPECT_FALSE(get->hasParam("orderId"));
    EXPECT_EQ(logs.lines.at(0), "aster: sync query order=h1 ref={Symbol:BTCUSDT OrderID:0 ClientOrderID:" + cloid + "}");
    EXPECT_EQ(*h.om->tracker().orderIDOf("h1"), oid);
    auto rec = h.om->tracker().byOrderID(oid);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_EQ(h.om->tracker().byCloid(cloid), rec);
    // The re-registered record stores status "new", not the "open" the sync command carried.
    EXPECT_EQ(rec->orig.Status, "new");
    // The re-registered order is cancelled like any other.
    co_await h.handle("order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})");
    EXPECT_EQ(topics(drain(h.out)), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                               "order.aster.r1.cancelled [cancelled]"}));
    EXPECT_TRUE(h.untracked());
  });
}

// What the exchange reports about a tracked order decides the update and the tracking.
TEST_F(Flows, SyncResolvesEveryStatus) {
  struct Case {
    std::string answer;
    std::string want;  // topic [status]
    std::string meta;
    double qty, filled, leaves, price;
    bool tracked;
  };
  // CANCELED with 0.5 executed gives filled 0.5 and leaves 2 − 0.5 = 1.5; EXPIRED with 3 executed
  // reports filled 2 and qty 0; only PARTIALLY_FILLED and REJECTED leave the order tracked.
  const std::vector<Case> cases = {
      {R"({"orderId":{OID},"status":"FILLED","executedQty":"2","avgPrice":"100.5"})", "order.aster.r1.filled [filled]",
       R"({"source":"sync"})", 2, 2, 0, 100.5, false},
      {R"({"orderId":{OID},"status":"CANCELED","executedQty":"0.5","avgPrice":"99"})",
       "order.aster.r1.cancelled [cancelled]", R"({"source":"sync"})", 1.5, 0.5, 1.5, 99, false},
      {R"({"orderId":{OID},"status":"EXPIRED","executedQty":"3","avgPrice":"99"})",
       "order.aster.r1.cancelled [cancelled]", R"({"source":"sync"})", 0, 2, 0, 99, false},
      {R"({"orderId":{OID},"status":"PARTIALLY_FILLED","executedQty":"0.5","avgPrice":"98.5"})",
       "order.aster.r1.filled [partial]", R"({"cloid":"","source":"sync"})", 0.5, 0.5, 1.5, 98.5, true},
      {R"({"orderId":{OID},"status":"REJECTED"})", "order.aster.r1.exception [exception]",
       R"({"action":"sync","message":"unexpected status: REJECTED","source":"aster"})", 2, 0, 0, 99, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex);
      const int64_t oid = co_await h.placeResting("h1", 2, 99);
      CO_ASSERT_TRUE(oid != 0);
      std::string answer = c.answer;
      // Replaces the first "{OID}"; each answer holds exactly one.
      answer.replace(answer.find("{OID}"), 5, std::to_string(oid));
      h.exch->overrideRoute("GET", "/fapi/v3/order", 200, answer);
      co_await h.handle("order.aster.r1.sync", R"({"order_id":"h1","symbol":"BTC-USDT"})", "order.sync");
      auto got = co_await h.take(1);
      CO_ASSERT_TRUE(got.size() == 1);
      EXPECT_EQ(topics(got)[0], c.want);
      EXPECT_EQ(metaOf(got[0]), c.meta);
      auto p = payloadOf(got[0]);
      EXPECT_EQ(p.Qty, c.qty);
      EXPECT_EQ(p.FilledQty, c.filled);
      EXPECT_EQ(p.LeavesQty, c.leaves);
      EXPECT_EQ(p.Price, c.price);
      EXPECT_EQ(h.untracked(), !c.tracked);
    });
  }
}

// ---- races -------------------------------------------------------------------------------------

// The stream reports the fill while the placing step still waits for its reply: the listener
// finds the order by its client id and finishes it; the placing step then publishes nothing. A
// partial fill reported first is not followed by "open": updates never go backwards.
TEST_F(Flows, StreamEventBeforeThePlacingReply) {
  for (std::string status : {"FILLED", "PARTIALLY_FILLED"}) {
    SCOPED_TRACE(status);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex);
      bool done = false;
      // The placement runs on its own so the test can act while it is still waiting for the
      // exchange's reply.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 99));
            done = true;
          },
          asio::detached);
      // Returns once the simulated exchange has the POST; its answer is read from the request, and
      // the placing coroutine has not received it yet.
      auto req = co_await h.exch->waitForRequest(h.root, "POST", "/fapi/v3/order");
      CO_ASSERT_TRUE(req.ok());
      CO_ASSERT_TRUE(!done && !h.om->tracker().orderIDOf("h1"));  // the reply has not been read yet
      auto reply = json::decodeAs<OrderResponse>(req.value().answer);
      CO_ASSERT_TRUE(reply.ok());
      const std::string cloid = req.value().param("newClientOrderId");
      // The event names both the exchange id and the client id; only the client id can be in the
      // tracker yet, and the fee is 0.01 USDT.
      co_await h.om->processOrderTradeUpdate(
          h.root, tradeEvent(reply.value().OrderID, cloid, status, status == "FILLED" ? "1" : "0.25", "99", "TRADE",
                             "0.01", "USDT"));
      // Let the placing step finish after the event, so what it publishes (or does not) is in the
      // drained output.
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return done; }));
      auto got = drain(h.out);
      if (status == "FILLED") {
        EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                         "order.aster.r1.filled [filled]"}));
        EXPECT_TRUE(h.untracked());
      } else {
        EXPECT_EQ(topics(got), (std::vector<std::string>{"order.aster.r1.relaying [relaying]",
                                                         "order.aster.r1.filled [partial]"}));
        // For a partial fill the record stays, reachable by the client id and by the exchange id
        // the reply gave.
        CO_ASSERT_TRUE(got.size() == 2);
        EXPECT_EQ(payloadOf(got[1]).Fee, 0.01);
        EXPECT_EQ(*h.om->tracker().orderIDOf("h1"), reply.value().OrderID);
        EXPECT_EQ(h.om->tracker().byCloid(cloid), h.om->tracker().byOrderID(reply.value().OrderID));
        EXPECT_EQ(h.om->tracker().size(), 1u);
        EXPECT_EQ(h.om->tracker().checkInvariants(), "");
      }
    });
  }
}

// A fill of the old order reported while the cancel leg is out is reported, with its fee, and
// nothing is left to replace.
TEST_F(Flows, FillReportedDuringAReplace) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    h.exch->setPrice("BTCUSDT", 200);
    const int64_t oldOid = co_await h.placeResting("h1", 2, 100);
    CO_ASSERT_TRUE(oldOid != 0);
    // Requests before this index are the placement's, so the wait below matches only the reprice's
    // cancel leg.
    const size_t from = h.exch->requestCount();
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
          done = true;
        },
        asio::detached);
    auto del = co_await h.exch->waitForRequest(h.root, "DELETE", "/fapi/v3/order", from);
    // The cancel leg is out and the reprice has not finished.
    CO_ASSERT_TRUE(del.ok() && !done);
    // The old order fills in full while its cancel is in flight, with a fee of 0.04 USDT.
    co_await h.om->processOrderTradeUpdate(h.root,
                                           tradeEvent(oldOid, "", "FILLED", "2", "100", "TRADE", "0.04", "USDT"));
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return done; }));
    auto got = drain(h.out);
    EXPECT_EQ(topics(got),
              (std::vector<std::string>{"order.aster.r1.relaying [relaying]", "order.aster.r1.filled [filled]"}));
    auto fee = h.fees->tryPop();
    CO_ASSERT_TRUE(fee.has_value());
    EXPECT_EQ(fee->delta, 0.04);
    // No new order is sent once the old one has filled.
    EXPECT_EQ(h.requests("POST", "/fapi/v3/order"), 1u);  // the first placement only
    EXPECT_TRUE(h.untracked());
  });
}

// A fill handled before the replace takes the order away from it.
TEST_F(Flows, FillBeforeAReplaceFinishesTheOrderFirst) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    const int64_t oid = co_await h.placeResting("h1", 2, 99);
    // The fill ends the hub order before any reprice arrives.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(oid, "", "FILLED", "2", "99"));
    drain(h.out);
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":98}})");
    auto got = drain(h.out);
    // The reprice finds no tracked order: one exception and no cancel request.
    EXPECT_EQ(topics(got), std::vector<std::string>{"order.aster.r1.exception [exception]"});
    EXPECT_EQ(h.requests("DELETE", "/fapi/v3/order"), 0u);
  });
}

}  // namespace
}  // namespace aster
