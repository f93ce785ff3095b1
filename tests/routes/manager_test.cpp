// Routes manager: its own route seed, the changes it applies or drops, and the fee-ledger seed
// of a symbol new on an account, against a scripted hub and the simulated exchange.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchangesim/sim.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"
#include "hub/outbound.hpp"
#include "localhub/requests.hpp"
#include "routes/manager.hpp"
#include "support/co.hpp"
#include "support/hub.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUserA = aster::testing::kSimUser;
constexpr const char* kUserB = "0x00000000000000000000000000000000000000bB";

// The hub's side of these tests: GET /routes answered from a script that may fail a few times
// first, POST /orders/open (reconciliations) recorded, replays as the scripted hub answers them.
struct RoutesHub : aster::testing::ScriptedHub {
  explicit RoutesHub(Executor ex) : ScriptedHub(ex) {
    handle = [this](const net::HttpServerRequest& r) -> asio::awaitable<std::optional<net::HttpServerResponse>> {
      if (r.method == "GET" && r.path == "/routes") {
        ++routeQueries;
        if (routeFailures > 0) {
          --routeFailures;
          co_return net::HttpServerResponse{503, {}, "[unavailable"};
        }
        co_return routes;
      }
      if (r.method == "POST" && r.path == "/orders/open") {
        auto body = json::decodeAs<localhub::OpenOrdersRequest>(r.body);
        openQueries.push_back(body.ok() ? body->topic : "?");
        co_return net::HttpServerResponse{200, {}, "[]"};
      }
      co_return std::nullopt;
    };
  }

  net::HttpServerResponse routes{200, {}, "[]"};
  int routeFailures = 0;  // answers to GET /routes that fail before the list is given
  int routeQueries = 0;
  std::vector<std::string> openQueries;  // topics of POST /orders/open (reconciliations)
};

RouteConfig route(std::string id, std::string account, std::string symbol, std::string venue = "aster") {
  RouteConfig r;
  r.RouteID = id;
  r.AccountID = std::move(account);
  r.Symbol = std::move(symbol);
  r.Venue = std::move(venue);
  r.Topics.Order = "order.aster." + id;
  return r;
}

Envelope changesEnv(std::string payload) {
  Envelope e;
  e.ID = "c";
  e.Type = "changes";
  e.Topic = "changes.aster.route.x";
  e.Payload = json::RawJSON(std::move(payload));
  return e;
}

Envelope routeChange(const RouteConfig& r, bool deleted = false) {
  ChangesPayload p;
  p.Deleted = deleted;
  p.Data = json::RawJSON(json::encode(r));
  return changesEnv(json::encode(p));
}

std::vector<std::string> ids(const RouteSet& s) {
  std::vector<std::string> out;
  for (const auto& r : s.snapshot()) out.push_back(r.RouteID);
  std::sort(out.begin(), out.end());
  return out;
}

class RoutesManager : public ::testing::Test {
 protected:
  asio::io_context io;
  Context root = Context::background(io.get_executor());
  Context svc = root.withCancel();  // the service's cancellation, raised at the end of each test
  std::unique_ptr<sim::SimExchange> sim;
  std::unique_ptr<RoutesHub> hub;
  Config cfg;
  RouteSets sets;
  FeeQueues fees;
  AccountExchanges exchanges;
  SeededSymbols seeded;
  EnvelopeQueue changes{64};  // the hub connection's changes queue
  RoutesManagerOptions opts;
  std::vector<std::string> logs;
  bool managerDone = false;

  void SetUp() override {
    log::setSink([this](std::string_view l) { logs.emplace_back(l); });
    const sim::SimOptions opts = aster::testing::stillMarket();
    sim = std::make_unique<sim::SimExchange>(io.get_executor(), opts);
    ASSERT_TRUE(sim->listen(0).ok());
    hub = std::make_unique<RoutesHub>(io.get_executor());

    aster::testing::reachExchange(cfg, *sim, opts);
    cfg.ZentoryWSURL = hub->wsURL();
    for (auto [id, user] : {std::pair{"A", kUserA}, std::pair{"B", kUserB}}) {
      auto c = newExchangeClient(cfg, aster::testing::simAccount(id, user), io.get_executor());
      ASSERT_TRUE(c.ok()) << c.error().text;
      exchanges[id] = *c;
      sets[id] = newRouteSet();
      fees[id] = std::make_shared<FeeQueue>(kFeeQueueCapacity);
    }
  }

