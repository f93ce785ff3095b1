// The soak's verdict on hand-made runs: each rule holds for a sound run and catches the fault
// it is there for, and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "soak/checker.hpp"

namespace aster::soak {
namespace {

constexpr const char* kUser = "0x00000000000000000000000000000000000000aa";

sim::OrderView exOrder(int64_t id, std::string cloid, std::string status, double orig, double executed,
                       double commission = 0, int fills = 0, int64_t afterCancelOf = 0) {
  sim::OrderView o;
  o.id = id;
  o.cloid = std::move(cloid);
  o.symbol = "BTCUSDT";
  o.user = kUser;
  o.type = "LIMIT";
  o.status = std::move(status);
  o.origQty = orig;
  o.executedQty = executed;
  o.commission = commission;
  o.fills = fills;
  o.afterCancelOf = afterCancelOf;
  return o;
}

Update up(std::string status, double origQty, double filled, double fee = 0) {
  Update u;
  u.status = std::move(status);
  u.origQty = origQty;
  u.qty = origQty;
  u.filledQty = filled;
  u.fee = fee;
  return u;
}
Update withCloid(Update u, std::string cloid) {
  u.cloid = std::move(cloid);
  return u;
}
Update withAction(Update u, std::string action, std::optional<int64_t> venueOid = std::nullopt) {
  u.action = std::move(action);
  u.venueOid = venueOid;
  return u;
}

HubOrder hubOrder(std::string id, double qty, std::vector<Update> updates,
                  std::vector<Command> commands = {{CommandKind::newLimit, 0, 0}}) {
  HubOrder h;
  h.orderID = std::move(id);
  h.symbol = "BTC-USDT";
  h.asterSymbol = "BTCUSDT";
  h.side = "buy";
  h.qty = qty;
  h.commands = std::move(commands);
  h.updates = std::move(updates);
  return h;
}

// A sound run with nothing in it: a flat position published, no order open, nothing tracked.
RunFacts quietRun() {
  RunFacts f;
  f.hubSymbols["BTCUSDT"] = "BTC-USDT";
  AccountFacts a;
  a.user = kUser;
  a.trackedOrders = 0;
  f.accounts.push_back(a);
  f.positions[{"", "BTC-USDT"}] = PublishedPosition{"flat", 0, 0};
  f.exitStatus = 0;
  f.rssWarmKB = 20000;
  f.rssEndKB = 21000;
  return f;
}

// A limit order for 1 filled in two trades, as the hub should see it.
void filledInTwo(RunFacts& f) {
  f.orders.push_back(hubOrder("h1", 1,
                              {withCloid(withAction(up("relaying", 1, 0), "place"), "c1"), withCloid(up("open", 1, 0), "c1"),
                               up("partial", 1, 0.4, 0.01), up("filled", 1, 1, 0.03)}));
  f.accounts[0].orders.push_back(exOrder(1, "c1", "FILLED", 1, 1, 0.03, 2));
  f.accounts[0].positions["BTCUSDT"] = sim::PositionView{1, 100};
  f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 1, 100};
}

// An oversized new order answered at once by an exception with this message.
HubOrder oversizedRefused(std::string message) {
  Update u = withAction(up("exception", 1, 0), "place");
  u.message = std::move(message);
  return hubOrder("h1", 1, {u}, {{CommandKind::newLimit, 1, 0, true}});
}

enum Rule { outcome, sequence, positions, fees, unknown, tracked, crash, memory, quiet };

struct Case {
  const char* name;
  std::function<void(RunFacts&)> build;
  std::set<Rule> violated;
};

TEST(SoakChecker, EachRuleHoldsForSoundRunsAndCatchesItsFault) {
  const std::vector<Case> cases = {
      {"nothing happened", [](RunFacts&) {}, {}},
      {"a limit order filled in two trades", filledInTwo, {}},
      {"a refusal before the exchange is an exception",
       [](RunFacts& f) { f.orders.push_back(hubOrder("h1", 1, {withAction(up("exception", 1, 0), "place")})); },
       {}},
      {"a post-only order the exchange ended at once is an exception",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {withCloid(withAction(up("relaying", 1, 0), "place"), "c1"),
                                               withAction(up("exception", 1, 0), "place")}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "EXPIRED", 1, 0));
       },
       {}},
      {"an oversized order refused by max_order_qty",
       [](RunFacts& f) { f.orders.push_back(oversizedRefused("limit max_order_qty 0.5 exceeded: order qty 1")); },
       {}},
      {"an oversized order refused first by the account's reducing state",
       [](RunFacts& f) {
         f.orders.push_back(oversizedRefused("account a1 is reducing: only orders that reduce the position are accepted"));
       },
       {}},
      {"an oversized order refused for another reason",
       [](RunFacts& f) { f.orders.push_back(oversizedRefused("orders queue full")); },
       {outcome}},
      {"a booked order reported as failed (outcome unknown)",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {withCloid(withAction(up("relaying", 1, 0), "place"), "c1"),
                                               withAction(up("exception", 1, 0), "place")}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "NEW", 1, 0));
         f.accounts[0].trackedOrders = 1;
       },
       {outcome, unknown}},
      {"a replacement whose fills are not counted with the old order's",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1,
                                     {withCloid(up("open", 1, 0), "c1"), up("partial", 1, 0.4, 0.01),
                                      withAction(up("relaying", 1, 0), "reprice", 1),
                                      withAction(up("open", 1, 0, 0.01), "reprice", 2), up("partial", 1, 0.2, 0.02),
                                      up("filled", 1, 1, 0.03)},
                                     {{CommandKind::newLimit, 1, 0}, {CommandKind::reprice, 0, 101}}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0.4, 0.01, 1));
         f.accounts[0].orders.push_back(exOrder(2, "c2", "FILLED", 1, 1, 0.02, 2));
         f.accounts[0].positions["BTCUSDT"] = sim::PositionView{1.4, 100};
         f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 1.4, 100};
       },
       {outcome, sequence}},
      {"a resize that found nothing left to place ends filled",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1,
                                     {withCloid(up("open", 1, 0), "c1"), up("partial", 1, 0.4, 0.01),
                                      withAction(up("relaying", 1, 0), "resize", 1), up("filled", 0.4, 0.4, 0.01)},
                                     {{CommandKind::newLimit, 1, 0}, {CommandKind::resize, 0.4, 0}, {CommandKind::cancel, 0, 0}}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0.4, 0.01, 1));
         f.accounts[0].positions["BTCUSDT"] = sim::PositionView{0.4, 100};
         f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 0.4, 100};
       },
       {}},
      {"a cancel after a partial fill that reports nothing filled",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {withCloid(up("open", 1, 0), "c1"), up("partial", 1, 0.4, 0.01),
                                               up("cancelled", 1, 0, 0.01)}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0.4, 0.01, 1));
         f.accounts[0].positions["BTCUSDT"] = sim::PositionView{0.4, 100};
         f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 0.4, 100};
       },
       {outcome, sequence}},
      {"\"open\" after \"filled\"",
       [](RunFacts& f) {
         filledInTwo(f);
         f.orders[0].updates.push_back(withCloid(up("open", 1, 0, 0.03), "c1"));
       },
       {outcome, sequence}},
      {"filled_qty above the order's quantity",
       [](RunFacts& f) {
         filledInTwo(f);
         f.orders[0].updates[3].origQty = 0.5;
       },
       {sequence}},
      {"a replacement the hub was never told of is found through the cancel before it",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1,
                                     {withCloid(up("open", 1, 0), "c1"), withAction(up("relaying", 1, 0), "reprice", 1),
                                      up("partial", 1, 0.5, 0.01), up("filled", 1, 1, 0.02)},
                                     {{CommandKind::newLimit, 1, 0}, {CommandKind::reprice, 0, 101}}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0));
         f.accounts[0].orders.push_back(exOrder(2, "c2", "FILLED", 1, 1, 0.02, 2, 1));
         f.accounts[0].positions["BTCUSDT"] = sim::PositionView{1, 100};
         f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 1, 100};
       },
       {}},
      {"a booked replacement reported as a failed replace",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1,
                                     {withCloid(up("open", 1, 0), "c1"), withAction(up("relaying", 1, 0), "reprice", 1),
                                      withAction(up("cancelled", 1, 0), "reprice")},
                                     {{CommandKind::newLimit, 1, 0}, {CommandKind::reprice, 0, 101}}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0));
         f.accounts[0].orders.push_back(exOrder(2, "c2", "NEW", 1, 0, 0, 0, 1));
         f.accounts[0].trackedOrders = 1;
       },
       {outcome, unknown}},
      {"an order placed after another's cancel stays the order that named it",
       [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1,
                                     {withCloid(up("open", 1, 0), "c1"), withAction(up("relaying", 1, 0), "reprice", 1),
                                      withAction(up("cancelled", 1, 0), "reprice")},
                                     {{CommandKind::newLimit, 1, 0}, {CommandKind::reprice, 0, 101}}));
         f.orders.push_back(hubOrder("h2", 1, {withCloid(withAction(up("relaying", 1, 0), "place"), "c2"),
                                               withCloid(up("open", 1, 0), "c2")}));
         f.accounts[0].orders.push_back(exOrder(1, "c1", "CANCELED", 1, 0));
         f.accounts[0].orders.push_back(exOrder(2, "c2", "NEW", 1, 0, 0, 0, 1));
         f.accounts[0].trackedOrders = 1;
       },
       {}},
      {"an order open on the exchange that the hub never heard of",
       [](RunFacts& f) {
         f.accounts[0].orders.push_back(exOrder(7, "zz", "NEW", 1, 0));
         f.accounts[0].trackedOrders = 1;
       },
       {unknown}},
      {"a commission the stream carried is missing from the order",
       [](RunFacts& f) {
         filledInTwo(f);
         f.orders[0].updates[3].fee = 0.01;
       },
       {fees}},
      {"a commission of a fill no stream carried is not asked for",
       [](RunFacts& f) {
         filledInTwo(f);
         f.orders[0].updates[3].fee = 0.01;
         f.accounts[0].orders[0].undeliveredCommission = 0.02;
         f.accounts[0].orders[0].undeliveredFills = 1;
       },
       {}},
      {"a stale position", [](RunFacts& f) {
         filledInTwo(f);
         f.positions[{"", "BTC-USDT"}] = PublishedPosition{"long", 0.4, 100};
       },
       {positions}},
      {"no position published", [](RunFacts& f) { f.positions.clear(); }, {positions}},
      {"the tracked count stays above the open orders", [](RunFacts& f) { f.accounts[0].trackedOrders = 2; }, {tracked}},
      {"no tracked_orders line", [](RunFacts& f) { f.accounts[0].trackedOrders.reset(); }, {tracked}},
      {"memory grew by 12 MB", [](RunFacts& f) { f.rssEndKB = f.rssWarmKB + 12 * 1024; }, {memory}},
      {"the service died", [](RunFacts& f) {
         f.running = false;
         f.exitStatus = 134;
       },
       {crash}},
      {"the service never settled", [](RunFacts& f) { f.quiet = false; }, {quiet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFacts f = quietRun();
    c.build(f);
    auto findings = checkRun(f);
    ASSERT_EQ(findings.size(), 9u);
    for (size_t i = 0; i < findings.size(); ++i) {
      bool want = c.violated.count(static_cast<Rule>(i)) == 0;
      EXPECT_EQ(findings[i].held, want) << findings[i].name << (findings[i].details.empty() ? "" : ": " + findings[i].details[0]);
    }
  }
}

