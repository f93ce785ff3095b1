// The position publisher as a task against the simulated exchange on loopback (real REST
// client), with an injected clock and short tickers, watching what it hands to the outbound
// queue (its pure helpers are publisher_helpers_test.cpp's).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "helpers.hpp"
#include "exchangesim/sim.hpp"
#include "positions/publisher.hpp"
#include "support/loopback.hpp"

namespace aster {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The simulated exchange's user, expected back as the account's wallet.
constexpr const char* kUser = aster::testing::kSimUser;
// The fixed wall-clock time given to the publisher through opts.unixMs and stamped on every
// account update event.
constexpr int64_t kUnixMs = 1700000000000;

// Builds a positionRisk answer where only symbol and amount vary. Entry 100, mark 101, profit 2
// and liquidation 50 are fixed.
std::string riskJSON(const std::vector<std::pair<std::string, std::string>>& amounts) {
  std::string out = "[";
  for (const auto& [sym, amt] : amounts) {
    // out holds only "[" before the first element, so a comma goes before every later one.
    if (out.size() > 1) out += ",";
    out += R"({"symbol":")" + sym + R"(","positionAmt":")" + amt +
           R"(","entryPrice":"100","markPrice":"101","unRealizedProfit":"2","liquidationPrice":"50",)"
           R"("marginType":"cross","isolatedMargin":"0","positionSide":"BOTH"})";
  }
  return out + "]";
}

AsterAccountUpdateEvent accountUpdate(std::vector<AsterPosition> ps) {
  AsterAccountUpdateEvent ev;
  ev.EventType = "ACCOUNT_UPDATE";
  ev.EventTime = kUnixMs;
  ev.A.Positions = std::move(ps);
  return ev;
}

// The default rate and next funding time are checked to reach the BTC payload unchanged.
AsterMarkPriceEvent markEvent(std::string sym, std::string price, std::string rate = "0.0001",
                              int64_t next = 1700000028800000) {
  AsterMarkPriceEvent ev;
  ev.EventType = "markPriceUpdate";
  ev.Symbol = std::move(sym);
  ev.MarkPrice = std::move(price);
  ev.FundingRate = std::move(rate);
  ev.NextFundingTime = next;
  return ev;
}

using positions_testing::route;

class Publisher : public ::testing::Test {
 protected:
  asio::io_context io;
  // root outlives ctx. The publisher runs on the child ctx so TearDown can cancel it.
  Context root = Context::background(io.get_executor());
  Context ctx = root.withCancel();
  // Market options for the simulated exchange, also passed to reachExchange.
  sim::SimOptions simOpts = aster::testing::stillMarket();
  std::unique_ptr<sim::SimExchange> sim;
  Config cfg;
  AccountConfig acct;
  std::shared_ptr<ExchangeClient> client;
  std::shared_ptr<RouteSet> routes = newRouteSet();
  // Queues shared with the publisher. Tests feed them with tryPush, or with push where they must
  // wait for room.
  std::shared_ptr<AccountUpdateQueue> accountCh = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
  std::shared_ptr<MarkPriceQueue> markCh = std::make_shared<MarkPriceQueue>(kMarkPriceQueueCapacity);
  std::shared_ptr<FeeQueue> feeCh = std::make_shared<FeeQueue>(kFeeQueueCapacity);
  // Only BTC-USDT gets a live price state, so ETH has no book price to fall back on.
  LivePriceMap live;
  OutboundQueue send{256};
  // The publisher keeps each symbol's signed position amount here.
  std::shared_ptr<PositionsMap> positions = std::make_shared<PositionsMap>();
  PositionPublisherOptions opts;
  // Returned by opts.now. Tests advance it to age samples and durable writes without sleeping.
  Clock::time_point fakeNow = Clock::time_point{} + 1000h;
  // Counts each PublisherEvent reported through opts.observe. Tests wait on these counts.
  std::map<PublisherEvent, int> seen;
  std::vector<Envelope> envs;
  std::vector<std::string> logs;
  bool finished = false;

