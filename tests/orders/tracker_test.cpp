// The order tracker on its own: the one reading of exchange statuses, and its rules step by step
// (all keys or none, nothing left after the end, filled never going down), without sockets.
#include <gtest/gtest.h>

#include "orders/tracker.hpp"

namespace aster {
namespace {

OrderRecord newRecord(std::string hubID, std::string cloid, double qty = 2, double price = 100) {
  auto rec = std::make_shared<ActiveOrder>();
  rec->baseTopic = "order.aster.r1";
  rec->orig.OrderID = std::move(hubID);
  rec->orig.Symbol = "BTC-USDT";
  rec->orig.Side = "buy";
  rec->orig.Qty = qty;
  rec->orig.Price = price;
  rec->orig.Status = "new";
  rec->cloid = std::move(cloid);
  return rec;
}

VenueReport report(std::string status, double filled, double avg = 0) { return VenueReport{std::move(status), filled, avg}; }

std::string text(const HubUpdate& u) {
  if (!u) return "-";
  return u.status + " " + std::to_string(u.qty) + " @" + std::to_string(u.avgPx);
}
std::string update(std::string status, double qty, double px) { return text(HubUpdate{std::move(status), qty, px}); }

TEST(OutcomeOf, EveryStatusOfTheExchange) {
  const std::vector<std::pair<std::string, OrderOutcome>> cases = {
      {"NEW", OrderOutcome::open},
      {"PARTIALLY_FILLED", OrderOutcome::partial},
      {"FILLED", OrderOutcome::filled},
      {"CANCELED", OrderOutcome::cancelled},
      {"EXPIRED", OrderOutcome::cancelled},
      {"REJECTED", OrderOutcome::rejected},
      {"NEW_INSURANCE", OrderOutcome::unexpected},
      {"new", OrderOutcome::unexpected},
      {"", OrderOutcome::unexpected},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(outcomeOf(status), want) << status;
}

// A placement is known by its client order id alone until bound, then by all its keys; after
// its end nothing of it remains.
TEST(Tracker, PendingBoundEnded) {
  OrderTracker t;
  auto rec = newRecord("h1", "c1");
  ASSERT_TRUE(t.registerPending(rec));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.byCloid("c1"), rec);
  EXPECT_EQ(t.byHub("h1"), rec);  // the register of pending placements
  EXPECT_FALSE(t.orderIDOf("h1").has_value());
  EXPECT_EQ(t.byOrderID(7), nullptr);
  EXPECT_EQ(t.checkInvariants(), "");

  // A second placement of the hub order, or one under the same client id, is refused.
  EXPECT_FALSE(t.registerPending(newRecord("h1", "c2")));
  EXPECT_FALSE(t.registerPending(newRecord("h2", "c1")));
  EXPECT_EQ(t.size(), 1u);

  t.bind(rec, 7);
  EXPECT_EQ(t.orderIDOf("h1"), 7);
  EXPECT_EQ(t.byOrderID(7), rec);
  EXPECT_EQ(t.byCloid("c1"), rec);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.checkInvariants(), "");

  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 0.5, 99))), update("partial", 0.5, 99));
  EXPECT_EQ(text(t.apply(rec, report("FILLED", 2, 99.5))), update("filled", 2, 99.5));
  EXPECT_TRUE(rec->finished);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.byHub("h1"), nullptr);
  EXPECT_EQ(t.byOrderID(7), nullptr);
  EXPECT_EQ(t.byCloid("c1"), nullptr);
  EXPECT_EQ(t.checkInvariants(), "");
  // Reports after the end change nothing.
  EXPECT_EQ(text(t.apply(rec, report("CANCELED", 2))), "-");
  // The hub order may be placed again under its id.
  EXPECT_TRUE(t.registerPending(newRecord("h1", "c3")));
}