TEST(SoakChecker, TruthFollowsEveryExchangeOrderTheHubWasToldOf) {
  RunFacts f = quietRun();
  f.accounts[0].orders = {exOrder(1, "c1", "CANCELED", 1, 0.4, 0.01, 1), exOrder(2, "c2", "NEW", 1, 0.1, 0.005, 1),
                          exOrder(3, "c3", "NEW", 1, 0)};
  f.accounts[0].orders[1].undeliveredCommission = 0.005;
  auto h = hubOrder("h1", 1, {withCloid(up("open", 1, 0), "c1"), withAction(up("open", 1, 0), "reprice", 2)});
  Truth t = truthOf(h, f.accounts[0]);
  ASSERT_EQ(t.served.size(), 2u);
  EXPECT_EQ(t.served[0]->id, 1);
  EXPECT_EQ(t.served[1]->id, 2);
  EXPECT_DOUBLE_EQ(t.executed, 0.5);
  EXPECT_DOUBLE_EQ(t.commission, 0.015);
  EXPECT_DOUBLE_EQ(t.deliveredCommission, 0.01);
  EXPECT_TRUE(t.anyOpen);
  EXPECT_EQ(t.last()->id, 2);
  // Replacements follow the order they replaced, for an order that was repriced or resized.
  f.accounts[0].orders.push_back(exOrder(4, "c4", "FILLED", 1, 0.5, 0.02, 1, 2));
  EXPECT_EQ(truthOf(h, f.accounts[0]).served.size(), 2u);  // no replace command: not followed
  h.commands.push_back({CommandKind::resize, 1, 0});
  Truth chained = truthOf(h, f.accounts[0]);
  ASSERT_EQ(chained.served.size(), 3u);
  EXPECT_EQ(chained.last()->id, 4);
  EXPECT_DOUBLE_EQ(chained.executed, 1);
  // A replacement placed after other placements (commands side by side) is not the exchange's
  // "right after a cancel"; the service's log names it.
  f.accounts[0].orders.push_back(exOrder(5, "c5", "FILLED", 1, 0.5, 0.02, 1));
  EXPECT_EQ(truthOf(h, f.accounts[0]).served.size(), 3u);
  h.replacements = {5};
  Truth logged = truthOf(h, f.accounts[0]);
  ASSERT_EQ(logged.served.size(), 4u);
  EXPECT_EQ(logged.last()->id, 5);
  // An id of another symbol is someone else's order.
  h.asterSymbol = "ETHUSDT";
  EXPECT_TRUE(truthOf(h, f.accounts[0]).served.empty());
}

