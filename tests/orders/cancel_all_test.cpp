// Cancel-all: the bookkeeping step by step, then runs against the scripted exchange: tracked and
// unclaimed orders, a fault at every call in turn, and the deadline with orders left open.
#include "orders/cancel_all.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;
using Machine = CancelAllMachine;
using TS = CancelAllMachine::TargetState;

OrderResponse openOrder(int64_t id, std::string cloid) {
  OrderResponse r;
  r.OrderID = id;
  r.ClientOrderID = std::move(cloid);
  r.Symbol = "BTCUSDT";
  r.Status = "NEW";
  return r;
}

std::vector<std::string> ids(const std::vector<CancelTarget>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(std::to_string(t.orderID) + "/" + t.cloid);
  return out;
}

TEST(CancelAllMachine, StepByStep) {
  const auto t0 = Clock::now();
  Machine m({"BTCUSDT", "ETHUSDT", "BTCUSDT"}, 2, 100, 400, [] { return 1.0; });
  m.track({"BTCUSDT", 11, "a"});
  m.track({"BTCUSDT", 0, "p"});  // a placement not answered yet

  // Every list is asked at once, each once; the two tracked orders go out, the limit holds.
  EXPECT_EQ(m.listsDue(t0), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_TRUE(m.listsDue(t0).empty());
  EXPECT_EQ(ids({*m.nextCancel(t0)}), std::vector<std::string>{"11/a"});
  EXPECT_EQ(ids({*m.nextCancel(t0)}), std::vector<std::string>{"0/p"});
  EXPECT_FALSE(m.nextCancel(t0));
  EXPECT_EQ(m.inFlight(), 2u);

  // The list shows both tracked orders (the pending one with its exchange id now) and one no
  // hub order claims; ETHUSDT has none.
  m.listed("BTCUSDT", {openOrder(11, "a"), openOrder(12, "p"), openOrder(13, "x")}, t0);
  m.listed("ETHUSDT", {}, t0);
  EXPECT_EQ(m.count(TS::pending), 1u);
  EXPECT_FALSE(m.nextCancel(t0));  // two in flight already

  m.answered({"BTCUSDT", 11, "a"}, Machine::Result::cancelled, t0);
  m.answered({"BTCUSDT", 12, "p"}, Machine::Result::failed, t0);  // known by its exchange id now
  EXPECT_EQ(ids({*m.nextCancel(t0)}), std::vector<std::string>{"13/x"});
  EXPECT_FALSE(m.nextCancel(t0 + std::chrono::milliseconds(99)));  // the failed one waits its back-off
  EXPECT_EQ(m.nextWake(), t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(ids({*m.nextCancel(t0 + std::chrono::milliseconds(100))}), std::vector<std::string>{"12/p"});
  m.answered({"BTCUSDT", 13, "x"}, Machine::Result::gone, t0);
  m.answered({"BTCUSDT", 12, "p"}, Machine::Result::cancelled, t0);
  EXPECT_FALSE(m.finished());  // BTCUSDT not seen empty since

  // The list is asked again after the back-off of a non-empty list; it still shows 11 (older than
  // the answer): cancelled again, the exchange's "unknown order" settles it, still counted as
  // cancelled.
  EXPECT_TRUE(m.listsDue(t0).empty());
  const auto t1 = t0 + std::chrono::milliseconds(100);
  EXPECT_EQ(m.listsDue(t1), std::vector<std::string>{"BTCUSDT"});
  m.listed("BTCUSDT", {openOrder(11, "a")}, t1);
  EXPECT_EQ(ids({*m.nextCancel(t1)}), std::vector<std::string>{"11/a"});
  m.answered({"BTCUSDT", 11, "a"}, Machine::Result::gone, t1);
  const auto t2 = t1 + std::chrono::milliseconds(200);
  EXPECT_EQ(m.listsDue(t2), std::vector<std::string>{"BTCUSDT"});
  m.listed("BTCUSDT", {}, t2);
  EXPECT_TRUE(m.finished());
  EXPECT_EQ(m.count(TS::cancelled), 2u);
  EXPECT_EQ(m.count(TS::gone), 1u);
  EXPECT_TRUE(m.unsettled().empty());
}

TEST(CancelAllMachine, AFailedListIsAskedAgainAfterItsBackoff) {
  const auto t0 = Clock::now();
  Machine m({"BTCUSDT"}, 4, 100, 400, [] { return 1.0; });
  EXPECT_EQ(m.listsDue(t0).size(), 1u);
  m.listFailed("BTCUSDT", t0);
  EXPECT_FALSE(m.finished());
  EXPECT_TRUE(m.listsDue(t0 + std::chrono::milliseconds(99)).empty());
  EXPECT_EQ(m.listsDue(t0 + std::chrono::milliseconds(100)).size(), 1u);
  m.listed("BTCUSDT", {}, t0);
  EXPECT_TRUE(m.finished());
}

// Two hub orders resting and one order no hub order claims.
struct CancelAllFixture {
  explicit CancelAllFixture(Executor ex) : h(ex) {}

  asio::awaitable<void> arrange() {
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99));
    co_await h.handle("order.aster.r2", Harness::placePayload("h2", 1, 98));
    drain(h.out);
    FakeOrder stray;
    stray.id = 5000;
    stray.cloid = "stray";
    stray.symbol = "BTCUSDT";
    stray.side = "SELL";
    stray.type = "LIMIT";
    stray.qty = 1;
    stray.price = 120;
    h.fake->orders[stray.id] = stray;
  }

  CancelAllOptions options(Clock::duration deadline = std::chrono::seconds(5)) const {
    CancelAllOptions o;
    o.requestID = "req-1";
    o.deadline = deadline;
    o.retryBaseMs = 5;
    o.retryMaxMs = 20;
    o.jitter = [] { return 1.0; };
    return o;
  }

  size_t openOnExchange() const {
    size_t n = 0;
    for (const auto& [id, o] : h.fake->orders) n += o.open();
    return n;
  }

  FakeHarness h;
};