  // The publisher is not started here, so tests can change opts, routes and simulated answers
  // before calling start().
  void SetUp() override {
    sim = std::make_unique<sim::SimExchange>(io.get_executor(), simOpts);
    // Port 0 lets the simulated exchange listen on any free port. reachExchange then points cfg at
    // it, before the client is created from cfg.
    ASSERT_TRUE(sim->listen(0).ok());

    cfg.Name = "aster-connector";
    aster::testing::reachExchange(cfg, *sim, simOpts);
    cfg.SlippagePct = 0.5;
    cfg.BookDepth = 10;
    cfg.AccountTTLSeconds = 300;
    acct = aster::testing::simAccount("acct-A");
    auto c = newExchangeClient(cfg, acct, io.get_executor());
    ASSERT_TRUE(c.ok());
    client = c.value();

    live["BTC-USDT"] = std::make_shared<LivePriceState>();
    opts.now = [this] { return fakeNow; };
    opts.unixMs = [] { return kUnixMs; };
    opts.observe = [this](PublisherEvent e) { ++seen[e]; };
    log::setSink([this](std::string_view l) { logs.emplace_back(l); });
  }

  // Cancels the publisher and runs the loop up to 5 s until its completion handler ran. The log
  // sink is cleared and the exchange destroyed only after that.
  void TearDown() override {
    ctx.cancel();
    until([this] { return finished; }, 5s);
    EXPECT_TRUE(finished) << "the publisher did not end with its context";
    log::setSink(nullptr);
    sim.reset();
  }

  // By the time the started event is seen, the start-up envelopes are already queued: the first
  // test asserts three right after.
  void start() {
    asio::co_spawn(io,
                   runPositionPublisher(ctx, cfg, acct, routes, client, accountCh, markCh, feeCh, live, send, positions,
                                        opts),
                   [this](std::exception_ptr e) {
                     finished = true;
                     if (e) ADD_FAILURE() << "the publisher threw";
                   });
    ASSERT_TRUE(until([this] { return seen[PublisherEvent::started] == 1; }));
  }

  // Runs the loop until pred holds, collecting every envelope handed over; false after guard.
  bool until(const std::function<bool()>& pred, Clock::duration guard = 10s) {
    auto deadline = Clock::now() + guard;
    for (;;) {
      send.take(envs, send.size());
      if (pred()) return true;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      io.run_one_for(left);
    }
  }
  // Waits until at least count events of kind e have been seen.
  bool waitFor(PublisherEvent e, int count) {
    return until([=, this] { return seen[e] >= count; });
  }
  // Waits for n more events of kind e.
  bool waitMore(PublisherEvent e, int n = 1) { return waitFor(e, seen[e] + n); }

  // Envelopes on the given topic, starting from index from of envs.
  std::vector<Envelope> withTopic(const std::string& topic, size_t from = 0) const {
    std::vector<Envelope> out;
    for (size_t i = from; i < envs.size(); ++i)
      if (envs[i].Topic == topic) out.push_back(envs[i]);
    return out;
  }
  static bj::object payload(const Envelope& e) { return bj::parse(e.Payload.text).as_object(); }
  // Records a failure and returns an empty object when nothing was published on the topic.
  bj::object lastPayload(const std::string& topic) const {
    auto list = withTopic(topic);
    if (list.empty()) {
      ADD_FAILURE() << "nothing on " << topic;
      return {};
    }
    return payload(list.back());
  }
  // Counts only log lines that match the text exactly.
  size_t countLog(const std::string& text) const { return std::count(logs.begin(), logs.end(), text); }
  // Counts the requests the simulated exchange recorded for the given path.
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : sim->requests()) n += r.path == path;
    return n;
  }
};

const std::string kBTCTopic = "position.aster.r1.BTC-USDT";
const std::string kAccountTopic = "account.aster.acct-A";