// Reports in any order: the hub's filled quantity never goes down nor above the order's.
TEST(Tracker, ReportsStepByStep) {
  struct Step {
    const char* what;
    VenueReport r;
    OrderTracker::ReportMode mode;
    std::string want;
    double reported;
  };
  using M = OrderTracker::ReportMode;
  const std::vector<Step> steps = {
      {"new: nothing to tell", report("NEW", 0), M::changes, "-", 0},
      {"new, asked by a sync", report("NEW", 0, 0), M::always, update("open", 2, 0), 0},
      {"first fill", report("PARTIALLY_FILLED", 0.5, 100), M::changes, update("partial", 0.5, 100), 0.5},
      {"the same again", report("PARTIALLY_FILLED", 0.5, 100), M::changes, "-", 0.5},
      {"an older answer", report("PARTIALLY_FILLED", 0.25, 100), M::changes, "-", 0.5},
      {"an older answer, asked by a sync", report("PARTIALLY_FILLED", 0.25, 100), M::always,
       update("partial", 0.5, 100), 0.5},
      {"more", report("PARTIALLY_FILLED", 1.5, 101), M::changes, update("partial", 1.5, 101), 1.5},
      {"more than the order (rounded up)", report("PARTIALLY_FILLED", 2.5, 101), M::changes, update("partial", 2, 101),
       2},
      {"rejected: nothing", report("REJECTED", 0), M::changes, "-", 2},
      {"cancelled: what was left", report("CANCELED", 2.5), M::changes, update("cancelled", 0, 0), 2},
  };
  OrderTracker t;
  auto rec = newRecord("h1", "c1");
  ASSERT_TRUE(t.registerPending(rec));
  t.bind(rec, 7);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(text(t.apply(rec, s.r, s.mode)), s.want);
    EXPECT_EQ(rec->reportedFilled, s.reported);
    EXPECT_EQ(t.checkInvariants(), "");
  }
  EXPECT_EQ(t.size(), 0u);
}

// While a command works on the order, its end on the stream waits for the command; fills do not.
TEST(Tracker, EndsWaitForTheCommand) {
  OrderTracker t;
  auto rec = newRecord("h1", "c1");
  ASSERT_TRUE(t.registerPending(rec));
  t.bind(rec, 7);
  t.lease(rec);
  EXPECT_TRUE(rec->leased());
  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 0.5, 100))), update("partial", 0.5, 100));
  EXPECT_EQ(text(t.apply(rec, report("CANCELED", 0.5))), "-");
  ASSERT_TRUE(rec->heldEnd().has_value());
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(text(t.release(rec)), update("cancelled", 1.5, 0));
  EXPECT_FALSE(rec->leased());
  EXPECT_EQ(t.size(), 0u);

  // A fill ends the hub order even while leased.
  auto other = newRecord("h2", "c2");
  ASSERT_TRUE(t.registerPending(other));
  t.lease(other);
  t.bind(other, 8);
  EXPECT_EQ(text(t.apply(other, report("FILLED", 2, 100))), update("filled", 2, 100));
  EXPECT_EQ(text(t.release(other)), "-");

  // A command that answers for the end itself ends the lease without applying the held end.
  auto third = newRecord("h3", "c3");
  ASSERT_TRUE(t.registerPending(third));
  t.bind(third, 9);
  t.lease(third);
  EXPECT_EQ(text(t.apply(third, report("EXPIRED", 0))), "-");
  ASSERT_TRUE(third->heldEnd().has_value());
  t.endLease(third);
  EXPECT_FALSE(third->leased());
  EXPECT_FALSE(third->heldEnd().has_value());
  EXPECT_EQ(text(t.release(third)), "-");
  EXPECT_EQ(t.size(), 1u);  // still tracked: the command reports the end
  EXPECT_EQ(t.checkInvariants(), "");
}