  void TearDown() override {
    log::setSink(nullptr);
    svc.cancel();
    root.cancel();
    exchanges.clear();
    hub.reset();
    sim.reset();
  }

  // Runs body on the io_context with a hang guard: the manager is started first and stopped
  // (and waited for) after body.
  void run(const std::function<asio::awaitable<void>()>& body) {
    asio::co_spawn(io, runRoutesManager(svc, cfg, sets, fees, seeded, exchanges, changes, opts), [this](std::exception_ptr e) {
      EXPECT_FALSE(e) << "routes manager threw";
      managerDone = true;
    });
    aster::testing::runGuarded(io, [&]() -> asio::awaitable<void> {
      co_await body();
      svc.cancel();
      while (!managerDone) co_await sleepFor(root, 1ms);
    }());
  }

  // Waits (bounded) until cond holds; false when it never did.
  asio::awaitable<bool> eventually(std::function<bool()> cond) { return aster::testing::waitUntil(root, std::move(cond)); }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  size_t countLog(const std::string& line) const { return std::count(logs.begin(), logs.end(), line); }
  asio::awaitable<void> waitLog(std::string line) {
    EXPECT_TRUE(co_await eventually([&] { return logged(line); })) << "never logged: " << line;
  }
  void send(Envelope env) { ASSERT_TRUE(changes.tryPush(std::move(env))); }

  size_t positionRiskCalls(const std::string& user) const {
    size_t n = 0;
    for (const auto& r : sim->requests()) n += r.path == "/fapi/v3/positionRisk" && r.param("user") == user;
    return n;
  }
};

TEST_F(RoutesManager, SeedsOnceAtStartThenFollowsChanges) {
  auto foreign = route("r8", "A", "BTC-USDT", "binance");
  auto stranger = route("r9", "Z", "BTC-USDT");
  hub->routes.body = "[" + json::encode(route("r0", "A", "BTC-USDT")) + "," + json::encode(foreign) + "," +
                     json::encode(stranger) + "]";
  seeded["A"] = {"BTC-USDT"};
  run([&]() -> asio::awaitable<void> {
    co_await waitLog("positions: seeded route r0 \u2192 account A");
    send(routeChange(route("r1", "B", "ETH-USDT")));
    co_await waitLog("positions: route r1 added/updated (account B)");
  });
  EXPECT_EQ(ids(*sets["A"]), (std::vector<std::string>{"r0"}));
  EXPECT_EQ(ids(*sets["B"]), (std::vector<std::string>{"r1"}));
}

TEST_F(RoutesManager, FailedStartSeedIsLoggedAndChangesStillApply) {
  hub->routes = {401, {}, R"({"error":"unauthorized"})"};
  sets["A"]->set(route("r0", "A", "BTC-USDT"));  // what the start-up seed found stays
  seeded["A"] = {"BTC-USDT"};
  run([&]() -> asio::awaitable<void> {
    send(routeChange(route("r1", "A", "BTC-USDT")));
    co_await waitLog("positions: route r1 added/updated (account A)");
  });
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0].rfind("positions: seed failed: ", 0), 0u) << logs[0];
  EXPECT_GT(logs[0].size(), std::string("positions: seed failed: ").size());
  EXPECT_EQ(ids(*sets["A"]), (std::vector<std::string>{"r0", "r1"}));
}