// Start-up order: an account without balances, then one position envelope per route, then the
// account with balances. XRP and the unparsable ETH row appear in neither the positions map nor
// the account's positions.
TEST_F(Publisher, StartPublishesAccountPositionsThenAccount) {
  routes->set(route("r1", "BTC-USDT", 0.05));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200,
                     riskJSON({{"BTCUSDT", "2"}, {"XRPUSDT", "5"}, {"ETHUSDT", "NaN"}}));
  start();
  ASSERT_EQ(envs.size(), 3u);
  EXPECT_EQ(envs[0].Topic, kAccountTopic);
  EXPECT_EQ(envs[0].Payload.text, std::string(R"({"account_id":"acct-A","venue":"aster","wallet":")") + kUser +
                                      R"(","slippage_pct":0.5,"book_depth":10})");
  EXPECT_EQ(envs[1].Topic, kBTCTopic);
  EXPECT_EQ(envs[1].Type, "position");
  // Without any mark the exchange's own mark and profit stay.
  EXPECT_EQ(envs[1].Payload.text,
            R"({"symbol":"BTC-USDT","side":"long","size":2,"entry_price":100,"mark_price":101,"liq_price":50,)"
            R"("unrealized_pnl":2,"fee_percent":0.05})");
  EXPECT_EQ(envs[2].Topic, kAccountTopic);
  auto a = payload(envs[2]);
  // equity 10002 = balance 10000 + BTC's profit 2.
  EXPECT_EQ(a.at("balance").to_number<double>(), 10000);
  EXPECT_EQ(a.at("equity").to_number<double>(), 10002);
  EXPECT_EQ(a.at("positions").as_array().size(), 1u);
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 2}}));

  auto reqs = sim->requests();
  auto income = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/fapi/v3/income"; });
  ASSERT_NE(income, reqs.end());
  EXPECT_EQ(income->param("incomeType"), "FUNDING_FEE");
  // The expected start is 604800000 ms before kUnixMs, the injected wall-clock time.
  EXPECT_EQ(income->param("startTime"), "1699395200000");
  EXPECT_EQ(income->param("limit"), "1000");
}

// Without routes, only account envelopes go out. The update's amount 5 is not what the account
// shows: it shows 2 until the refresh the update starts returns 3.
TEST_F(Publisher, AccountUpdateWithoutRoutesOnlyPublishesAccountAndRefreshes) {
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "2"}}));
  start();
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 2}}));  // applied whatever the routes
  size_t before = envs.size();
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "5", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  EXPECT_EQ(seen[PublisherEvent::refreshStarted], 1);
  ASSERT_EQ(envs.size(), before + 1);
  EXPECT_EQ(envs.back().Topic, kAccountTopic);
  EXPECT_EQ(payload(envs.back()).at("positions").as_array()[0].as_object().at("size").to_number<double>(), 2);
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 2}}));

  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "3"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 1));
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 3}}));
}

// While the exchange asks the account to wait, a refresh is postponed, not failed: no
// "fetch failed" line, and its calls go out again once the wait is over.
TEST_F(Publisher, RefreshWaitsOutARateLimit) {
  // The simulated exchange refuses /fapi/v3/account once with status 429. The refresh must retry
  // after the wait, log the rate limit once, and log no fetch failure.
  start();
  const size_t before = requestsTo("/fapi/v3/account");
  sim->RateLimit({429, 1, "1", "/fapi/v3/account"});
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "4"}}));
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "4", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 1));
  EXPECT_EQ(requestsTo("/fapi/v3/account"), before + 2);  // refused once, then answered
  EXPECT_EQ(positions->at("BTC-USDT"), 4);
  for (const auto& l : logs) EXPECT_EQ(l.find("fetch failed"), std::string::npos) << l;
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("rate limited by the exchange (status 429)") != std::string::npos; }),
            1);
}