// A replace moves the hub order to a new exchange order: pending under the new client id,
// the old exchange id kept for its late events, fills counted over both, every key gone at
// the end.
TEST(Tracker, ReplaceCountsFillsOverBothOrders) {
  OrderTracker t;
  auto rec = newRecord("h1", "c1", 2, 100);
  ASSERT_TRUE(t.registerPending(rec));
  t.bind(rec, 7);
  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 0.5, 100))), update("partial", 0.5, 100));

  t.replaceLeg(rec, 0.5, 100, "c2", 101, 2);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.orderIDOf("h1").has_value());
  EXPECT_EQ(t.byHub("h1"), rec);
  EXPECT_EQ(t.byCloid("c1"), nullptr);
  EXPECT_EQ(t.byCloid("c2"), rec);
  EXPECT_EQ(t.byOrderID(7), rec);  // retired, still the hub order's
  EXPECT_EQ(rec->orig.Price, 101);
  EXPECT_EQ(rec->priorFilled, 0.5);
  EXPECT_EQ(t.checkInvariants(), "");

  t.bind(rec, 8);
  EXPECT_EQ(t.orderIDOf("h1"), 8);
  EXPECT_EQ(t.checkInvariants(), "");
  // The replacement's own fills count on top of the old order's, at the average price.
  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 0.5, 102))), update("partial", 1, 101));
  // A late event of the old order with nothing new.
  EXPECT_EQ(text(t.applyRetired(rec, 7, report("CANCELED", 0.5, 100))), "-");
  EXPECT_EQ(text(t.apply(rec, report("FILLED", 1.5, 102))), update("filled", 2, 101.5));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.byOrderID(7), nullptr);
  EXPECT_EQ(t.byOrderID(8), nullptr);
  EXPECT_EQ(t.checkInvariants(), "");
  // Both exchange orders are remembered for commissions that come after the end.
  EXPECT_EQ(t.endedSymbol(7), "BTC-USDT");
  EXPECT_EQ(t.endedSymbol(8), "BTC-USDT");
  EXPECT_FALSE(t.endedSymbol(9).has_value());
}

// Reconciliation and sync put an order back under all its keys, replacing whatever the maps
// held under any of them.
TEST(Tracker, RestoreReplacesUnderEveryKey) {
  OrderTracker t;
  auto a = newRecord("h1", "c1");
  ASSERT_TRUE(t.registerPending(a));
  t.bind(a, 7);
  auto b = newRecord("h2", "c2");
  ASSERT_TRUE(t.registerPending(b));

  OrderPayload orig = newRecord("h1", "")->orig;
  // h1 now stands for exchange order 9 under client id c2 (which b had).
  auto rec = t.restore("order.aster.r9", orig, 9, "c2", report("PARTIALLY_FILLED", 0.5, 100), 0.25);
  EXPECT_TRUE(a->finished);
  EXPECT_TRUE(b->finished);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.orderIDOf("h1"), 9);
  EXPECT_EQ(t.byOrderID(7), nullptr);
  EXPECT_EQ(t.byCloid("c1"), nullptr);
  EXPECT_EQ(t.byCloid("c2"), rec);
  EXPECT_EQ(t.byHub("h2"), nullptr);
  EXPECT_EQ(rec->reportedFilled, 0.75);
  EXPECT_EQ(rec->baseTopic, "order.aster.r9");
  EXPECT_EQ(t.checkInvariants(), "");
  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 0.5, 100))), "-");
  EXPECT_EQ(text(t.apply(rec, report("PARTIALLY_FILLED", 1, 100))), update("partial", 1.25, 100));
}

TEST(Tracker, EndedMemoryIsBounded) {
  OrderTracker t;
  for (int64_t i = 1; i <= static_cast<int64_t>(OrderTracker::kEndedMemo) + 10; ++i) {
    auto rec = newRecord("h" + std::to_string(i), "c" + std::to_string(i));
    ASSERT_TRUE(t.registerPending(rec));
    t.bind(rec, i);
    t.finish(rec);
  }
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.endedSymbol(1).has_value());
  EXPECT_FALSE(t.endedSymbol(10).has_value());
  EXPECT_TRUE(t.endedSymbol(11).has_value());
  EXPECT_TRUE(t.endedSymbol(OrderTracker::kEndedMemo + 10).has_value());
}

}  // namespace
}  // namespace aster
