// The hub's trading commands on a desk of two accounts: the states change at once, refusals
// change nothing, the kill switch halts before it cancels; and the hub-loss watch.
#include "core/task.hpp"
#include "orders/trading_commands.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// Two accounts on scripted exchanges, sharing one outbound queue as in the service.
struct Desk {
  // Both managers get the same states object through opts.trading and the desk gets it too, so a
  // trading command changes what each manager admits. The short retry bounds (5 to 20 ms) and the
  // 2 s deadline keep cancel retries quick in tests.
  explicit Desk(Executor ex) : root(Context::background(ex)) {
    desk->states = states;
    desk->send = &out;
    desk->source = "aster";
    desk->venue = "aster";
    desk->cancelDefaults.retryBaseMs = 5;
    desk->cancelDefaults.retryMaxMs = 20;
    desk->cancelDefaults.deadline = std::chrono::seconds(2);
    // Each account has its own scripted exchange under the same id in fakes and managers. The
    // envelope that add returns is dropped, so out starts empty and the takes below count only
    // what commands publish.
    for (const char* id : {"desk-a", "desk-b"}) {
      auto opts = FakeHarness::fastOptions();
      opts.trading = states;
      fakes[id] = std::make_shared<ScriptedExchange>();
      desk->managers[id] = newOrderManager(cfg, id, fakes[id], testPrecision(), nullptr, &out, opts);
      states->add(id, TradingState::active);
    }
  }
  // Cancelling root stops work started under the desk's context before its members, the queue
  // among them, are destroyed.
  ~Desk() { root.cancel(); }

  // The command is applied without co_await, so state changes are visible as soon as this returns.
  // The envelopes it publishes are collected later with take.
  void command(std::string payload) {
    applyTradingCommand(root, desk, command_(std::move(payload)));
  }
  // The topic here is the one the refusal log lines name.
  static Envelope command_(std::string payload) {
    return orders_testing::commandEnvelope("order.aster.trading", std::move(payload), "trading");
  }
  // Waits up to 5 s for at least n envelopes, then drains everything queued, which may be more
  // than n. Callers check the size before indexing.
  asio::awaitable<std::vector<Envelope>> take(size_t n) {
    co_await waitUntil(root, [&] { return out.size() >= n; }, std::chrono::seconds(5));
    co_return drain(out);
  }

  Context root;
  std::shared_ptr<Config> cfg = testConfig();
  std::shared_ptr<TradingStates> states = std::make_shared<TradingStates>("aster", "aster");
  std::shared_ptr<TradingDesk> desk = std::make_shared<TradingDesk>();
  std::map<std::string, std::shared_ptr<ScriptedExchange>> fakes;
  // The one queue that both managers and the desk publish to, as set in the constructor.
  OutboundQueue out{256};
};

// Flattens each envelope to "type topic payload" so a whole sequence compares in one expectation.
std::vector<std::string> lines(const std::vector<Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.Type + " " + e.Topic + " " + e.Payload.text);
  return out;
}

// Without account_id the reduce reaches both accounts, one envelope each, each with its own
// previous state. Reason and request_id appear only when the command gave them.
TEST(TradingCommands, StatesChangeAtOnceAndArePublished) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    Desk d(ex);
    d.command(R"({"command":"halt","account_id":"desk-a","reason":"fat finger","request_id":"r1"})");
    // Before anything ran: an order command taken now meets the new state.
    EXPECT_EQ(d.states->of("desk-a"), TradingState::halted);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::active);
    // No account_id, so desk-a goes from halted to reducing and desk-b from active to reducing.
    d.command(R"({"command":"reduce","request_id":"r2"})");
    EXPECT_EQ(d.states->of("desk-a"), TradingState::reducing);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::reducing);
    d.command(R"({"command":"resume","account_id":"desk-b"})");
    EXPECT_EQ(lines(co_await d.take(4)),
              (std::vector<std::string>{
                  R"(trading trading.aster.desk-a {"account_id":"desk-a","state":"halted","previous":"active","by":"hub","reason":"fat finger","request_id":"r1"})",
                  R"(trading trading.aster.desk-a {"account_id":"desk-a","state":"reducing","previous":"halted","by":"hub","request_id":"r2"})",
                  R"(trading trading.aster.desk-b {"account_id":"desk-b","state":"reducing","previous":"active","by":"hub","request_id":"r2"})",
                  R"(trading trading.aster.desk-b {"account_id":"desk-b","state":"active","previous":"reducing","by":"hub"})"}));
  });
}