// delayRest keeps the first refresh in flight while three more updates arrive. They add no second
// refresh until the first result, then exactly one follow-up: two refreshes and three account
// requests in all.
TEST_F(Publisher, UpdatesDuringARefreshCollapseIntoOne) {
  routes->set(route("r1", "BTC-USDT", 0));
  start();
  sim->delayRest(50ms);
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "1", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  EXPECT_EQ(seen[PublisherEvent::refreshStarted], 1);
  for (int i = 0; i < 3; ++i) accountCh->tryPush(accountUpdate({{"BTCUSDT", "1", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 4));
  EXPECT_EQ(seen[PublisherEvent::restResult], 0);
  EXPECT_EQ(seen[PublisherEvent::refreshStarted], 1);
  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 2));
  EXPECT_EQ(seen[PublisherEvent::refreshStarted], 2);
  EXPECT_EQ(requestsTo("/fapi/v3/account"), 3u);  // start, the refresh, the one follow-up
  // Puts the simulated exchange's REST timing back to no delay.
  sim->delayRest(0ms);
}

// A refresh asked for from outside (after a gap in the user-data stream) runs at once; asking
// never waits, and requests not yet taken, or made during a refresh, collapse into one.
TEST_F(Publisher, RefreshAskedFromOutside) {
  // Three requests made before the publisher takes any collapse into one refreshAsked event and
  // one refresh.
  auto refresher = std::make_shared<PositionRefresher>();
  opts.refresher = refresher;
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "2"}}));
  start();
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 2}}));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "4"}}));
  for (int i = 0; i < 3; ++i) refresher->request();  // never waits
  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 1));
  EXPECT_EQ(seen[PublisherEvent::refreshAsked], 1);
  EXPECT_EQ(seen[PublisherEvent::refreshStarted], 1);
  EXPECT_EQ(*positions, (PositionsMap{{"BTC-USDT", 4}}));
  EXPECT_EQ(requestsTo("/fapi/v3/account"), 2u);  // start and the refresh
}

// A fee of 0.3 shows as the position's fee and the account's total_fee. Closing to flat drops
// both. A later 0.1 starts a new total rather than making 0.4, survives the refresh and shows when
// the position reopens short.
TEST_F(Publisher, ClosingResetsTheFeeTotal) {
  routes->set(route("r1", "BTC-USDT", 0.05));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "2"}}));
  start();
  feeCh->tryPush({"BTC-USDT", 0.3});
  ASSERT_TRUE(waitFor(PublisherEvent::FeeDelta, 1));
  EXPECT_EQ(lastPayload(kBTCTopic).at("fee").to_number<double>(), 0.3);
  EXPECT_EQ(lastPayload(kAccountTopic).at("total_fee").to_number<double>(), 0.3);

  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "0"}}));
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "0", "0", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  auto flat = lastPayload(kBTCTopic);
  EXPECT_EQ(flat.at("side").as_string(), "flat");
  EXPECT_FALSE(flat.contains("fee"));
  EXPECT_EQ(positions->at("BTC-USDT"), 0);
  auto acc = lastPayload(kAccountTopic);
  EXPECT_FALSE(acc.contains("positions"));
  EXPECT_FALSE(acc.contains("total_fee"));

  // A later fee starts a new total, kept through the refresh and shown once the position opens.
  feeCh->tryPush({"BTC-USDT", 0.1});
  ASSERT_TRUE(waitFor(PublisherEvent::FeeDelta, 2));
  EXPECT_EQ(lastPayload(kBTCTopic).at("fee").to_number<double>(), 0.1);
  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 1));
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "-1", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 2));
  auto reopened = lastPayload(kBTCTopic);
  EXPECT_EQ(reopened.at("side").as_string(), "short");
  EXPECT_EQ(reopened.at("fee").to_number<double>(), 0.1);
  EXPECT_EQ(positions->at("BTC-USDT"), -1);
}

// A fee for a symbol with no entry only republishes the account.
TEST_F(Publisher, FeeDeltaWithoutEntryPublishesOnlyTheAccount) {
  routes->set(route("r1", "BTC-USDT", 0));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, "[]");
  start();
  size_t before = envs.size();
  feeCh->tryPush({"ETH-USDT", 0.2});
  ASSERT_TRUE(waitFor(PublisherEvent::FeeDelta, 1));
  ASSERT_EQ(envs.size(), before + 1);
  EXPECT_EQ(envs.back().Topic, kAccountTopic);
}

