// The order-update listener on its own: what each user-data event does to a tracked order,
// commissions, client-id lookups and a full fee queue.
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// Each test builds its own Harness inside runIo; the fixture only keeps the log capture, which
// EventsTable reuses across all its cases.
struct Listener : ::testing::Test {
  LogCapture logs;

  // Registers h1 (qty 1 at 100) under exchange id 42 and client id "c42", as reconciliation does.
  static asio::awaitable<void> track(Harness& h, double qty = 1) {
    // Hub order h1 of qty 1 at 100: the expected payloads below follow from these numbers, e.g. a
    // fill of 0.4 leaves 1 - 0.4 = 0.6.
    OrderPayload orig;
    orig.OrderID = "h1";
    orig.AccountID = kAccount;
    orig.Symbol = "BTC-USDT";
    orig.Side = "buy";
    orig.Qty = qty;
    orig.Price = 100;
    orig.Status = "new";
    // The venue's answer ties h1 to exchange id 42 and client id "c42"; every event in these tests
    // uses one or both of these to find the order.
    OrderResponse r;
    r.OrderID = 42;
    r.ClientOrderID = "c42";
    r.Status = "NEW";
    // The "reconcile" source is what makes this registration publish nothing, as
    // ReconcileRegistersWithoutPublishing checks.
    co_await h.om->resolveVenueOrder(h.root, "order.aster.r1", orig, "", r, "reconcile");
  }
};

// Reconciliation only indexes the record: by hub id to 42, and by exchange id and client id to one
// shared record.
TEST_F(Listener, ReconcileRegistersWithoutPublishing) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    co_await track(h);
    EXPECT_TRUE(drain(h.out).empty());
    EXPECT_EQ(*h.om->tracker().orderIDOf("h1"), 42);
    auto rec = h.om->tracker().byOrderID(42);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_EQ(h.om->tracker().byCloid("c42"), rec);
    EXPECT_FALSE(rec->isMarket);
  });
}

// Each trade's commission goes to the fee queue as its own delta (0.02, then 0.03), while the
// published fee is the running total 0.02 + 0.03 = 0.05 with the last reported asset, BNB.
TEST_F(Listener, PartialThenFilledWithCommissions) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    co_await track(h);
    co_await h.om->processOrderTradeUpdate(h.root,
                                           tradeEvent(42, "c42", "PARTIALLY_FILLED", "0.4", "100", "TRADE", "0.02", "USDT"));
    auto d = h.fees->tryPop();
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->symbol, "BTC-USDT");
    EXPECT_EQ(d->delta, 0.02);
    auto got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(got[0].Topic, "order.aster.r1.filled");
    EXPECT_EQ(got[0].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":0.4,)"
              R"("filled_qty":0.4,"leaves_qty":0.6,"price":100,"fee":0.02,"fee_asset":"USDT","status":"partial"})");
    // A partial fill keeps the order tracked so that later events still find it under 42.
    EXPECT_NE(h.om->tracker().byOrderID(42), nullptr);

    co_await h.om->processOrderTradeUpdate(h.root,
                                           tradeEvent(42, "c42", "FILLED", "1", "100.25", "TRADE", "0.03", "BNB"));
    d = h.fees->tryPop();
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->delta, 0.03);
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    // The filled payload's expected JSON has no leaves_qty key, unlike the partial one with 0.6.
    EXPECT_EQ(got[0].Payload.text,
              R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,)"
              R"("filled_qty":1,"price":100.25,"fee":0.05,"fee_asset":"BNB","status":"filled"})");
    // FILLED ends the order, so it must leave nothing in the tracker.
    EXPECT_TRUE(h.untracked());
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"aster: partial fill order=h1 order_id=42 filled=0.4/1",
                                                    "aster: fill order=h1 order_id=42"}));
    // Later events of the finished order publish nothing; a commission they carry still counts.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(42, "c42", "FILLED", "1", "100", "TRADE", "0.5"));
    EXPECT_TRUE(drain(h.out).empty());
    d = h.fees->tryPop();
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->delta, 0.5);
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(42, "c42", "FILLED", "1", "100", "CANCELED", "0.5"));
    EXPECT_FALSE(h.fees->tryPop().has_value());  // not a trade
  });
}