TEST_F(RoutesManager, DropsChangesItCannotUseWithoutALog) {
  hub->routes.body = "[" + json::encode(route("r0", "A", "BTC-USDT")) + "]";
  seeded["A"] = {"BTC-USDT", "ETH-USDT"};
  seeded["B"] = {"BTC-USDT", "ETH-USDT"};
  auto full = json::encode(route("r5", "A", "ETH-USDT"));
  const std::vector<std::pair<const char*, std::string>> drops = {
      {"payload not JSON", "not json"},
      {"payload a string", R"("text")"},
      {"payload an array", "[]"},
      {"no data", "{}"},
      {"data a string", R"({"data":"r5"})"},
      {"data a number", R"({"data":5})"},
      {"deleted not a boolean", R"({"deleted":"yes","data":)" + full + "}"},
      {"route field of the wrong type",
       R"({"data":{"route_id":"r5","account_id":"A","symbol":"ETH-USDT","venue":"aster","book_depth":"20"}})"},
      {"foreign venue", json::encode(ChangesPayload{false, json::RawJSON(json::encode(route("r5", "A", "ETH-USDT", "binance")))})},
      {"unknown account", json::encode(ChangesPayload{false, json::RawJSON(json::encode(route("r5", "Z", "ETH-USDT")))})},
      {"deletion on a foreign venue",
       json::encode(ChangesPayload{true, json::RawJSON(json::encode(route("r0", "A", "BTC-USDT", "binance")))})},
      {"deletion for an unknown account",
       json::encode(ChangesPayload{true, json::RawJSON(json::encode(route("r0", "Z", "BTC-USDT")))})},
      {"account-1 is no account id here",
       json::encode(ChangesPayload{true, json::RawJSON(json::encode(route("r0", "account-1", "BTC-USDT")))})},
  };
  run([&]() -> asio::awaitable<void> {
    co_await waitLog("positions: seeded route r0 \u2192 account A");  // the start seed is done
    logs.clear();
    for (const auto& [name, payload] : drops) send(changesEnv(payload));
    // The queue is read in order: once this marker is applied every drop was handled.
    send(routeChange(route("m", "B", "BTC-USDT")));
    co_await waitLog("positions: route m added/updated (account B)");
  });
  EXPECT_EQ(logs, (std::vector<std::string>{"positions: route m added/updated (account B)"}));
  EXPECT_EQ(ids(*sets["A"]), (std::vector<std::string>{"r0"}));
  EXPECT_EQ(ids(*sets["B"]), (std::vector<std::string>{"m"}));
  EXPECT_EQ(sim->requestCount(), 0u);
}

TEST_F(RoutesManager, SetAndDeleteReachTheAccountsSet) {
  seeded["A"] = {"BTC-USDT"};
  auto r1 = route("r1", "A", "BTC-USDT");
  auto updated = r1;
  updated.TakerFeePercent = 0.05;
  updated.Topics.Market = "market.aster.BTC-USDT";
  RouteConfig deletion;  // a deletion needs only the route id, the venue and the account
  deletion.RouteID = "r1";
  deletion.AccountID = "A";
  deletion.Venue = "aster";
  run([&]() -> asio::awaitable<void> {
    send(routeChange(r1));
    send(routeChange(updated));
    co_await eventually([&] { return countLog("positions: route r1 added/updated (account A)") == 2; });
    auto snap = sets["A"]->snapshot();
    EXPECT_EQ(snap.size(), 1u);
    if (!snap.empty()) EXPECT_EQ(snap[0], updated);

    send(routeChange(deletion, true));
    co_await waitLog("positions: route r1 removed (account A)");
    EXPECT_EQ(sets["A"]->size(), 0u);

    send(routeChange(route("r9", "A", "BTC-USDT"), true));  // not in the set: still logged
    co_await waitLog("positions: route r9 removed (account A)");
  });
  EXPECT_EQ(sets["B"]->size(), 0u);
}