// liveResyncPeriod of 1 h keeps resync out of the way while durable ticks run every 20 ms.
TEST_F(Publisher, DurableAccountTimer) {
  opts.liveResyncPeriod = 1h;
  opts.durableWritePeriod = 20ms;
  routes->set(route("r1", "BTC-USDT", 0));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, "[]");
  start();
  auto durables = [this] {
    std::vector<Envelope> out;
    for (const auto& e : envs)
      if (e.Durable) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(waitFor(PublisherEvent::durableWrite, 1));
  // With no previous write, the first tick is due and publishes with TTL 300 from cfg.
  ASSERT_EQ(durables().size(), 1u);  // the first tick always publishes
  EXPECT_EQ(durables()[0].Topic, kAccountTopic);
  EXPECT_EQ(durables()[0].TTL, 300);

  ASSERT_TRUE(waitMore(PublisherEvent::durableWrite, 3));
  EXPECT_EQ(durables().size(), 1u);
  // 899 s since the last write is not yet due. One more second reaches 900 and publishes the
  // second durable envelope.
  fakeNow += 899s;
  ASSERT_TRUE(waitMore(PublisherEvent::durableWrite, 2));
  EXPECT_EQ(durables().size(), 1u);
  fakeNow += 1s;
  ASSERT_TRUE(waitMore(PublisherEvent::durableWrite, 1));
  EXPECT_EQ(durables().size(), 2u);

  // While a position is open, every tick publishes.
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "1", "100", "0", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  // With a position open, each of the two ticks publishes, giving 4 in all.
  ASSERT_TRUE(waitMore(PublisherEvent::durableWrite, 2));
  EXPECT_EQ(durables().size(), 4u);
  for (const auto& e : durables()) EXPECT_EQ(payload(e).at("account_id").as_string(), "acct-A");
}

// Routes are read on every tick. A route added at run time is served at the next resync, without
// fee_percent since its fee is 0.
TEST_F(Publisher, RoutesChangedAtRunTimeReachTheNextTick) {
  opts.liveResyncPeriod = 20ms;
  routes->set(route("r1", "BTC-USDT", 0.05));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "2"}}));
  start();
  routes->set(route("r2", "BTC-USDT", 0));
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 1));
  auto viaR2 = withTopic("position.aster.r2.BTC-USDT");
  ASSERT_FALSE(viaR2.empty());
  EXPECT_FALSE(payload(viaR2.back()).contains("fee_percent"));

  routes->erase("r1");
  // The first wait lets a tick that may have started before the erase pass. Only the tick after it
  // is checked for r2 alone.
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 1));
  size_t from = envs.size();
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 1));
  std::vector<std::string> topics;
  for (size_t i = from; i < envs.size(); ++i)
    if (envs[i].Type == "position") topics.push_back(envs[i].Topic);
  EXPECT_EQ(topics, std::vector<std::string>{"position.aster.r2.BTC-USDT"});
}

