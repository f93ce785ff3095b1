// Commands on different hub orders side by side (max_inflight_commands above 1): each hub
// order's story is exactly the one it has when the commands run one at a time, whichever
// exchange call fails and however, while the calls of different orders overlap.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <regex>

#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

struct ScriptedStep {
  std::string topic, payload;
};

// Three orders placed at once, then a cancel, a reprice and a resize, one for each; the
// commands of each order wait behind its placement.
const std::vector<ScriptedStep> kScript = {
    {"order.aster.r1", Harness::placePayload("h1", 1, 99)},
    {"order.aster.r2", Harness::placePayload("h2", 2, 98)},
    {"order.aster.r3", Harness::placePayload("h3", 3, 97)},
    {"order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})"},
    {"order.aster.r2.reprice", R"({"order_id":"h2","symbol":"BTC-USDT","meta":{"new_price":101}})"},
    {"order.aster.r3.resize", R"({"order_id":"h3","symbol":"BTC-USDT","meta":{"new_qty":5}})"},
};

// The hub order behind an exchange call, told by the quantities the script places.
std::string hubOrderOf(ScriptedExchange& x, const FakeCall& c) {
  static const std::map<std::string, std::string> byQty = {
      {"1.000", "h1"}, {"2.000", "h2"}, {"3.000", "h3"}, {"5.000", "h3"}};
  std::string qty;
  if (c.op == "place") {
    qty = c.place.quantity;
  } else {
    const FakeOrder* o = c.ref.OrderID != 0 && x.orders.count(c.ref.OrderID) ? &x.orders.at(c.ref.OrderID)
                                                                            : x.byCloid(c.ref.ClientOrderID);
    if (o) qty = formatFixed(o->qty, 3);
  }
  auto it = byQty.find(qty);
  return it == byQty.end() ? "?" : it->second;
}

struct Outcome {
  std::map<std::string, std::vector<std::string>> byOrder;  // hub order -> its envelopes
  std::vector<std::string> calls;                           // "place h1 #0", ...
  size_t tracked = 0;
  size_t openOnExchange = 0;
  std::string invariants;
  std::string violations;
  size_t maxOutstanding = 0;
};

// Plays the script through the manager's task with the given faults, until every command is done.
asio::awaitable<Outcome> play(Executor ex, size_t inflight, std::map<size_t, Fault> faults) {
  auto opts = FakeHarness::fastOptions();
  opts.maxInflight = inflight;
  FakeHarness h(ex, opts);
  h.fake->faults = std::move(faults);
  // Every call lets the others run before the exchange acts, so calls overlap when they may.
  h.fake->hold = [ex]() -> asio::awaitable<void> { co_await asio::post(ex, asio::use_awaitable); };
  auto orders = std::make_shared<EnvelopeQueue>(256);
  for (const auto& c : kScript) EXPECT_TRUE(orders->tryPush(commandEnvelope(c.topic, c.payload)));
  auto runCtx = h.root.withCancel();
  auto ended = startCommands(ex, h.om, runCtx, orders);
  EXPECT_TRUE(co_await waitUntil(h.root, [&] { return orders->empty() && h.om->commandsInFlight() == 0; }));
  runCtx.cancel();
  EXPECT_TRUE(co_await waitUntil(h.root, [&] { return *ended; }));

  Outcome out;
  std::map<std::string, EnvelopeText> render;  // one per order: its client order ids are C1, C2...
  auto got = drain(h.out);
  for (const auto& e : got) {
    const std::string id = payloadOf(e).OrderID;
    out.byOrder[id].push_back(render[id](e));
  }
  // The exchange numbers its orders in the order the calls reach it, which differs when
  // commands overlap: each order's exchange ids are named V1, V2... in order of appearance.
  for (auto& [id, lines] : out.byOrder) {
    std::map<std::string, std::string> names;
    static const std::regex oid(R"("venue_oid":(\d+))");
    for (auto& line : lines) {
      std::smatch m;
      std::string rest = line, done;
      while (std::regex_search(rest, m, oid)) {
        auto [it, fresh] = names.emplace(m[1].str(), "V" + std::to_string(names.size() + 1));
        done += m.prefix().str() + R"("venue_oid":")" + it->second + "\"";
        rest = m.suffix().str();
      }
      line = done + rest;
    }
  }
  std::map<std::string, int> nth;
  for (const auto& c : h.fake->calls) {
    const std::string key = c.op + " " + hubOrderOf(*h.fake, c);
    out.calls.push_back(key + " #" + std::to_string(nth[key]++));
  }
  out.tracked = h.om->tracker().size();
  for (const auto& [id, o] : h.fake->orders) out.openOnExchange += o.open();
  out.invariants = h.om->tracker().checkInvariants();
  out.violations = hubViolations(got);
  out.maxOutstanding = h.fake->maxOutstanding;
  co_return out;
}

