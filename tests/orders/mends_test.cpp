// Orders under faults, on the scripted exchange: outcomes left unknown, replaces after fills,
// fills during a replace and a gap in the stream (races, commands and syncs are
// mends_races_test.cpp's).
#include <algorithm>

#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

const std::string kPlace = "order.aster.r1";

std::string venueOf(const std::shared_ptr<ScriptedExchange>& fake, int64_t id) {
  const FakeOrder& o = fake->orders.at(id);
  return fmt::format("{} {} {}@{} {}", o.type, o.side, formatG(o.qty), formatG(o.price), o.status);
}

// ---- an unknown outcome is not a failure -------------------------------------------------------

// The reply is lost after the exchange booked the order: it is asked for by its client order id
// and reported open.
TEST(UnknownOutcome, PlacedAfterAllIsReportedOpen) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->faults[0] = Fault::timeoutAfter;
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    EnvelopeText render;
    EXPECT_EQ(render(drain(h.out)), (std::vector<std::string>{
                                        R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                                        R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"C1"})"}));
    EXPECT_EQ(h.fake->ops(), (std::vector<std::string>{"place", "query"}));
    CO_ASSERT_TRUE(h.fake->calls.size() == 2);
    const std::string cloid = h.fake->calls[0].place.clientOrderID;
    EXPECT_EQ(h.fake->calls[1].ref.OrderID, 0);
    EXPECT_EQ(h.fake->calls[1].ref.ClientOrderID, cloid);
    EXPECT_EQ(h.orderIDOf("h1"), 1001);
    EXPECT_EQ(logs.lines,
              (std::vector<std::string>{
                  "aster: place order h1 cloid=" + cloid +
                      ": outcome unknown, asking the exchange: aster: POST /fapi/v3/order: context deadline exceeded",
                  "aster: placed order=h1 aster_order_id=1001 status=NEW"}));
  });
}

// Found partly filled (the stream's report of it was lost): reported as its state says, with no
// "open" after the fill.
TEST(UnknownOutcome, FoundPartlyFilledIsReportedSo) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->faults[0] = Fault::gatewayAfter;
    h.fake->afterEffect = [&](const FakeCall&) -> asio::awaitable<void> {
      h.fake->fill(1001, 0.5, 99);
      co_return;
    };
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    EnvelopeText render;
    EXPECT_EQ(render(drain(h.out)), (std::vector<std::string>{
                                        R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                                        "order.aster.r1.filled [partial] 0.5/0.5/1.5 @99"}));
    EXPECT_EQ(h.orderIDOf("h1"), 1001);
    CO_ASSERT_TRUE(h.om->tracker().byOrderID(1001) != nullptr);
    EXPECT_FALSE(h.om->tracker().byOrderID(1001)->leased());
  });
}

// Asked again with back-off while the answers fail; at the bound, an exception says the outcome
// is unknown, and the order stays tracked under its client order id: a later stream event
// still reports it.
TEST(UnknownOutcome, StillUnknownAtTheBoundStaysTracked) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->faults[0] = Fault::timeoutAfter;
    for (size_t i = 1; i < 1000; ++i) h.fake->faults[i] = Fault::gatewayAfter;
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    EnvelopeText render;
    const std::string err = faultError(Fault::timeoutAfter, "POST", "/fapi/v3/order").text;
    render.name(err, "{ERR}");
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"order outcome unknown: not confirmed by the exchange within 0.3s, still tracked — {ERR}","source":"aster"})"}));
    const size_t queries = h.fake->count("query");
    EXPECT_GE(queries, 3u);  // asked again, not once
    EXPECT_LT(queries, 100u);  // with back-off, not in a loop
    const std::string cloid = h.fake->calls[0].place.clientOrderID;
    EXPECT_EQ(h.om->tracker().size(), 1u);
    EXPECT_FALSE(h.om->tracker().orderIDOf("h1").has_value());
    auto rec = h.om->tracker().byCloid(cloid);
    CO_ASSERT_TRUE(rec != nullptr);
    EXPECT_FALSE(rec->leased());
    EXPECT_EQ(logs.with("outcome still unknown"),
              std::vector<std::string>{"aster: place order h1 cloid=" + cloid +
                                       ": outcome still unknown, kept under its client order id"});

    // The stream reports the order: it is bound and reported.
    co_await h.stream(h.fake->fill(1001, 0.5, 99, 0.01));
    EXPECT_EQ(render(drain(h.out)), std::vector<std::string>{"order.aster.r1.filled [partial] 0.5/0.5/1.5 @99"});
    EXPECT_EQ(h.orderIDOf("h1"), 1001);
    EXPECT_EQ(h.om->tracker().checkInvariants(), "");
  });
}