TEST_F(Publisher, MarkSourceFollowsFreshness) {
  opts.liveResyncPeriod = 20ms;
  routes->set(route("r1", "BTC-USDT", 0));
  routes->set(route("r2", "ETH-USDT", 0));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "2"}}));
  const std::string stale =
      "positions: BTC-USDT: no fresh markPrice tick in 5s \u2014 using book mid/last trade as mark";
  const std::string resumed = "positions: BTC-USDT: real markPrice tick resumed";
  start();

  // Long 2 from 100 at mark 110 gives 2*(110-100) = 20. The next funding amount is
  // -(2*110*0.0001).
  markCh->tryPush(markEvent("BTCUSDT", "110"));
  markCh->tryPush(markEvent("ETHUSDT", "10"));  // no entry: leaves no trace
  ASSERT_TRUE(waitFor(PublisherEvent::markPrice, 2));
  auto p = lastPayload(kBTCTopic);
  EXPECT_EQ(p.at("mark_price").to_number<double>(), 110);
  EXPECT_EQ(p.at("unrealized_pnl").to_number<double>(), 20);
  EXPECT_EQ(p.at("funding_rate").to_number<double>(), 0.0001);
  EXPECT_EQ(p.at("next_funding_time").to_number<int64_t>(), 1700000028800000);
  EXPECT_DOUBLE_EQ(p.at("next_funding_amount").to_number<double>(), -2 * 110 * 0.0001);

  // The mid is set before advancing time. At exactly 5 s the sample is still fresh, so the mark
  // stays 110 and no stale line is logged.
  live["BTC-USDT"]->setMid(120, fakeNow);
  fakeNow += 5s;
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 1));
  EXPECT_EQ(lastPayload(kBTCTopic).at("mark_price").to_number<double>(), 110);
  EXPECT_EQ(countLog(stale), 0u);

  // Just past 5 s the mid 120 takes over: profit 2*(120-100) = 40, and the switch is logged once.
  // Two resyncs are awaited so one of them runs after the advance.
  fakeNow += 1ms;
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 2));
  EXPECT_EQ(lastPayload(kBTCTopic).at("mark_price").to_number<double>(), 120);
  EXPECT_EQ(lastPayload(kBTCTopic).at("unrealized_pnl").to_number<double>(), 40);
  EXPECT_EQ(countLog(stale), 1u);

  // A new real tick resumes the real mark at 111 and logs the resumption once.
  markCh->tryPush(markEvent("BTCUSDT", "111"));
  ASSERT_TRUE(waitFor(PublisherEvent::markPrice, 3));
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 2));
  EXPECT_EQ(countLog(resumed), 1u);
  EXPECT_EQ(lastPayload(kBTCTopic).at("mark_price").to_number<double>(), 111);

  // The dropped ETH event did not count as a sample: an ETH position from an account update
  // has no mark at all and keeps the update's profit.
  accountCh->tryPush(accountUpdate({{"ETHUSDT", "1", "10", "0.5", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  auto eth = lastPayload("position.aster.r2.ETH-USDT");
  EXPECT_FALSE(eth.contains("mark_price"));
  EXPECT_EQ(eth.at("unrealized_pnl").to_number<double>(), 0.5);
}

// The steady clock keeps samples fresh. 1 µs periods make ticks due on every loop turn. Each
// producer uses push, which waits for room, so no event may be dropped.
TEST_F(Publisher, NoEventLostUnderMixedLoad) {
  opts.now = nullptr;  // the steady clock: the real samples stay fresh
  // Ticks due at every turn of the loop: they compete with the queues all the time.
  opts.liveResyncPeriod = 1us;
  opts.durableWritePeriod = 1us;
  routes->set(route("r1", "BTC-USDT", 0));
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, riskJSON({{"BTCUSDT", "1"}}));
  start();
  constexpr int kFees = 150, kMarks = 60, kUpdates = 20;
  auto produce = [this](auto fn) {
    asio::co_spawn(io, fn(), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "producer threw";
    });
  };
  produce([this]() -> asio::awaitable<void> {
    for (int i = 0; i < kFees; ++i) EXPECT_TRUE(co_await feeCh->push({"BTC-USDT", 0.01}, ctx));
  });
  produce([this]() -> asio::awaitable<void> {
    for (int i = 0; i < kMarks; ++i) EXPECT_TRUE(co_await markCh->push(markEvent("BTCUSDT", std::to_string(100 + i)), ctx));
  });
  produce([this]() -> asio::awaitable<void> {
    for (int i = 0; i < kUpdates; ++i)
      EXPECT_TRUE(co_await accountCh->push(accountUpdate({{"BTCUSDT", "1", "100", "0", "BOTH"}}), ctx));
  });
  ASSERT_TRUE(until(
      [this] {
        return seen[PublisherEvent::FeeDelta] == kFees && seen[PublisherEvent::markPrice] == kMarks &&
               seen[PublisherEvent::accountUpdate] == kUpdates;
      },
      30s));
  // Adding 0.01 150 times in the same order reproduces the publisher's floating sum, so exact
  // equality holds.
  double total = 0;
  for (int i = 0; i < kFees; ++i) total += 0.01;
  auto last = lastPayload(kBTCTopic);
  EXPECT_EQ(last.at("fee").to_number<double>(), total);
  // The last mark pushed is 100 + 59 = 159.
  EXPECT_EQ(last.at("mark_price").to_number<double>(), 100 + kMarks - 1);
  EXPECT_GT(seen[PublisherEvent::liveResync], 0);
  EXPECT_GT(seen[PublisherEvent::durableWrite], 0);
}

TEST_F(Publisher, BadExchangeInputIsSkipped) {
  opts.liveResyncPeriod = 20ms;
  routes->set(route("r2", "ETH-USDT", 0));
  // A numeric positionAmt where text is expected fails the decode, which is the first line logged.
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 200, R"([{"symbol":"ETHUSDT","positionAmt":2}])");
  sim->overrideRoute("GET", "/fapi/v3/account", 200, R"({"totalWalletBalance":"NaN","availableBalance":"Inf"})");
  sim->overrideRoute("GET", "/fapi/v3/income", 200,
                     R"([{"symbol":"ETHUSDT","incomeType":"FUNDING_FEE","income":"NaN","time":1,"tranId":1},)"
                     R"({"symbol":"ETHUSDT","incomeType":"FUNDING_FEE","income":"-0.5","time":2,"tranId":"x2"}])");
  start();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].rfind("positions: positionRisk fetch failed: aster: GET /fapi/v3/positionRisk: decode response: ", 0),
            0u)
      << logs[0];
  // A NaN balance and an infinite available balance publish no balance, available balance or
  // equity.
  auto acc = lastPayload(kAccountTopic);
  EXPECT_FALSE(acc.contains("balance"));
  EXPECT_FALSE(acc.contains("available_balance"));
  EXPECT_FALSE(acc.contains("equity"));
  EXPECT_TRUE(positions->empty());

  sim->overrideRoute("GET", "/fapi/v3/income", 500, "oops");
  // The infinite BTC amount drops that entry. ETH 2 is kept, and its NaN profit is ignored.
  accountCh->tryPush(accountUpdate({{"BTCUSDT", "Inf", "100", "0", "BOTH"}, {"ETHUSDT", "2", "10", "NaN", "BOTH"}}));
  ASSERT_TRUE(waitFor(PublisherEvent::accountUpdate, 1));
  EXPECT_EQ(*positions, (PositionsMap{{"ETH-USDT", 2}}));
  ASSERT_TRUE(waitMore(PublisherEvent::liveResync, 1));
  // The -0.5 comes from the start-up income answer. Its NaN row is skipped. It appears once ETH
  // has an entry.
  EXPECT_EQ(lastPayload("position.aster.r2.ETH-USDT").at("funding").to_number<double>(), -0.5);

  size_t before = envs.size();
  markCh->tryPush(markEvent("ETHUSDT", "NaN"));
  markCh->tryPush(markEvent("ETHUSDT", "1e400"));
  markCh->tryPush(markEvent("ETHUSDT", ""));
  ASSERT_TRUE(waitFor(PublisherEvent::markPrice, 3));
  // None of the three unparsable marks may lead to a position envelope.
  for (size_t i = before; i < envs.size(); ++i) EXPECT_NE(envs[i].Type, "position") << "only ticks publish positions";

  feeCh->tryPush({"ETH-USDT", std::numeric_limits<double>::quiet_NaN()});
  feeCh->tryPush({"ETH-USDT", 0.25});
  ASSERT_TRUE(waitFor(PublisherEvent::FeeDelta, 2));
  // The NaN fee is logged and ignored, so the total starts from 0.25 alone.
  EXPECT_EQ(countLog("positions: fee delta for ETH-USDT is not a finite number: ignored"), 1u);
  EXPECT_EQ(lastPayload("position.aster.r2.ETH-USDT").at("fee").to_number<double>(), 0.25);

  ASSERT_TRUE(waitFor(PublisherEvent::restResult, 1));
  // The refresh started by the update gets the 500 from the income endpoint, and the failure is
  // logged once.
  EXPECT_EQ(countLog("positions: funding income fetch failed: aster: GET /fapi/v3/income: status 500: oops"), 1u);
}

}  // namespace
}  // namespace aster
