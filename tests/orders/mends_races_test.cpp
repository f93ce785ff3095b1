// Orders under faults, on the scripted exchange: updates racing replies, commands that must not
// be lost, the limit on syncs, and the tracked-order count.
#include <limits>

#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kPlace = "order.aster.r1";

// ---- updates never go backwards ----------------------------------------------------------------

// The stream settles an order before its placing or replace reply: no "open" follows, and
// nothing stays tracked once it ended.
TEST(Races, StreamBeforeTheReply) {
  struct Case {
    std::string name;
    bool replace;
    double price;   // of the placement (0: market)
    double filled;  // reported by the stream before the reply
    std::vector<std::string> tail;  // the envelopes after the command's relaying
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"market order filled", false, 0, 2, {"order.aster.r1.filled [filled] 2/2/0 @100"}, 0},
      {"limit order partly filled", false, 99, 0.5, {"order.aster.r1.filled [partial] 0.5/0.5/1.5 @99"}, 1},
      {"limit order filled", false, 99, 2, {"order.aster.r1.filled [filled] 2/2/0 @99"}, 0},
      {"replacement partly filled", true, 99, 0.5, {"order.aster.r1.filled [partial] 0.5/0.5/1.5 @101"}, 1},
      {"replacement filled", true, 99, 2, {"order.aster.r1.filled [filled] 2/2/0 @101"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      if (c.replace) {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, c.price));
        drain(h.out);
      }
      int places = 0;
      h.fake->afterEffect = [&](const FakeCall& call) -> asio::awaitable<void> {
        if (call.op != "place" || ++places != 1) co_return;  // the placement (or replacement) under test
        const int64_t id = h.fake->nextID - 1;
        FakeOrder& o = h.fake->orders.at(id);
        if (o.type == "MARKET") co_await h.stream(ScriptedExchange::eventOf(o));
        else co_await h.stream(h.fake->fill(id, c.filled, o.price));
      };
      if (c.replace) {
        co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
      } else {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, c.price));
      }
      EnvelopeText render;
      auto got = render(drain(h.out));
      CO_ASSERT_TRUE(!got.empty());
      got.erase(got.begin());  // the relaying
      EXPECT_EQ(got, c.tail);
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

// An end that the stream reports while a command is out waits for the command's answer: a
// post-only order that expires at once gets the placement's exception, not a "cancelled" first.
TEST(Races, ExpiredAtOnceGetsThePlacementsAnswer) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->afterEffect = [&](const FakeCall&) -> asio::awaitable<void> {
      co_await h.stream(h.fake->end(1001, "EXPIRED"));
    };
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99, R"(,"post_only":true)"));
    EnvelopeText render;
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"order EXPIRED with no fill","source":"aster"})"}));
    EXPECT_TRUE(h.untracked());
  });
}

// A market order that filled in part and then ended is reported with its fill, not as "no fill".
TEST(Races, EndedAtOnceWithAFill) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->afterEffect = [&](const FakeCall&) -> asio::awaitable<void> {
      FakeOrder& o = h.fake->orders.at(1001);
      o.executed = 0.5;
      o.notional = 50;
      o.status = "EXPIRED";
      co_return;
    };
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 0));
    EnvelopeText render;
    auto got = render(drain(h.out));
    CO_ASSERT_TRUE(got.size() == 2);
    EXPECT_EQ(got[1], "order.aster.r1.cancelled [cancelled] 1.5/0.5/1.5 @0");
    EXPECT_TRUE(h.untracked());
  });
}

// A placement or replacement the reply already calls filled: the stream's trade event, which
// alone carries the commission, comes a moment after the reply and finishes the order, so the
// one "filled" update carries the fee. Without the stream the reply's word stands.
TEST(Races, FilledInTheReplyCarriesTheStreamsFee) {
  struct Case {
    std::string name;
    bool replace;
    bool stream;  // the stream reports the fill after the reply
    std::string want;
  };
  const std::vector<Case> cases = {
      {"market order", false, true, "order.aster.r1.filled [filled] 2/2/0 @100 fee=0.08"},
      {"market order, no stream", false, false, "order.aster.r1.filled [filled] 2/2/0 @100 fee=0"},
      {"replacement that crosses", true, true, "order.aster.r1.filled [filled] 2/2/0 @101 fee=0.08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      if (c.replace) {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
        drain(h.out);
      }
      int places = 0;
      h.fake->afterEffect = [&](const FakeCall& call) -> asio::awaitable<void> {
        if (call.op != "place" || ++places != 1) co_return;
        const int64_t id = h.fake->nextID - 1;
        AsterOrderTradeUpdate ev;
        if (c.replace) {
          ev = h.fake->fill(id, 2, 101, 0.08);  // crosses at once: the reply says FILLED
        } else {
          ev = ScriptedExchange::eventOf(h.fake->orders.at(id));
          ev.ExecutionType = "TRADE";
          ev.Commission = "0.08";
        }
        if (!c.stream) co_return;
        // The trade event comes just after the reply.
        asio::co_spawn(
            ex,
            [&h, ev]() -> asio::awaitable<void> {
              co_await sleepFor(h.root, 2ms);
              co_await h.stream(ev);
            },
            asio::detached);
      };
      if (c.replace) {
        co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
      } else {
        co_await h.handle(kPlace, Harness::placePayload("h1", 2, 0));
      }
      auto envs = co_await h.take(2);
      CO_ASSERT_TRUE(envs.size() == 2);
      EnvelopeText render;
      EXPECT_EQ(render(envs[1]) + " fee=" + formatG(payloadOf(envs[1]).Fee), c.want);
      EXPECT_TRUE(h.untracked());
    });
  }
}