// Every case starts from a fresh harness with h1 tracked (qty 1 at 100), then feeds one event;
// qty, filled, leaves, price and fee are checked on the one published payload, deltas on the fee
// queue, tracked on exchange id 42.
TEST_F(Listener, EventsTable) {
  struct Case {
    std::string name;
    AsterOrderTradeUpdate ev;
    std::string want;  // "" nothing published, else topic [status]
    double qty, filled, leaves, price, fee;
    std::vector<double> deltas;
    bool tracked;
  };
  // Worked numbers: expiring after 0.4 filled publishes qty 0.6 and leaves 0.6; a cancel reporting
  // 1.2 filled is published as filled 1, leaves 0; a reported price of 0, or unreadable "x"/"y",
  // leaves the tracked price 100 in the payload.
  const std::vector<Case> cases = {
      {"unknown id, no client id", tradeEvent(7, "", "FILLED", "1", "100"), "", 0, 0, 0, 0, 0, {}, true},
      {"unknown id, unknown client id", tradeEvent(7, "zz", "FILLED", "1", "100"), "", 0, 0, 0, 0, 0, {}, true},
      {"expired after a partial fill", tradeEvent(42, "", "EXPIRED", "0.4", "100", "EXPIRED"),
       "order.aster.r1.cancelled [cancelled]", 0.6, 0.4, 0.6, 100, 0, {}, false},
      {"cancelled beyond the recorded qty", tradeEvent(42, "", "CANCELED", "1.2", "100", "CANCELED"),
       "order.aster.r1.cancelled [cancelled]", 0, 1, 0, 100, 0, {}, false},
      {"commission 0", tradeEvent(42, "", "PARTIALLY_FILLED", "0.1", "0", "TRADE", "0", "USDT"),
       "order.aster.r1.filled [partial]", 0.1, 0.1, 0.9, 100, 0, {}, true},
      {"commission not a number", tradeEvent(42, "", "PARTIALLY_FILLED", "0.1", "99", "TRADE", "abc", "USDT"),
       "order.aster.r1.filled [partial]", 0.1, 0.1, 0.9, 99, 0, {}, true},
      {"negative commission (rebate)", tradeEvent(42, "", "PARTIALLY_FILLED", "0.1", "99", "TRADE", "-0.01", "USDT"),
       "order.aster.r1.filled [partial]", 0.1, 0.1, 0.9, 99, -0.01, {-0.01}, true},
      {"new with a trade commission", tradeEvent(42, "", "NEW", "0", "0", "TRADE", "0.5", "USDT"), "", 0, 0, 0, 0, 0,
       {0.5}, true},
      {"commission of a non-trade is ignored", tradeEvent(42, "", "PARTIALLY_FILLED", "0.2", "99", "CALCULATED", "0.5"),
       "order.aster.r1.filled [partial]", 0.2, 0.2, 0.8, 99, 0, {}, true},
      {"unexpected status", tradeEvent(42, "", "PENDING_NEW", "0", "0", "NEW"), "", 0, 0, 0, 0, 0, {}, true},
      {"unreadable quantities count as 0", tradeEvent(42, "", "CANCELED", "x", "y", "CANCELED"),
       "order.aster.r1.cancelled [cancelled]", 1, 0, 1, 100, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture outlives each case, so its log lines are cleared per case.
    logs.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex, false);
      co_await track(h);
      co_await h.om->processOrderTradeUpdate(h.root, c.ev);
      auto got = drain(h.out);
      std::vector<double> deltas;
      while (auto d = h.fees->tryPop()) deltas.push_back(d->delta);
      EXPECT_EQ(deltas, c.deltas);
      EXPECT_EQ(h.om->tracker().byOrderID(42) != nullptr, c.tracked);
      if (c.want.empty()) {
        EXPECT_TRUE(got.empty());
        co_return;
      }
      CO_ASSERT_TRUE(got.size() == 1);
      EXPECT_EQ(topics(got)[0], c.want);
      auto p = payloadOf(got[0]);
      EXPECT_EQ(p.Qty, c.qty);
      EXPECT_EQ(p.FilledQty, c.filled);
      EXPECT_EQ(p.LeavesQty, c.leaves);
      EXPECT_EQ(p.Price, c.price);
      EXPECT_EQ(p.Fee, c.fee);
      // An order that ended must also be gone from every index, not only from exchange id 42.
      if (!c.tracked) EXPECT_TRUE(h.untracked());
    });
  }
}