TEST_F(RoutesManager, NewSymbolSeedsOnceInATaskOfItsOwn) {
  const int64_t t0 = nowUnixNano() - int64_t(60) * 1000 * 1000 * 1000;
  OrderPayload p;
  p.OrderID = "o1";
  p.Side = "buy";
  p.FilledQty = 0.5;
  p.Fee = 0.07;
  p.Status = "filled";
  Envelope filled = newEnvelope("test", "order", "order.aster.r1.filled", json::encode(p));
  filled.TS = t0;
  hub->replay["order.aster.r1.filled"] = [body = encodeEnvelope(filled) + "\n"] { return net::HttpServerResponse{200, {}, body}; };
  Context gate = root.withCancel();
  hub->holds["order.aster.r1"] = gate;
  seeded["A"] = {"ETH-USDT"};  // seeded at start

  run([&]() -> asio::awaitable<void> {
    auto r = co_await exchanges["A"]->placeOrder(root, "BTCUSDT", "BUY", "MARKET", "0.5", "", "", "", false);
    EXPECT_TRUE(r.ok());

    send(routeChange(route("r1", "A", "BTC-USDT")));
    EXPECT_TRUE(co_await eventually([&] { return !hub->replays.empty(); }));
    // The seed is now held in the hub; the manager goes on with later changes meanwhile.
    send(routeChange(route("r2", "A", "BTC-USDT")));   // same symbol: no second seed
    send(routeChange(route("r1", "A", "BTC-USDT"), true));
    send(routeChange(route("r1", "A", "BTC-USDT")));   // re-added after deletion: none either
    send(routeChange(route("r3", "A", "ETH-USDT")));   // seeded at start: none
    send(routeChange(route("r4", "A", "DOGE-USDT")));  // not configured
    send(routeChange(route("r5", "A", "DOGE-USDT")));
    co_await waitLog("positions: route r5 added/updated (account A)");
    EXPECT_TRUE(fees["A"]->empty());

    gate.cancel();
    auto d = co_await fees["A"]->pop(root.withTimeout(10s));
    EXPECT_TRUE(d.has_value());
    if (d) {
      EXPECT_EQ(d->symbol, "BTC-USDT");
      EXPECT_NEAR(d->delta, 0.07, 1e-12);
    }

    // A later seed on another account runs all the same; by the time its delta arrives any
    // stray second seed of A would have asked for A's position too.
    send(routeChange(route("r6", "B", "BTC-USDT")));
    auto b = co_await fees["B"]->pop(root.withTimeout(10s));
    EXPECT_TRUE(b.has_value());
    if (b) {
      EXPECT_EQ(b->symbol, "BTC-USDT");
      EXPECT_EQ(b->delta, 0);  // flat: a zero delta is still sent
    }
  });
  EXPECT_EQ(countLog("positions: fee ledger seed for account=A symbol=DOGE-USDT: unknown aster symbol"), 1u);
  EXPECT_EQ(countLog("positions: route r4 added/updated (account A)"), 1u);
  EXPECT_EQ(ids(*sets["A"]), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(positionRiskCalls(kUserA), 1u);
  EXPECT_EQ(positionRiskCalls(kUserB), 1u);
  EXPECT_EQ(hub->replays.size(), 6u);  // r1's topics only; B is flat and replays nothing
  EXPECT_TRUE(fees["A"]->empty());
}

TEST_F(RoutesManager, SeedFailuresAndMissingFeeQueues) {
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 500, "oops");
  fees.erase("B");
  run([&]() -> asio::awaitable<void> {
    send(routeChange(route("r1", "A", "BTC-USDT")));
    co_await waitLog("positions: fee ledger seed for account=A symbol=BTC-USDT: aster: GET /fapi/v3/positionRisk: status 500: oops");
    send(routeChange(route("r2", "A", "BTC-USDT")));  // tried once: not again after a failure
    send(routeChange(route("r3", "B", "DOGE-USDT")));  // no fee queue: not even the symbol check
    send(routeChange(route("r4", "B", "BTC-USDT")));
    co_await waitLog("positions: route r4 added/updated (account B)");
  });
  EXPECT_TRUE(fees["A"]->empty());
  EXPECT_EQ(positionRiskCalls(kUserA), 1u);
  EXPECT_EQ(positionRiskCalls(kUserB), 0u);
  for (const auto& l : logs) EXPECT_EQ(l.find("account=B"), std::string::npos) << l;
  EXPECT_EQ(ids(*sets["B"]), (std::vector<std::string>{"r3", "r4"}));
}