// A commission the stream reports just after the order ended still reaches the fee total.
TEST(Races, CommissionAfterTheEnd) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 0));  // filled in the reply
    EXPECT_TRUE(h.untracked());
    auto ev = ScriptedExchange::eventOf(h.fake->orders.at(1001));
    ev.ExecutionType = "TRADE";
    ev.Commission = "0.08";
    co_await h.stream(ev);
    auto fee = h.fees->tryPop();
    CO_ASSERT_TRUE(fee.has_value());
    EXPECT_EQ(fee->symbol, "BTC-USDT");
    EXPECT_EQ(fee->delta, 0.08);
    drain(h.out);
    ev.OrderID = 5;  // an order never tracked counts nothing
    co_await h.stream(ev);
    EXPECT_TRUE(h.fees->empty());
    EXPECT_TRUE(h.out.empty());
  });
}

// ---- no order command is lost without a word ---------------------------------------------------

TEST(Commands, DuplicateOrderIDIsRefused) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    drain(h.out);
    co_await h.handle(kPlace, Harness::placePayload("h1", 3, 98));
    EnvelopeText render;
    EXPECT_EQ(render(drain(h.out)),
              std::vector<std::string>{
                  R"(order.aster.r1.exception [exception] 3/0/0 @98 {"action":"place","message":"duplicate order_id","source":"aster"})"});
    EXPECT_EQ(h.fake->ops(), std::vector<std::string>{"place"});
    EXPECT_EQ(h.orderIDOf("h1"), 1001);
    CO_ASSERT_TRUE(h.om->tracker().byOrderID(1001) != nullptr);
    EXPECT_EQ(h.om->tracker().byOrderID(1001)->orig.Qty, 2);
    EXPECT_EQ(logs.with("duplicate"), std::vector<std::string>{"aster: order h1: duplicate order_id, refused"});
  });
}

TEST(Commands, NumbersTheExchangeMustNeverSee) {
  struct Case {
    double qty, price;
    std::string message;  // empty: both may go out
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {1, -5, "price -5 is not valid: give a positive price, or 0 for a market order"},
      {1, nan, "price NaN is not valid: give a positive price, or 0 for a market order"},
      {1, inf, "price +Inf is not valid: give a positive price, or 0 for a market order"},
      {nan, 100, "qty NaN is not a finite number"},
      {-inf, 100, "qty -Inf is not a finite number"},
      {1, 0, ""},  // a market order
      {-1, 100, ""},  // refused later, as a quantity that rounds to zero
  };
  for (const auto& c : cases) EXPECT_EQ(unsendableNumbers(c.qty, c.price), c.message) << c.qty << " @" << c.price;

  // A command with such a number is refused before anything is registered or sent (JSON carries
  // no NaN or infinity: a negative price is what a hub can send).
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    co_await h.handle(kPlace, Harness::placePayload("h1", 1, -5));
    auto got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(got[0].Topic, "order.aster.r1.exception");
    EXPECT_EQ(payloadOf(got[0]).Meta.at("message").text, metaString(cases[0].message).text);
    EXPECT_TRUE(h.fake->calls.empty());
    EXPECT_TRUE(h.untracked());
    EXPECT_EQ(logs.lines, std::vector<std::string>{"aster: order h1: " + cases[0].message});
  });
}