TEST(CancelAll, CancelsTrackedAndUnclaimedOrders) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    CancelAllFixture f(ex);
    co_await f.arrange();
    f.h.fake->calls.clear();
    CancelAllReport r = co_await runCancelAll(f.h.root, f.h.om, f.options());
    EXPECT_EQ(f.openOnExchange(), 0u);
    EXPECT_EQ(r.cancelled, 3u);
    EXPECT_EQ(r.alreadyGone, 0u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_TRUE(f.h.untracked());
    auto envs = co_await f.h.take(2);
    EnvelopeText text;
    auto got = text(envs);
    std::sort(got.begin(), got.end());  // the cancels run side by side
    EXPECT_EQ(got, (std::vector<std::string>{
                              R"(order.aster.r1.cancelled [cancelled] 2/0/2 @99 {"action":"cancel_all","requested_by":"hub","venue_oid":1001})",
                              R"(order.aster.r2.cancelled [cancelled] 1/0/1 @98 {"action":"cancel_all","requested_by":"hub","venue_oid":1002})"}));
    // BTCUSDT listed twice: once to find, once to see nothing is left; ETHUSDT once, empty.
    EXPECT_EQ(f.h.fake->count("cancel"), 3u);
    EXPECT_EQ(f.h.fake->count("openOrders"), 3u);
    EXPECT_EQ(encodeCancelAllReport(r),
              R"({"account_id":"acct-1","request_id":"req-1","by":"hub","halt":false,"cancelled":3,"already_gone":0,)"
              R"("failed":0,"still_open":[]})");
  });
}

// Each exchange call of the run fails in turn, in every way: the run still ends with nothing open
// on the exchange, each hub order ended once, and every order counted once.
TEST(CancelAll, AFaultAtEveryStepInTurn) {
  for (Fault fl : everyFault()) {
    for (size_t step = 0; step < 10; ++step) {
      SCOPED_TRACE(fmt::format("{} at call {}", faultName(fl), step));
      runIo([&](Executor ex) -> asio::awaitable<void> {
        CancelAllFixture f(ex);
        co_await f.arrange();
        f.h.fake->faults[f.h.fake->calls.size() + step] = fl;
        CancelAllReport r = co_await runCancelAll(f.h.root, f.h.om, f.options());
        EXPECT_EQ(f.openOnExchange(), 0u);
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(r.cancelled + r.alreadyGone, 3u);
        EXPECT_TRUE(f.h.untracked());
        auto envs = co_await f.h.take(2, std::chrono::seconds(2));
        auto got = topics(envs);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"order.aster.r1.cancelled [cancelled]",
                                                          "order.aster.r2.cancelled [cancelled]"}));
        EXPECT_EQ(hubViolations(envs), "");
      });
    }
  }
}

// An exchange that refuses every cancel: at the deadline the orders still open are in the report
// and the log, and each hub order gets an exception.
TEST(CancelAll, WhatIsStillOpenAtTheDeadlineIsReported) {
  LogCapture logs;
  runIo([](Executor ex) -> asio::awaitable<void> {
    CancelAllFixture f(ex);
    co_await f.arrange();
    // Every cancel is refused; the lists go through.
    f.h.fake->beforeAnswer = [fk = f.h.fake.get()](const FakeCall& c) {
      if (c.op == "cancel") fk->calls.back().injected = Fault::refused;
    };
    CancelAllReport r = co_await runCancelAll(f.h.root, f.h.om, f.options(std::chrono::milliseconds(200)));
    EXPECT_EQ(r.cancelled, 0u);
    EXPECT_EQ(r.failed, 3u);
    EXPECT_EQ(f.openOnExchange(), 3u);
    EXPECT_EQ(encodeCancelAllReport(r),
              R"({"account_id":"acct-1","request_id":"req-1","by":"hub","halt":false,"cancelled":0,"already_gone":0,)"
              R"("failed":3,"still_open":[{"symbol":"BTC-USDT","venue_oid":1001,"cloid":")" +
                  f.h.fake->orders.at(1001).cloid + R"(","order_id":"h1"},{"symbol":"BTC-USDT","venue_oid":1002,)"
              R"("cloid":")" + f.h.fake->orders.at(1002).cloid +
                  R"(","order_id":"h2"},{"symbol":"BTC-USDT","venue_oid":5000,"cloid":"stray"}]})");
    auto envs = co_await f.h.take(2);
    EnvelopeText text;
    auto got = text(envs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"cancel_all","message":"still open on the exchange after cancel-all's 0.2s deadline","source":"aster","venue_oid":1001})",
                  R"(order.aster.r2.exception [exception] 1/0/0 @98 {"action":"cancel_all","message":"still open on the exchange after cancel-all's 0.2s deadline","source":"aster","venue_oid":1002})"}));
    EXPECT_EQ(f.h.om->tracker().size(), 2u);  // still tracked: they are open
  });
  EXPECT_EQ(logs.with("cancel-all (by hub"), std::vector<std::string>{
      R"(aster: account="acct-1" cancel-all (by hub, request req-1): cancelled=0 already_gone=0 failed=3 still open: BTC-USDT:1001(h1) BTC-USDT:1002(h2) BTC-USDT:5000)"});
}

}  // namespace
}  // namespace aster