// A chaos run: two processes, the first killed, the second stopped at the end, each measured.
RunFacts chaosRun() {
  RunFacts f = quietRun();
  f.chaos = true;
  ProcessFacts killed{1, "SIGKILL", 137, false, 20000, 21000};
  ProcessFacts last{2, "SIGTERM", 0, true, 20500, 22000};
  f.processes = {killed, last};
  f.restartChecks = {RestartCheck{2, "", 0, 0}};
  return f;
}

enum ChaosRule { chaosOutcome = 0, chaosCrash = 6, chaosMemory = 7, restarts = 9 };

// Chaos adds the checks after restarts and judges every process; orders a kill or cut caught
// before the hub heard of them may end as an exception or unanswered, but not as anything else.
TEST(SoakChecker, ChaosJudgesEveryProcessAndExcusesOnlyCaughtCommands) {
  const std::vector<std::tuple<const char*, std::function<void(RunFacts&)>, std::set<int>>> cases = {
      {"a sound chaos run", [](RunFacts&) {}, {}},
      {"a caught order never answered", [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {}));
         f.caught["h1"] = "kill";
       },
       {}},
      {"a caught order answered with the exception", [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {withAction(up("exception", 1, 0), "place")}));
         f.caught["h1"] = "cut";
       },
       {}},
      {"an order nobody caught that was never answered", [](RunFacts& f) { f.orders.push_back(hubOrder("h1", 1, {})); },
       {chaosOutcome}},
      {"a caught order placed but never told to the hub", [](RunFacts& f) {
         f.orders.push_back(hubOrder("h1", 1, {}));
         f.caught["h1"] = "kill";
         f.accounts[0].orders.push_back(exOrder(1, "c1", "NEW", 1, 0));
         f.accounts[0].trackedOrders = 1;
       },
       {4}},
      {"a killed process that exited by itself", [](RunFacts& f) { f.processes[0].endedBy = ""; }, {chaosCrash}},
      {"a stop that ended with status 1", [](RunFacts& f) { f.processes[1].exitStatus = 1; }, {chaosCrash}},
      {"a stop without \"aster: stopped\"", [](RunFacts& f) { f.processes[1].stoppedLine = false; }, {chaosCrash}},
      {"a stop the service ignored", [](RunFacts& f) { f.processes[1].exitStatus.reset(); }, {chaosCrash}},
      {"one process grew 12 MB", [](RunFacts& f) { f.processes[0].rssEndKB = 20000 + 12 * 1024; }, {chaosMemory}},
      {"each start begins 12 MB higher", [](RunFacts& f) {
         f.processes[1].rssWarmKB = 20000 + 12 * 1024;
         f.processes[1].rssEndKB = f.processes[1].rssWarmKB;
       },
       {chaosMemory}},
      {"no process lived past its warm-up", [](RunFacts& f) {
         for (auto& p : f.processes) p.rssWarmKB = 0;
       },
       {chaosMemory}},
      {"the single-process figures are not asked for", [](RunFacts& f) {
         f.rssWarmKB = 0;
         f.running = false;
       },
       {}},
      {"an order open after a restart the service does not track", [](RunFacts& f) {
         f.restartChecks.push_back(RestartCheck{3, "", 0, 1});
       },
       {restarts}},
      {"the count could not be read after a restart", [](RunFacts& f) {
         f.restartChecks.push_back(RestartCheck{3, "", std::nullopt, 0});
       },
       {restarts}},
  };
  for (const auto& [name, build, violated] : cases) {
    SCOPED_TRACE(name);
    RunFacts f = chaosRun();
    build(f);
    auto findings = checkRun(f);
    ASSERT_EQ(findings.size(), 10u);
    for (size_t i = 0; i < findings.size(); ++i)
      EXPECT_EQ(findings[i].held, violated.count(static_cast<int>(i)) == 0)
          << findings[i].name << (findings[i].details.empty() ? "" : ": " + findings[i].details[0]);
  }
}