// The exchange does not know the order, asked twice (here the grace is 1 ms): the placement's
// exception with the original error, and nothing stays tracked.
TEST(UnknownOutcome, NotOnTheExchangeIsTheRefusal) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    h.fake->faults[0] = Fault::gatewayAfter;
    h.fake->afterEffect = [&](const FakeCall&) -> asio::awaitable<void> {
      h.fake->orders.clear();  // the 502 came before the exchange booked anything after all
      co_return;
    };
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    const std::string err = faultError(Fault::gatewayAfter, "POST", "/fapi/v3/order").text;
    EnvelopeText render;
    render.name(err, "{ERR}");
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})",
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"{ERR}","source":"aster"})"}));
    EXPECT_EQ(h.fake->ops(), (std::vector<std::string>{"place", "query", "query"}));
    EXPECT_TRUE(h.untracked());
    EXPECT_EQ(logs.withPrefix("aster: place order h1: "), std::vector<std::string>{"aster: place order h1: " + err});
  });
}

// The stream tells first while the answers fail: the manager stops asking and answers as the
// stream says (open; or ended at once, as a placement that ended with no fill).
TEST(UnknownOutcome, TheStreamSettlesItFirst) {
  struct Case {
    std::string status;  // of the order on the stream
    std::string want;    // after the relaying
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"NEW", R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"C1"})", 1},
      {"EXPIRED",
       R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"order EXPIRED with no fill","source":"aster"})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      // The reply is lost after the exchange booked the order, and the answers fail for a while.
      h.fake->faults[0] = Fault::timeoutAfter;
      for (size_t i = 1; i < 1000; ++i) h.fake->faults[i] = Fault::gatewayAfter;
      bool done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
            done = true;
          },
          asio::detached);
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.fake->count("query") >= 1; }));
      CO_ASSERT_TRUE(!done);
      if (c.status != "NEW") h.fake->end(1001, c.status);
      co_await h.stream(ScriptedExchange::eventOf(h.fake->orders.at(1001)));
      CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return done; }));
      EXPECT_LE(h.fake->count("query"), 2u);  // no question after the stream told
      EnvelopeText render;
      EXPECT_EQ(render(drain(h.out)),
                (std::vector<std::string>{
                    R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})", c.want}));
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

// A cancel whose outcome stays unknown: an exception saying so, the order stays tracked, and
// the stream's later report of the end reaches the hub.
TEST(UnknownOutcome, CancelStillUnknown) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    drain(h.out);
    for (size_t i = 1; i < 1000; ++i) h.fake->faults[i] = Fault::gatewayAfter;
    co_await h.handle("order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})");
    EnvelopeText render;
    render.name(faultError(Fault::gatewayAfter, "DELETE", "/fapi/v3/order").text, "{ERR}");
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"cancel","requested_by":"user","venue_oid":1001})",
                  R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"cancel","message":"cancel outcome unknown: not confirmed by the exchange within 0.3s, still tracked — {ERR}","source":"aster","venue_oid":1001})"}));
    EXPECT_EQ(h.orderIDOf("h1"), 1001);
    CO_ASSERT_TRUE(h.om->tracker().byOrderID(1001) != nullptr);
    EXPECT_FALSE(h.om->tracker().byOrderID(1001)->leased());
    co_await h.stream(ScriptedExchange::eventOf(h.fake->orders.at(1001)));  // CANCELED
    EXPECT_EQ(render(drain(h.out)), std::vector<std::string>{"order.aster.r1.cancelled [cancelled] 2/0/2 @99"});
    EXPECT_TRUE(h.untracked());
  });
}

// ---- a replace never over-executes -------------------------------------------------------------

