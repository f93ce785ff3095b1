// Every exchange call of an order's life fails in turn, with every kind of failure: the flow is
// run once to count its calls, then again with call k failing, for every k. A failure after
// which the exchange acted must end as if nothing had failed (the manager asks and finds out);
// one after which it did not must end as the refusal does. The tracker's rules and what the
// hub may see hold in every run.
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// One scenario of the table. run drives the manager; clean is the rendered outbound queue when
// nothing fails; failed[k] is what it holds when exchange call k fails with no effect. failed must
// have one entry per call of the clean run, which the test asserts before failing anything.
struct Flow {
  std::string name;
  std::function<asio::awaitable<void>(FakeHarness&)> run;
  std::vector<std::string> clean;               // envelopes when nothing fails
  size_t cleanTracked = 0;                      // hub orders tracked at the end
  // Indexed by call number k, in the order the scripted exchange recorded the calls in the clean
  // run.
  std::vector<std::vector<std::string>> failed;  // by call: envelopes when it fails with no effect
  // Same indexing as failed: how many hub orders stay tracked when call k fails with no effect.
  std::vector<size_t> failedTracked;
};

// Lines in EnvelopeText form. C1 is the first client order id rendered, and {ERR} stands for the
// fault's error text once the test names it.
const std::string kRelaying = R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"place","cloid":"C1"})";
const std::string kOpen = R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"C1"})";
const std::string kPlaceFailed =
    R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"place","message":"{ERR}","source":"aster"})";
// 2 ordered at 99, 0.5 filled, so 1.5 leaves; no meta.
const std::string kPartial = "order.aster.r1.filled [partial] 0.5/0.5/1.5 @99";

// What a later command reports when it finds no tracked order, for example after the placement
// failed with no effect. Quantities and price are zero because nothing is known of the order.
std::string notTracked(const std::string& action) {
  return R"(order.aster.r1.exception [exception] 0/0/0 @0 {"action":")" + action +
         R"(","message":"order not tracked — may have filled or service restarted","source":"aster"})";
}

// Places h1 (2 at 99) and, when the exchange has it, fills 0.5 of it on the stream.
asio::awaitable<void> placeAndFillHalf(FakeHarness& h) {
  co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99));
  // Fills only when the exchange holds order 1001 open, so a failed placement gets no stream
  // event. 1001 is the id the expected envelopes carry as venue_oid.
  if (h.fake->orders.count(1001) && h.fake->orders.at(1001).open()) co_await h.stream(h.fake->fill(1001, 0.5, 99, 0.01));
}

std::vector<Flow> flows() {
  std::vector<Flow> out;
  out.push_back(Flow{
      "limit order",
      [](FakeHarness& h) -> asio::awaitable<void> { co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99)); },
      {kRelaying, kOpen},
      1,
      {{kRelaying, kPlaceFailed}},
      {0}});
  // Filled in the reply, so nothing stays tracked in the clean run.
  out.push_back(Flow{
      "market order filled in the reply",
      [](FakeHarness& h) -> asio::awaitable<void> { co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 0)); },
      {R"(order.aster.r1.relaying [relaying] 2/0/0 @0 {"action":"place","cloid":"C1"})",
       "order.aster.r1.filled [filled] 2/2/0 @100"},
      0,
      {{R"(order.aster.r1.relaying [relaying] 2/0/0 @0 {"action":"place","cloid":"C1"})",
        R"(order.aster.r1.exception [exception] 2/0/0 @0 {"action":"place","message":"{ERR}","source":"aster"})"}},
      {0}});
  // Two calls: place, then cancel. If the place fails with no effect, the cancel never reaches the
  // exchange and reports notTracked. If the cancel fails, the order stays tracked (1).
  out.push_back(Flow{
      "placed, half filled, cancelled",
      [](FakeHarness& h) -> asio::awaitable<void> {
        co_await placeAndFillHalf(h);
        co_await h.handle("order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})");
      },
      {kRelaying, kOpen, kPartial,
       R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"cancel","requested_by":"user","venue_oid":1001})",
       "order.aster.r1.cancelled [cancelled] 1.5/0.5/1.5 @99"},
      0,
      {{kRelaying, kPlaceFailed, notTracked("cancel")},
       {kRelaying, kOpen, kPartial,
        R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"cancel","requested_by":"user","venue_oid":1001})",
        R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"cancel","message":"{ERR}","source":"aster","venue_oid":1001})"}},
      {0, 1}});
  // Reprice and resize make three calls: place, cancel, replacement place. A failed replacement
  // after a successful cancel leaves the order cancelled with its 0.5 fill and nothing tracked.
  // The replacement goes out under a second client order id, C2.
  for (std::string action : {"reprice", "resize"}) {
    const bool reprice = action == "reprice";
    const std::string relay = R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":")" + action +
                              R"(","cloid":"C2","venue_oid":1001})";
    out.push_back(Flow{
        "placed, half filled, " + action + "d",
        [reprice](FakeHarness& h) -> asio::awaitable<void> {
          co_await placeAndFillHalf(h);
          co_await h.handle(reprice ? "order.aster.r1.reprice" : "order.aster.r1.resize",
                            reprice ? R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})"
                                    : R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_qty":1}})");
        },
        {kRelaying, kOpen, kPartial, relay,
         reprice ? R"(order.aster.r1.open [open] 2/0/0 @101 {"action":"reprice","venue_oid":1002})"
                 : R"(order.aster.r1.open [open] 1/0/0 @99 {"action":"resize","venue_oid":1002})"},
        1,
        {{kRelaying, kPlaceFailed, notTracked(action)},
         {kRelaying, kOpen, kPartial, relay,
          R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":")" + action +
              R"(","message":"{ERR}","source":"aster","venue_oid":1001})"},
         {kRelaying, kOpen, kPartial, relay,
          R"(order.aster.r1.cancelled [cancelled] 1.5/0.5/1.5 @99 {"action":")" + action +
              R"(","message":"replace failed after cancel — see server logs: {ERR}","source":"aster"})"}},
        {0, 1, 0}});
  }
  {
    const std::string relay = R"(order.aster.r1.relaying [relaying] 2/0/0 @99 {"action":"reprice","cloid":"C2","venue_oid":1001})";
    out.push_back(Flow{
        "placed, repriced, half filled while the cancel is out",
        [](FakeHarness& h) -> asio::awaitable<void> {
          co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99));
          // hold runs at every exchange call. Filling during the cancel call puts kPartial after
          // the reprice's relaying in the expected lines.
          h.fake->hold = [&h]() -> asio::awaitable<void> {
            if (h.fake->calls.back().op == "cancel" && h.fake->orders.count(1001) && h.fake->orders.at(1001).open())
              co_await h.stream(h.fake->fill(1001, 0.5, 99, 0.01));
          };
          co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":101}})");
        },
        {kRelaying, kOpen, relay, kPartial,
         R"(order.aster.r1.open [open] 2/0/0 @101 {"action":"reprice","venue_oid":1002})"},
        1,
        {{kRelaying, kPlaceFailed, notTracked("reprice")},
         {kRelaying, kOpen, relay, kPartial,
          R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"reprice","message":"{ERR}","source":"aster","venue_oid":1001})"},
         {kRelaying, kOpen, relay, kPartial,
          R"(order.aster.r1.cancelled [cancelled] 1.5/0.5/1.5 @99 {"action":"reprice","message":"replace failed after cancel — see server logs: {ERR}","source":"aster"})"}},
        {0, 1, 0}});
  }
  // Two calls: place, then the sync's query. A sync of a tracked order reports an empty cloid,
  // which EnvelopeText leaves unrenamed.
  out.push_back(Flow{
      "placed, synced",
      [](FakeHarness& h) -> asio::awaitable<void> {
        co_await h.handle("order.aster.r1", Harness::placePayload("h1", 2, 99));
        co_await h.sync("h1");
      },
      {kRelaying, kOpen, R"(order.aster.r1.open [open] 2/0/0 @99 {"cloid":"","source":"sync"})"},
      1,
      {{kRelaying, kPlaceFailed,
        R"(order.aster.r1.exception [exception] 0/0/0 @0 {"action":"sync","message":"order not tracked and no client order id available — restart may have cleared state","source":"aster"})"},
       {kRelaying, kOpen,
        R"(order.aster.r1.exception [exception] 2/0/0 @99 {"action":"sync","message":"{ERR}","source":"aster"})"}},
      {0, 1}});
  return out;
}