TEST(SoakChecker, CaughtOrdersAreCountedByWhatCaughtThem) {
  RunFacts f = chaosRun();
  f.orders.push_back(hubOrder("k1", 1, {}));
  f.orders.push_back(hubOrder("k2", 1, {withAction(up("exception", 1, 0), "place")}));
  f.orders.push_back(hubOrder("k3", 1, {withCloid(withAction(up("relaying", 1, 0), "place"), "c3")}));
  f.orders.push_back(hubOrder("c1", 1, {}));
  f.orders.push_back(hubOrder("free", 1, {}));
  f.accounts[0].orders.push_back(exOrder(3, "c3", "CANCELED", 1, 0));
  f.caught = {{"k1", "kill"}, {"k2", "kill"}, {"k3", "kill"}, {"c1", "cut"}};
  auto t = tallyCaught(f);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t["kill"].total, 3);
  EXPECT_EQ(t["kill"].unanswered, 1);
  EXPECT_EQ(t["kill"].exception, 1);
  EXPECT_EQ(t["kill"].placed, 1);
  EXPECT_EQ(t["cut"].total, 1);
  EXPECT_EQ(t["cut"].unanswered, 1);
}

// A kill or stop catches a new order whose placement still waited in the account's queue even
// when a later command on it was already answered (refused as untracked, or dropped on a full
// queue): only an update about the placement says the hub heard of it.
TEST(SoakChecker, PlacementHeardOnlyFromAnUpdateAboutIt) {
  struct Case {
    const char* name;
    std::vector<Update> updates;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"a dropped cancel", {withAction(up("exception", 1, 0), "cancel")}, false},
      {"a dropped sync and an untracked reprice",
       {withAction(up("exception", 1, 0), "sync"), withAction(up("exception", 1, 0), "reprice")}, false},
      {"its relaying", {withAction(up("relaying", 1, 0), "place")}, true},
      {"its exception", {withAction(up("exception", 1, 0), "place")}, true},
      {"an update of its state", {withAction(up("exception", 1, 0), "cancel"), up("open", 1, 0)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(placementHeard(hubOrder("h", 1, c.updates)), c.heard) << c.name;
}

}  // namespace
}  // namespace aster::soak