// The replacement is for what is left; its fills count on top of the old order's.
TEST(Replace, ReplacementForWhatIsLeftAndFillsCountedOverBoth) {
  struct Case {
    std::string topic, meta;
    std::string replacement;  // the new exchange order
    std::string open;         // the replace's "open" update
    std::vector<std::pair<double, std::string>> fills;  // of the replacement, and the update
  };
  const std::vector<Case> cases = {
      {"order.aster.r1.reprice", R"({"new_price":101})", "LIMIT BUY 1.5@101 NEW",
       R"(order.aster.r1.open [open] 2/0/0 @101 {"action":"reprice","venue_oid":1002})",
       {{1, "order.aster.r1.filled [partial] 1.5/1.5/0.5 @100.33333333333333"},
        {0.5, "order.aster.r1.filled [filled] 2/2/0 @100.5"}}},
      {"order.aster.r1.resize", R"({"new_qty":3})", "LIMIT BUY 2.5@99 NEW",
       R"(order.aster.r1.open [open] 3/0/0 @99 {"action":"resize","venue_oid":1002})",
       {{2.5, "order.aster.r1.filled [filled] 3/3/0 @99"}}},
      {"order.aster.r1.resize", R"({"new_qty":1})", "LIMIT BUY 0.5@99 NEW",
       R"(order.aster.r1.open [open] 1/0/0 @99 {"action":"resize","venue_oid":1002})",
       {{0.25, "order.aster.r1.filled [partial] 0.75/0.75/0.25 @99"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.meta);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
      co_await h.stream(h.fake->fill(1001, 0.5, 99));
      drain(h.out);
      co_await h.handle(c.topic, R"({"order_id":"h1","symbol":"BTC-USDT","meta":)" + c.meta + "}");
      EnvelopeText render;
      auto got = drain(h.out);
      CO_ASSERT_TRUE(got.size() == 2);
      EXPECT_EQ(render(got[1]), c.open);
      EXPECT_EQ(venueOf(h.fake, 1002), c.replacement);
      for (const auto& [qty, want] : c.fills) {
        const double price = h.fake->orders.at(1002).price;
        co_await h.stream(h.fake->fill(1002, qty, price));
        EXPECT_EQ(render(drain(h.out)), std::vector<std::string>{want});
      }
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

// Nothing left after what the old order executed: no replacement, the hub order is filled.
TEST(Replace, NothingLeftIsFilled) {
  struct Case {
    std::string name;
    double filled;    // of the old order before the replace
    std::string cmd;  // topic suffix and meta
    std::string want;
  };
  const std::vector<Case> cases = {
      {"resize to what was executed", 0.5, R"(resize {"new_qty":0.5})", "order.aster.r1.filled [filled] 0.5/0.5/0 @99"},
      {"resize below what was executed", 1.5, R"(resize {"new_qty":1})", "order.aster.r1.filled [filled] 1.5/1.5/0 @99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
      co_await h.stream(h.fake->fill(1001, c.filled, 99));
      drain(h.out);
      const auto sp = c.cmd.find(' ');
      co_await h.handle("order.aster.r1." + c.cmd.substr(0, sp),
                        R"({"order_id":"h1","symbol":"BTC-USDT","meta":)" + c.cmd.substr(sp + 1) + "}");
      EnvelopeText render;
      auto got = drain(h.out);
      CO_ASSERT_TRUE(got.size() == 2);
      EXPECT_EQ(render(got[1]), c.want);
      EXPECT_EQ(h.fake->ops(), (std::vector<std::string>{"place", "cancel"}));
      EXPECT_TRUE(h.untracked());
      EXPECT_EQ(logs.with("nothing left").size(), 1u);
    });
  }
}

// ---- no fill is lost during a replace ----------------------------------------------------------

// A fill of the old order while the cancel is out is reported at once with its fee, and the
// replacement is for what is left.
TEST(Replace, FillDuringTheCancelLegIsReported) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
    drain(h.out);
    h.fake->hold = [&]() -> asio::awaitable<void> {
      if (h.fake->calls.back().op != "cancel") co_return;
      co_await h.stream(h.fake->fill(1001, 0.5, 99, 0.02));
    };
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":100}})");
    EnvelopeText render;
    EXPECT_EQ(render(drain(h.out)),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"reprice","cloid":"C1","venue_oid":1001})",
                  "order.aster.r1.filled [partial] 0.5/0.5/1.5 @99",
                  R"(order.aster.r1.open [open] 2/0/0 @100 {"action":"reprice","venue_oid":1002})"}));
    auto fee = h.fees->tryPop();
    CO_ASSERT_TRUE(fee.has_value());
    EXPECT_EQ(fee->delta, 0.02);
    EXPECT_EQ(venueOf(h.fake, 1002), "LIMIT BUY 1.5@100 NEW");
    CO_ASSERT_TRUE(h.om->tracker().byOrderID(1002) != nullptr);
    EXPECT_EQ(h.om->tracker().byOrderID(1002)->orig.Fee, 0.02);  // carried into the hub order
  });
}