TEST(EveryStepFails, EveryCallWithEveryFailure) {
  LogCapture logs;
  size_t runs = 0;
  for (const Flow& flow : flows()) {
    SCOPED_TRACE(flow.name);
    // Once without faults: the envelopes, and the calls to fail in turn.
    std::vector<std::string> ops;
    // The clean run also records the exchange calls, so the loops below know which operation each
    // k is.
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      co_await flow.run(h);
      EnvelopeText render;
      auto got = drain(h.out);
      EXPECT_EQ(render(got), flow.clean);
      EXPECT_EQ(h.om->tracker().size(), flow.cleanTracked);
      EXPECT_EQ(h.om->tracker().checkInvariants(), "");
      EXPECT_EQ(hubViolations(got), "");
      ops = h.fake->ops();
    });
    // A mismatch here means the table and the flow disagree on the number of calls, so indexing
    // failed[k] would be wrong.
    ASSERT_EQ(ops.size(), flow.failed.size());

    for (size_t k = 0; k < ops.size(); ++k) {
      for (Fault f : everyFault()) {
        SCOPED_TRACE(fmt::format("call {} ({}) fails: {}", k, ops[k], faultName(f)));
        ++runs;
        runIo([&](Executor ex) -> asio::awaitable<void> {
          FakeHarness h(ex);
          // Only call k of this run fails, with fault f; earlier and later calls succeed.
          h.fake->faults[k] = f;
          co_await flow.run(h);
          // A question has no effect to lose: its failure is reported as it is.
          const bool asIfClean = ops[k] != "query" && actedDespite(f);
          // The error text depends on the HTTP method of the failing call; all three share one
          // path.
          const std::string method = ops[k] == "place" ? "POST" : ops[k] == "cancel" ? "DELETE" : "GET";
          EnvelopeText render;
          // Replaces the JSON-escaped error text with {ERR}, so one table row fits every fault
          // kind.
          render.name(faultError(f, method, "/fapi/v3/order").text, "{ERR}");
          auto got = drain(h.out);
          EXPECT_EQ(render(got), asIfClean ? flow.clean : flow.failed[k]);
          EXPECT_EQ(h.om->tracker().size(), asIfClean ? flow.cleanTracked : flow.failedTracked[k]);
          EXPECT_EQ(h.om->tracker().checkInvariants(), "");
          EXPECT_EQ(hubViolations(got), "");
          // What the hub tracks is what the exchange holds open.
          size_t open = 0;
          for (const auto& [id, o] : h.fake->orders) open += o.open();
          EXPECT_EQ(h.om->tracker().size(), open);
        });
      }
    }
  }
  // Seven flows with 1, 1, 2, 3, 3, 3 and 2 calls, each call failing in every way.
  EXPECT_EQ(runs, 15u * everyFault().size());
}

}  // namespace
}  // namespace aster
