// Answers that come too late to be believed, on the scripted exchange: a sync's answer older
// than the stream's report, and "order does not exist" about a placement whose request may still
// be on its way into the exchange.
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kPlace = "order.aster.r1";

// ---- a sync's answer older than the stream ------------------------------------------------------

// The exchange reads the order for the sync's answer, then the stream reports a fill before the
// answer arrives: the answer (still "NEW", nothing executed) changes nothing.
TEST(LateAnswers, SyncAnsweredAfterTheStreamChangesNothing) {
  struct Case {
    std::string name;
    double fill;  // reported on the stream while the query is out
    std::vector<std::string> want;
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"filled: the order stays ended", 2, {"order.aster.r1.filled [filled] 2/2/0 @99"}, 0},
      {"partly filled: no open after the fill", 0.5, {"order.aster.r1.filled [partial] 0.5/0.5/1.5 @99"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
      drain(h.out);
      h.fake->hold = [&]() -> asio::awaitable<void> {
        if (h.fake->calls.back().op != "query") co_return;
        const FakeOrder asRead = h.fake->orders.at(1001);
        co_await h.stream(h.fake->fill(1001, c.fill, 99));
        h.fake->orders[1001] = asRead;  // the answer is the order as it was read
      };
      co_await h.sync("h1");
      EnvelopeText render;
      auto got = drain(h.out);
      EXPECT_EQ(render(got), c.want);
      EXPECT_EQ(hubViolations(got), "");
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
      EXPECT_EQ(logs.with("nothing changed"),
                std::vector<std::string>{"aster: sync order=h1 status=NEW: older than the order's last report, nothing changed"});
    });
  }
}

// ---- "order does not exist" after a failed request ----------------------------------------------

OrderManagerOptions withGrace(Clock::duration grace) {
  auto o = FakeHarness::fastOptions();
  o.notFoundGrace = grace;
  o.retryBaseMs = 5;
  o.retryMaxMs = 5;
  return o;
}

// The request whose answer was lost reaches the exchange only after it first said it does not
// know the order: the order is reported as the exchange or the stream tells, not dropped.
TEST(LateAnswers, OrderThatLandsAfterNotFoundIsReported) {
  struct Case {
    std::string name;
    bool replace;  // the replacement leg of a reprice, not a placement
    bool stream;   // the fill comes on the stream; else the next question finds the order open
    std::vector<std::string> want;  // after the command's relaying
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"placement, filled on the stream", false, true, {"order.aster.r1.filled [filled] 2/2/0 @99"}, 0},
      {"placement, found open", false, false, {R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"C1"})"}, 1},
      {"replacement, filled on the stream", true, true, {"order.aster.r1.filled [filled] 2/2/0 @101"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex, withGrace(200ms));
      if (c.replace) {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
        drain(h.out);
      }
      // The (re)placement's request is lost before the exchange books it.
      const size_t placeCall = h.fake->calls.size() + (c.replace ? 1 : 0);
      h.fake->faults[placeCall] = Fault::lostBefore;
      bool done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            if (c.replace) {
              co_await h.handle("order.aster.r1.reprice",
                                R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
            } else {
              co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
            }
            done = true;
          },
          asio::detached);
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.fake->count("query") >= 1; }));
      co_await sleepFor(h.root, 2ms);
      // Now the request lands.
      const FakeOrder o = h.fake->orderOf(h.fake->calls.at(placeCall).place);
      h.fake->orders[o.id] = o;
      if (c.stream) co_await h.stream(h.fake->fill(o.id, o.qty, o.price));
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return done; }));
      EnvelopeText render;
      auto got = render(drain(h.out));
      CO_ASSERT_TRUE(!got.empty());
      got.erase(got.begin());  // the relaying
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
      if (c.tracked) EXPECT_EQ(h.orderIDOf("h1"), o.id);
    });
  }
}

// Not on the exchange: the placement is settled as never placed only once a question asked
// after the grace is answered "does not exist", and that answer is at least the second. Before,
// the order stays pending under its client order id, and the exchange is asked again.
TEST(LateAnswers, NotFoundProvesNothingWithinTheGrace) {
  struct Case {
    std::string name;
    bool failWithinGrace;  // questions after the first fail otherwise while the grace lasts
  };
  const std::vector<Case> cases = {
      {"every answer is not found", false},
      {"only one not-found answer within the grace", true},
  };
  const auto grace = 120ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex, withGrace(grace));
      h.fake->faults[0] = Fault::lostBefore;
      Clock::time_point failedAt{};
      std::vector<Clock::time_point> notFoundAskedAt;
      h.fake->hold = [&]() -> asio::awaitable<void> {
        FakeCall& call = h.fake->calls.back();
        if (call.op == "place") failedAt = Clock::now();
        if (call.op != "query") co_return;
        if (c.failWithinGrace && !notFoundAskedAt.empty() && Clock::now() < failedAt + grace) {
          call.injected = Fault::gatewayAfter;
        } else {
          notFoundAskedAt.push_back(Clock::now());
        }
      };
      bool done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
            done = true;
          },
          asio::detached);
      // Asked twice within the grace: still pending, nothing said but the relaying.
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.fake->count("query") >= 2; }));
      CO_ASSERT_TRUE(Clock::now() < failedAt + grace);  // a precondition of the check, not a timing
      EXPECT_FALSE(done);
      EXPECT_EQ(h.out.size(), 1u);
      const std::string cloid = h.fake->calls[0].place.clientOrderID;
      CO_ASSERT_TRUE(h.om->tracker().byCloid(cloid) != nullptr);
      EXPECT_EQ(h.om->tracker().byCloid(cloid)->orderID, 0);

      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return done; }));
      EnvelopeText render;
      render.name(faultError(Fault::lostBefore, "POST", "/fapi/v3/order").text, "{ERR}");
      EXPECT_EQ(render(drain(h.out)),
                (std::vector<std::string>{
                    R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                    R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"{ERR}","source":"aster"})"}));
      EXPECT_TRUE(h.untracked());
      // The answer that settled it was asked after the grace, and is not the first.
      CO_ASSERT_TRUE(notFoundAskedAt.size() >= 2);
      EXPECT_GE(notFoundAskedAt.back(), failedAt + grace);
      if (c.failWithinGrace) EXPECT_EQ(notFoundAskedAt.size(), 2u);
    });
  }
}