// The cancel is refused as an unknown order: the exchange is asked about the old order.
TEST(Replace, CancelRefusedAsUnknownOrder) {
  struct Case {
    std::string name;
    std::function<void(ScriptedExchange&)> meanwhile;  // what happened to the old order unseen
    std::vector<std::string> want;
    std::vector<std::string> ops;
    size_t tracked;
  };
  const std::string relay = R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"reprice","cloid":"C1","venue_oid":1001})";
  const std::vector<Case> cases = {
      {"filled: reported, no replacement", [](ScriptedExchange& f) { f.fill(1001, 2, 99); },
       {relay, "order.aster.r1.filled [filled] 2/2/0 @99"}, {"place", "cancel", "query"}, 0},
      {"still open: the refusal, still tracked",
       [](ScriptedExchange& f) { f.faults[1] = Fault::unknownOrder; },
       {relay,
        R"x(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"reprice","message":"aster: DELETE /fapi/v3/order: 400 Unknown order sent. (code -2011)","source":"aster","venue_oid":1001})x"},
       {"place", "cancel", "query"}, 1},
      {"expired on its own: replaced", [](ScriptedExchange& f) { f.end(1001, "EXPIRED"); },
       {relay, R"(order.aster.r1.open [open] 2/0/0 @101 {"action":"reprice","venue_oid":1002})"},
       {"place", "cancel", "query", "place"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      co_await h.handle(kPlace, Harness::placePayload("h1", 2, 99));
      drain(h.out);
      c.meanwhile(*h.fake);
      co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
      EnvelopeText render;
      EXPECT_EQ(render(drain(h.out)), c.want);
      EXPECT_EQ(h.fake->ops(), c.ops);
      EXPECT_EQ(h.om->tracker().size(), c.tracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
    });
  }
}

// ---- a gap in the user-data stream -------------------------------------------------------------

TEST(Resync, WhatTheStreamMissedIsReported) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    for (const char* id : {"h1", "h2", "h3", "h4"}) co_await h.handle(kPlace, Harness::placePayload(id, 2, 99));
    co_await h.stream(h.fake->fill(1001, 0.5, 99));  // seen before the gap
    drain(h.out);
    // While the stream is down: h1 fills further, h2 is cancelled by the exchange, h3 fills,
    // h4 does not change.
    h.fake->fill(1001, 0.5, 99);
    h.fake->end(1002, "EXPIRED");
    h.fake->fill(1003, 2, 98);
    logs.clear();
    const size_t before = h.fake->calls.size();
    co_await h.om->resyncOrders(h.root);
    EnvelopeText render;
    auto got = render(drain(h.out));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"order.aster.r1.cancelled [cancelled] 2/0/2 @99",
                                             "order.aster.r1.filled [filled] 2/2/0 @98",
                                             "order.aster.r1.filled [partial] 1/1/1 @99"}));
    EXPECT_EQ(h.fake->calls.size() - before, 4u);
    EXPECT_EQ(h.om->tracker().size(), 2u);
    EXPECT_EQ(logs.withPrefix("aster: account_id="),
              std::vector<std::string>{R"(aster: account_id="acct-1" resync after user-data reconnect: 4 order(s) checked)"});
    // Nothing changed since: a second resync tells nothing.
    co_await h.om->resyncOrders(h.root);
    EXPECT_TRUE(h.out.empty());
  });
}

}  // namespace
}  // namespace aster