// Three refusals: an unknown command name, an account the desk does not hold, and a halt field
// that does not decode. The 20 ms sleep gives any published envelope time to appear.
TEST(TradingCommands, RefusalsChangeNothing) {
  LogCapture logs;
  runIo([](Executor ex) -> asio::awaitable<void> {
    Desk d(ex);
    d.command(R"({"command":"pause"})");
    d.command(R"({"command":"halt","account_id":"desk-z"})");
    d.command(R"({"command":"halt","halt":"yes"})");
    co_await sleepFor(d.root, std::chrono::milliseconds(20));
    EXPECT_EQ(d.out.size(), 0u);
    EXPECT_EQ(d.states->of("desk-a"), TradingState::active);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::active);
  });
  auto refused = logs.with("refused");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0],
            R"(aster: trading command on order.aster.trading (id cmd) refused: unknown command "pause" (halt, reduce, resume or cancel_all))");
  EXPECT_EQ(refused[1], R"(aster: trading command on order.aster.trading (id cmd) refused: unknown account "desk-z")");
  // Only a fragment is checked here, since the rest of the text comes from the decoder.
  EXPECT_NE(refused[2].find("refused: payload does not decode"), std::string::npos) << refused[2];
}

// The kill switch: every account halted (published first), then everything cancelled and one
// report per account.
TEST(TradingCommands, KillSwitchHaltsThenCancels) {
  // h1 is placed on desk-a first and its envelopes drained, so take counts only what the kill
  // switch publishes.
  runIo([](Executor ex) -> asio::awaitable<void> {
    Desk d(ex);
    auto& om = d.desk->managers.at("desk-a");
    co_await om->handle(d.root, orders_testing::commandEnvelope("order.aster.r1", Harness::placePayload("h1", 2, 99)));
    drain(d.out);
    d.command(R"({"command":"cancel_all","halt":true,"request_id":"k1"})");
    EXPECT_EQ(d.states->of("desk-a"), TradingState::halted);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::halted);
    auto envs = co_await d.take(5);
    EXPECT_EQ(envs.size(), 5u);
    // Indexing below needs exactly five envelopes.
    if (envs.size() != 5) co_return;
    EXPECT_EQ(envs[0].Topic, "trading.aster.desk-a");
    EXPECT_EQ(envs[1].Topic, "trading.aster.desk-b");
    EXPECT_EQ(envs[2].Topic + " " + statusOf(envs[2]), "order.aster.r1.cancelled cancelled");
    // The two per-account reports are compared as a set because the test does not fix their order.
    // Only desk-a had an open order, so cancelled is 1 there and 0 on desk-b.
    std::set<std::string> reports{envs[3].Payload.text, envs[4].Payload.text};
    EXPECT_EQ(reports, (std::set<std::string>{
                           R"({"account_id":"desk-a","request_id":"k1","by":"hub","halt":true,"cancelled":1,"already_gone":0,"failed":0,"still_open":[]})",
                           R"({"account_id":"desk-b","request_id":"k1","by":"hub","halt":true,"cancelled":0,"already_gone":0,"failed":0,"still_open":[]})"}));
    EXPECT_EQ(envs[3].Type, "trading");
    EXPECT_TRUE(envs[3].Durable);
    EXPECT_TRUE(envs[3].Topic == "trading.aster.desk-a.cancel_all" || envs[3].Topic == "trading.aster.desk-b.cancel_all");
    // No order is left open on any scripted exchange of either account.
    for (const auto& [id, f] : d.fakes)
      for (const auto& [oid, o] : f->orders) EXPECT_FALSE(o.open()) << id << " " << oid;
  });
}