TEST(InflightCommands, DifferentOrdersOverlapAndEachOrderKeepsItsStory) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto one = co_await play(ex, 1, {});
    auto eight = co_await play(ex, 8, {});
    EXPECT_EQ(one.maxOutstanding, 1u);
    EXPECT_EQ(eight.maxOutstanding, 3u);  // the three placements at once
    EXPECT_EQ(eight.byOrder, one.byOrder);
    EXPECT_EQ(eight.byOrder.at("h1"),
              (std::vector<std::string>{
                  R"(order.aster.r1.relaying [relaying] 1/0/0 @99 {"action":"place","cloid":"C1"})",
                  R"(order.aster.r1.open [open] 1/0/0 @99 {"cloid":"C1"})",
                  R"(order.aster.r1.relaying [relaying] 1/0/0 @99 {"action":"cancel","requested_by":"user","venue_oid":"V1"})",
                  "order.aster.r1.cancelled [cancelled] 1/0/1 @99"}));
    EXPECT_EQ(eight.tracked, 2u);
    EXPECT_EQ(eight.openOnExchange, 2u);
    EXPECT_EQ(eight.invariants, "");
    EXPECT_EQ(eight.violations, "");
    // One at a time, each order's commands in turn; side by side, the placements first.
    EXPECT_EQ(one.calls, (std::vector<std::string>{"place h1 #0", "place h2 #0", "place h3 #0", "cancel h1 #0",
                                                   "cancel h2 #0", "place h2 #1", "cancel h3 #0", "place h3 #1"}));
    std::vector<std::string> sortedOne = one.calls, sortedEight = eight.calls;
    std::sort(sortedOne.begin(), sortedOne.end());
    std::sort(sortedEight.begin(), sortedEight.end());
    EXPECT_EQ(sortedEight, sortedOne);
  });
}

// Every call of the script fails in turn, in every way, with commands side by side; each hub
// order ends as it does when the same call fails with one command at a time.
TEST(InflightCommands, EveryCallFailsInTurn) {
  runIo(
      [&](Executor ex) -> asio::awaitable<void> {
        const auto cleanOne = co_await play(ex, 1, {});
        const auto cleanEight = co_await play(ex, 8, {});
        CO_ASSERT_TRUE(cleanEight.calls.size() == 8u);
        size_t runs = 0;
        for (size_t k = 0; k < cleanEight.calls.size(); ++k) {
          const std::string& call = cleanEight.calls[k];
          auto at = std::find(cleanOne.calls.begin(), cleanOne.calls.end(), call);
          CO_ASSERT_TRUE(at != cleanOne.calls.end());
          const size_t kOne = static_cast<size_t>(at - cleanOne.calls.begin());
          for (Fault f : everyFault()) {
            SCOPED_TRACE(fmt::format("call {} ({}) fails: {}", k, call, faultName(f)));
            ++runs;
            auto one = co_await play(ex, 1, {{kOne, f}});
            auto eight = co_await play(ex, 8, {{k, f}});
            EXPECT_EQ(eight.byOrder, one.byOrder);
            EXPECT_EQ(eight.tracked, one.tracked);
            EXPECT_EQ(eight.tracked, eight.openOnExchange);
            EXPECT_EQ(eight.invariants, "");
            EXPECT_EQ(eight.violations, "");
            EXPECT_GE(eight.maxOutstanding, 2u);
          }
        }
        EXPECT_EQ(runs, 8u * everyFault().size());
      },
      120s);
}

}  // namespace
}  // namespace aster