// A refusal with the exchange's own code needs no question: the exception at once.
TEST(LateAnswers, RefusalIsAnExceptionAtOnce) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex, withGrace(10s));
    h.fake->faults[0] = Fault::refused;
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    EnvelopeText render;
    render.name(faultError(Fault::refused, "POST", "/fapi/v3/order").text, "{ERR}");
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"{ERR}","source":"aster"})"}));
    EXPECT_EQ(h.fake->ops(), std::vector<std::string>{"place"});
    EXPECT_TRUE(h.untracked());
  });
}

// A sync by client order id of a placement left unsettled: "does not exist" is asked again with
// back-off, and an order that lands meanwhile is reported and tracked; one that never does is
// settled as never placed.
TEST(LateAnswers, SyncOfAnUnsettledPlacement) {
  struct Case {
    std::string name;
    bool lands;  // between the sync's first and second question
    std::string want;
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"lands", true, R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"","source":"sync"})", 1},
      {"never placed", false,
       R"x(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"sync","message":"aster: GET /fapi/v3/order: 400 Order does not exist. (code -2013)","source":"aster"})x",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      auto opts = withGrace(20ms);
      opts.unknownOutcomeBound = 40ms;
      FakeHarness h(ex, opts);
      // The request is lost and every question fails until the bound: the placement stays
      // unsettled, pending under its client order id.
      h.fake->faults[0] = Fault::lostBefore;
      for (size_t i = 1; i < 1000; ++i) h.fake->faults[i] = Fault::gatewayAfter;
      co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
      drain(h.out);
      const std::string cloid = h.fake->calls[0].place.clientOrderID;
      CO_ASSERT_TRUE(h.om->tracker().byCloid(cloid) != nullptr);
      EXPECT_EQ(h.om->unknownOutcomes(), 1u);  // kept, nobody asking: still unknown
      h.fake->faults.clear();
      int syncQueries = 0;
      h.fake->hold = [&]() -> asio::awaitable<void> {
        if (h.fake->calls.back().op != "query" || ++syncQueries != 2 || !c.lands) co_return;
        FakeOrder o;
        o.id = h.fake->nextID++;
        o.cloid = cloid;
        o.symbol = "BTCUSDT";
        o.side = "BUY";
        o.type = "LIMIT";
        o.qty = 2;
        o.price = 99;
        h.fake->orders[o.id] = o;
      };
      co_await h.sync("h1");
      EnvelopeText render;
      EXPECT_EQ(render(drain(h.out)), std::vector<std::string>{c.want});
      EXPECT_EQ(syncQueries, 2);
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
      if (c.lands) EXPECT_EQ(h.orderIDOf("h1"), 1001);
      EXPECT_EQ(h.om->unknownOutcomes(), 0u);
    });
  }
}

// Orders whose outcome is unknown are counted while the exchange is asked about them (a
// placement, a cancel, either leg of a replace whose request was lost), and not once settled.
TEST(LateAnswers, UnknownOutcomesAreCountedWhileAsked) {
  const std::string reprice = R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})";
  struct Case {
    std::string name;
    bool placedFirst;
    std::string topic, payload;
    size_t lostCall;
  };
  const std::vector<Case> cases = {
      {"placement", false, kPlace, Harness::placePayload("h1", 2, 99), 0},
      {"cancel", true, "order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})", 1},
      {"cancel leg of a reprice", true, "order.aster.r1.reprice", reprice, 1},
      {"new order of a reprice", true, "order.aster.r1.reprice", reprice, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      if (c.placedFirst) {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
        drain(h.out);
      }
      EXPECT_EQ(h.om->unknownOutcomes(), 0u);
      h.fake->faults[c.lostCall] = Fault::lostBefore;
      std::vector<size_t> whileAsked;
      h.fake->hold = [&]() -> asio::awaitable<void> {
        if (h.fake->calls.back().op == "query") whileAsked.push_back(h.om->unknownOutcomes());
        co_return;
      };
      co_await h.handle(c.topic, c.payload);
      CO_ASSERT_TRUE(!whileAsked.empty());
      EXPECT_EQ(whileAsked, std::vector<size_t>(whileAsked.size(), 1u));
      EXPECT_EQ(h.om->unknownOutcomes(), 0u);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

}  // namespace
}  // namespace aster