// The seed is retried with back-off until the hub answers; changes apply meanwhile.
TEST_F(RoutesManager, SeedIsRetriedUntilItWorks) {
  cfg.ReconnectBaseMs = 10;
  cfg.ReconnectMaxMs = 40;
  opts.rand = [] { return 1.0; };
  hub->routeFailures = 3;
  hub->routes.body = "[" + json::encode(route("r0", "A", "BTC-USDT")) + "]";
  seeded["A"] = {"BTC-USDT", "ETH-USDT"};
  run([&]() -> asio::awaitable<void> {
    send(routeChange(route("r1", "A", "ETH-USDT")));
    co_await waitLog("positions: seeded route r0 \u2192 account A");
  });
  std::vector<std::string> failed;
  for (const auto& l : logs)
    if (l.rfind("positions: seed failed: ", 0) == 0) failed.push_back(l.substr(l.find(" \u2014 ")));
  EXPECT_EQ(failed, (std::vector<std::string>{" \u2014 retrying in 10ms", " \u2014 retrying in 20ms",
                                              " \u2014 retrying in 40ms"}));
  EXPECT_EQ(hub->routeQueries, 4);
  EXPECT_TRUE(logged("positions: route r1 added/updated (account A)"));
  EXPECT_EQ(ids(*sets["A"]), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_TRUE(hub->openQueries.empty());  // the start-up fetch worked: nothing to reconcile here
}

// When the start-up route fetch failed, each route is reconciled through its account's order
// manager the first time the manager learns of it (from its seed or from a change), once, and
// the fee ledger of its symbol is seeded as at start.
TEST_F(RoutesManager, LateRoutesAreReconciledOnce) {
  cfg.ReconnectBaseMs = 10;
  cfg.ReconnectMaxMs = 40;
  opts.rand = [] { return 1.0; };
  auto precision = std::make_shared<PrecisionMap>();
  (*precision)["BTC-USDT"] = SymbolPrecision{2, 3, 0.01, 0.001};
  (*precision)["ETH-USDT"] = SymbolPrecision{2, 3, 0.01, 0.001};
  OutboundQueue out(256);
  opts.lateRoutes = true;
  opts.managers["A"] = newOrderManager(std::make_shared<Config>(cfg), "A", exchanges["A"], precision, fees["A"], &out);
  hub->routeFailures = 2;
  hub->routes.body = "[" + json::encode(route("r1", "A", "BTC-USDT")) + "," + json::encode(route("r2", "B", "ETH-USDT")) +
                     "]";
  run([&]() -> asio::awaitable<void> {
    send(routeChange(route("r3", "A", "ETH-USDT")));  // learnt before the seed worked
    co_await waitLog("positions: seeded route r1 \u2192 account A");
    EXPECT_TRUE(co_await eventually([&] { return hub->openQueries.size() == 2; }));
    send(routeChange(route("r1", "A", "BTC-USDT")));  // known already: not again
    send(routeChange(route("r4", "A", "BTC-USDT")));
    EXPECT_TRUE(co_await eventually([&] { return hub->openQueries.size() == 3; }));
    // Fee deltas of both symbols of A (ETH from the change, BTC from the seed) and of B's.
    std::set<std::string> aSymbols;
    for (int i = 0; i < 2; ++i) {
      auto d = co_await fees["A"]->pop(root.withTimeout(10s));
      if (d) aSymbols.insert(d->symbol);
    }
    EXPECT_EQ(aSymbols, (std::set<std::string>{"BTC-USDT", "ETH-USDT"}));
    auto b = co_await fees["B"]->pop(root.withTimeout(10s));
    EXPECT_TRUE(b && b->symbol == "ETH-USDT");
  });
  // B has no order manager here: its route is filed but not reconciled.
  EXPECT_EQ(hub->openQueries, (std::vector<std::string>{"order.aster.r3", "order.aster.r1", "order.aster.r4"}));
  EXPECT_EQ(ids(*sets["B"]), (std::vector<std::string>{"r2"}));
}

}  // namespace