// Cancel at shutdown halts every account first, so nothing is admitted while the cancels run.
TEST(TradingCommands, ShutdownHaltsThenCancels) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    Desk d(ex);
    auto& om = d.desk->managers.at("desk-a");
    co_await om->handle(d.root, orders_testing::commandEnvelope("order.aster.r1", Harness::placePayload("h1", 2, 99)));
    drain(d.out);
    // Awaited to the end, so the states and the exchanges checked below are final.
    co_await cancelAtShutdown(d.root, d.desk);
    EXPECT_EQ(d.states->of("desk-a"), TradingState::halted);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::halted);
    for (const auto& [id, f] : d.fakes)
      for (const auto& [oid, o] : f->orders) EXPECT_FALSE(o.open()) << id << " " << oid;
    drain(d.out);
    // The halt outlasts the shutdown cancel: a new placement after it is answered with an
    // exception naming the halted state.
    co_await om->handle(d.root, orders_testing::commandEnvelope("order.aster.r1", Harness::placePayload("h2", 1, 99)));
    auto envs = co_await d.take(1);
    EXPECT_EQ(envs.size(), 1u);
    if (envs.size() != 1) co_return;
    EXPECT_EQ(statusOf(envs[0]), "exception");
    EXPECT_NE(envs[0].Payload.text.find("is halted"), std::string::npos) << envs[0].Payload.text;
  });
}

// The hub link down past the bound: every account in hub_loss_state, everything cancelled, once
// per outage; the states stay when the link returns.
TEST(TradingCommands, HubLossCancelsAndSetsTheStateOncePerOutage) {
  // The watch uses a 200 ms bound and reducing as the target state. Below the bound nothing
  // happens, so desk-a is still active 100 ms after the link drops.
  runIo([](Executor ex) -> asio::awaitable<void> {
    Desk d(ex);
    auto& om = d.desk->managers.at("desk-b");
    co_await om->handle(d.root, orders_testing::commandEnvelope("order.aster.r1", Harness::placePayload("h1", 1, 99)));
    drain(d.out);
    OutboundQueue link(16);
    link.setLinkUp(true);
    auto watchCtx = d.root.withCancel();
    asio::co_spawn(ex, runHubLossWatch(watchCtx, d.desk, &link, std::chrono::milliseconds(200), TradingState::reducing),
                   onTaskEnd);
    co_await sleepFor(d.root, std::chrono::milliseconds(300));
    EXPECT_EQ(d.out.size(), 0u);  // up all along
    link.setLinkUp(false);
    co_await sleepFor(d.root, std::chrono::milliseconds(100));
    EXPECT_EQ(d.states->of("desk-a"), TradingState::active);
    auto envs = co_await d.take(5);
    EXPECT_EQ(d.states->of("desk-a"), TradingState::reducing);
    EXPECT_EQ(d.states->of("desk-b"), TradingState::reducing);
    std::vector<std::string> got;
    for (const auto& e : envs) got.push_back(e.Topic);
    // Sorted because the order of the five envelopes is not fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"order.aster.r1.cancelled", "trading.aster.desk-a",
                                             "trading.aster.desk-a.cancel_all", "trading.aster.desk-b",
                                             "trading.aster.desk-b.cancel_all"}));
    // The first envelope is a state change attributed to hub_loss, so the states are published
    // before the cancels.
    EXPECT_NE(envs[0].Payload.text.find(R"("by":"hub_loss","reason":"hub link down for 0.)"), std::string::npos)
        << envs[0].Payload.text;
    // Still down: nothing more; back up, then down again: once more.
    co_await sleepFor(d.root, std::chrono::milliseconds(400));
    // Still down 400 ms later, no second round: the watch acts once per outage.
    EXPECT_EQ(d.out.size(), 0u);
    link.setLinkUp(true);
    co_await sleepFor(d.root, std::chrono::milliseconds(100));
    // The link returning does not restore the previous state.
    EXPECT_EQ(d.states->of("desk-a"), TradingState::reducing);
    link.setLinkUp(false);
    auto again = co_await d.take(4);
    // Four this time, not five: h1 was already cancelled, so there is no order update.
    EXPECT_EQ(again.size(), 4u);
    // Stops the spawned watch before the desk goes out of scope.
    watchCtx.cancel();
  });
}

}  // namespace
}  // namespace aster