// A command dropped because the orders queue was full is answered; our own updates coming back
// are not commands.
TEST(Commands, DroppedOnAFullQueueIsAnswered) {
  struct Case {
    std::string topic, payload, want;
  };
  const std::vector<Case> cases = {
      {"order.aster.r1", Harness::placePayload("h1", 2, 99),
       R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"orders queue full — command dropped, not carried out","source":"aster"})"},
      {"order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})",
       R"(order.aster.r1.exception [exception] 0/0/0 @0 {"action":"cancel","message":"orders queue full — command dropped, not carried out","source":"aster"})"},
      {"expiry.aster.r1", R"({"order_id":"h1","qty":"garbled"})",
       R"(order.aster.r1.exception [exception] 0/0/0 @0 {"action":"expiry","message":"orders queue full — command dropped, not carried out","source":"aster"})"},
      {"order.aster.r1.open", R"({"order_id":"h1","status":"open"})", ""},
      {"order.aster.r1", R"({"order_id":7,"status":"new"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    metrics::Registry reg;
    metrics::install(&reg);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      h.om->rejectDropped(h.root, commandEnvelope(c.topic, c.payload));
      co_await sleepFor(h.root, 10ms);
      EnvelopeText render;
      auto got = drain(h.out);
      EXPECT_EQ(render(got), c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
      for (const auto& e : got) EXPECT_EQ(payloadOf(e).AccountID, kAccount);
      EXPECT_TRUE(h.fake->calls.empty());
    });
    // Each command answered counts once as refused for a full queue; what is no command, not.
    const std::string series = fmt::format("\naster_orders_rejected_total{{account=\"{}\",reason=\"queue_full\"}} 1\n", kAccount);
    EXPECT_EQ(reg.scrape().find(series) != std::string::npos, !c.want.empty()) << reg.scrape();
    metrics::install(nullptr);
  }
}

// ---- sync cannot storm the exchange ------------------------------------------------------------

TEST(Sync, AtMostFourQueriesAtOnceTheRestInOrder) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    for (int i = 1; i <= 7; ++i) co_await h.handle(kPlace, Harness::placePayload("h" + std::to_string(i), 1, 99));
    drain(h.out);
    size_t inFlight = 0, most = 0;
    int released = 0;
    Waker gate;
    h.fake->hold = [&]() -> asio::awaitable<void> {
      ++inFlight;
      most = std::max(most, inFlight);
      const int mine = static_cast<int>(h.fake->calls.size());
      while (released < mine - 7) co_await gate.wait(h.root);
      --inFlight;
    };
    for (int i = 1; i <= 7; ++i)
      co_await h.handle("order.aster.r1.sync", fmt::format(R"({{"order_id":"h{}","symbol":"BTC-USDT"}})", i), "order.sync");
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return inFlight == 4; }));
    co_await sleepFor(h.root, 10ms);
    EXPECT_EQ(h.fake->count("query"), 4u);  // the others wait their turn
    // Every question is let through, one at a time, whatever happened above.
    while (released < 7) {
      ++released;
      gate.notify();
      co_await sleepFor(h.root, 2ms);
    }
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.out.size() == 7 && inFlight == 0; }));
    EXPECT_EQ(most, 4u);
    std::vector<int64_t> asked;
    for (const auto& c : h.fake->calls)
      if (c.op == "query") asked.push_back(c.ref.OrderID);
    EXPECT_EQ(asked, (std::vector<int64_t>{1001, 1002, 1003, 1004, 1005, 1006, 1007}));
  });
}

// ---- the tracked-order count for the soak -----------------------------------------------------

TEST(TrackedCount, LoggedWhenItChangesAtMostOncePerPeriod) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto opts = FakeHarness::fastOptions();
    opts.countLogPeriod = 200ms;
    FakeHarness h(ex, opts);
    auto runCtx = h.root.withCancel();
    asio::co_spawn(ex, h.om->run(runCtx, std::make_shared<EnvelopeQueue>(8)), asio::detached);
    auto lines = [&] { return logs.with("tracked_orders="); };
    co_await sleepFor(h.root, 20ms);
    EXPECT_TRUE(lines().empty());  // nothing tracked yet: nothing to say
    co_await h.handle(kPlace, Harness::placePayload("h1", 1, 99));
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return lines().size() == 1; }));
    // Three changes within one period make one line, with the count at its end.
    co_await h.handle(kPlace, Harness::placePayload("h2", 1, 99));
    co_await h.handle(kPlace, Harness::placePayload("h3", 1, 99));
    co_await h.handle("order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})");
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return lines().size() == 2; }));
    for (const char* id : {"h2", "h3"})
      co_await h.handle("order.aster.r1.cancel", fmt::format(R"({{"order_id":"{}","symbol":"BTC-USDT"}})", id));
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return lines().size() == 3; }));
    EXPECT_EQ(lines(), (std::vector<std::string>{R"(aster: account_id="acct-1" tracked_orders=1)",
                                                 R"(aster: account_id="acct-1" tracked_orders=2)",
                                                 R"(aster: account_id="acct-1" tracked_orders=0)"}));
    runCtx.cancel();
  });
}

}  // namespace
}  // namespace aster