// An event known only by its client id is handled, and from then on found by its exchange id.
TEST_F(Listener, ClientIDLookupStoresTheExchangeID) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    // As while the placing step waits for its reply: known by the client id alone.
    auto pending = std::make_shared<ActiveOrder>();
    pending->baseTopic = "order.aster.r1";
    pending->orig.OrderID = "h1";
    pending->orig.Symbol = "BTC-USDT";
    pending->orig.Qty = 1;
    pending->cloid = "c42";
    CO_ASSERT_TRUE(h.om->tracker().registerPending(pending));
    // The event carries both ids; only the client id can match here, and the match records 42 on
    // the order.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(42, "c42", "PARTIALLY_FILLED", "0.5", "100"));
    EXPECT_EQ(drain(h.out).size(), 1u);
    EXPECT_EQ(h.om->tracker().byOrderID(42), pending);
    EXPECT_EQ(h.om->tracker().orderIDOf("h1"), 42);
    EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    // The empty client id means this event can only be matched through the exchange id stored
    // above.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(42, "", "FILLED", "1", "100"));
    EXPECT_EQ(drain(h.out).size(), 1u);
    EXPECT_TRUE(h.untracked());
  });
}

// An event whose client order id is tracked under another exchange id is that hub order's: its
// fill is reported, the new id becomes the order's, and the old one still counts its late fills.
TEST_F(Listener, ClientIDUnderAnotherExchangeIDIsThatOrders) {
  // Fills are summed across both exchange ids: 0.4 under 43, then 0.1 under the retired 42 gives
  // 0.5, and the final FILLED of 0.9 under 43 completes qty 1.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    co_await track(h);  // h1 under 42 / c42
    co_await h.om->processOrderTradeUpdate(h.root,
                                           tradeEvent(43, "c42", "PARTIALLY_FILLED", "0.4", "100", "TRADE", "0.02", "USDT"));
    auto got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(topics(got)[0], "order.aster.r1.filled [partial]");
    EXPECT_EQ(payloadOf(got[0]).FilledQty, 0.4);
    EXPECT_EQ(payloadOf(got[0]).Fee, 0.02);
    const OrderTracker& t = h.om->tracker();
    auto rec = t.byOrderID(43);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_EQ(t.orderIDOf("h1"), 43);
    EXPECT_EQ(t.byCloid("c42"), rec);
    // The old exchange id still maps to the same record, so late events for 42 are not lost.
    EXPECT_EQ(t.byOrderID(42), rec);  // retired, not forgotten
    EXPECT_EQ(t.checkInvariants(), "");
    EXPECT_EQ(logs.with("new id"),
              std::vector<std::string>{"aster: order=h1 cloid=c42: the exchange reports it as order_id=43, tracked as 42: "
                                       "now tracked under the new id"});
    // A late fill of the old exchange order counts on top.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(42, "", "PARTIALLY_FILLED", "0.1", "100"));
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(payloadOf(got[0]).FilledQty, 0.5);
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(43, "c42", "FILLED", "0.9", "100"));
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(topics(got)[0], "order.aster.r1.filled [filled]");
    EXPECT_TRUE(h.untracked());
  });
}

// The listener waits for room in the fee queue; the stop ends the wait.
TEST_F(Listener, FullFeeQueueHoldsTheListenerUntilTheStop) {
  // The fee queue is filled to capacity so the listener's push of the event's commission must
  // wait; one pop then lets it go on and publish.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    co_await track(h);
    // Exactly kFeeQueueCapacity pushes: the next one, the listener's, finds no room.
    for (size_t i = 0; i < kFeeQueueCapacity; ++i) h.fees->tryPush(FeeDelta{"X", 1});
    // The listener reads events from its own queue, which holds the one trade event it must block
    // on.
    auto q = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
    q->tryPush(tradeEvent(42, "", "PARTIALLY_FILLED", "0.5", "100", "TRADE", "0.1", "USDT"));
    // Cancelling runCtx at the end is what must end the listener, while h.root stays usable for
    // the waits below.
    auto runCtx = h.root.withCancel();
    bool ended = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await h.om->runUserDataListener(runCtx, q);
          ended = true;
        },
        asio::detached);
    // An empty queue shows the listener has taken the event and is now inside its handling.
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return q->empty(); }, 2s));
    // Enough time to publish had it not been blocked on the fee queue.
    co_await sleepFor(h.root, 5ms);
    EXPECT_TRUE(h.out.empty());  // still waiting for room
    CO_ASSERT_TRUE(h.om->tracker().byOrderID(42) != nullptr);
    // The record already carries fee 0.1 and asset USDT although nothing is published yet.
    EXPECT_EQ(h.om->tracker().byOrderID(42)->orig.Fee, 0.1);  // fee and asset changed together, before the wait
    EXPECT_EQ(h.om->tracker().byOrderID(42)->orig.FeeAsset, "USDT");
    // Freeing one slot lets the pending fee push complete, after which the update is published.
    h.fees->tryPop();
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.out.size() == 1; }, 2s));
    runCtx.cancel();
    // The listener returning after the cancel is what sets ended.
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return ended; }, 2s));
  });
}

}  // namespace
}  // namespace aster
