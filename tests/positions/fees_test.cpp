// Fee ledger: the reconstruction from replayed order envelopes, the symbol lookup, one seed
// against a scripted hub and the simulated exchange, and the start-up seeding rules.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchangesim/sim.hpp"
#include "hub/hubhttp.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"
#include "positions/fees.hpp"
#include "support/hub.hpp"
#include "support/logs.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

// ---- envelopes --------------------------------------------------------------------------------

Envelope orderEnv(std::string id, int64_t ts, std::string orderID, std::string side, double filled, double fee,
                  std::string status = "filled") {
  // Filled quantity and fee are cumulative for the order, so the reconstruction counts only the
  // increase over the order's previous envelope. The topic is fixed here.
  OrderPayload p;
  p.OrderID = std::move(orderID);
  p.Symbol = "BTC-USDT";
  p.Side = std::move(side);
  p.FilledQty = filled;
  p.Fee = fee;
  p.Status = std::move(status);
  Envelope e;
  e.ID = std::move(id);
  e.Type = "order";
  e.TS = ts;
  e.Topic = "order.aster.r1.filled";
  // The payload is the JSON form of p, so the reconstruction decodes it exactly like a replayed
  // envelope.
  e.Payload = json::RawJSON(json::encode(p));
  return e;
}

// The payload is taken verbatim, so cases can feed an empty order id, a numeric order id, a bare
// string, non-JSON text or an empty body.
Envelope rawEnv(std::string id, int64_t ts, std::string payload) {
  Envelope e;
  e.ID = std::move(id);
  e.Type = "order";
  e.TS = ts;
  e.Topic = "order.aster.r1";
  e.Payload = json::RawJSON(std::move(payload));
  return e;
}

// ---- reconstruction ---------------------------------------------------------------------------

struct LedgerCase {
  // Printed with a failed expectation so the table row can be identified.
  const char* name;
  std::vector<Envelope> events;
  // Signed position reported by the exchange: positive long, negative short; it anchors the
  // running quantity.
  double currentNetQty;
  double want;
};

// Each case pairs the replayed history with the signed position the exchange reports now. The
// expected fee counts only fills since the position was last flat. The starting point is the
// current quantity minus the signed sum of the fill increases. Worked example for the cut-off
// case: current 1.5 and one buy of 0.5 give a start of 1.0, then 1.5, never flat, so the fee is
// 0.05. In the flat-anchor case, current 0 and a buy of 0.5 give a start of -0.5, then 0, so the
// fee is dropped.
TEST(ReconstructFeeLedger, Table) {
  const std::vector<LedgerCase> cases = {
      {"empty history", {}, 1.5, 0},
      {"buy, sell to flat, buy again: only the fills since flat count",
       {orderEnv("1", 10, "A", "buy", 1, 0.1), orderEnv("2", 20, "B", "sell", 1, 0.1),
        orderEnv("3", 30, "C", "buy", 0.5, 0.05)},
       0.5,
       0.05},
      {"the same history given newest first is sorted by ts",
       {orderEnv("3", 30, "C", "buy", 0.5, 0.05), orderEnv("2", 20, "B", "sell", 1, 0.1),
        orderEnv("1", 10, "A", "buy", 1, 0.1)},
       0.5,
       0.05},
      {"a later envelope of one order adds only its fee increase",
       {orderEnv("1", 10, "A", "buy", 0.3, 0.03), orderEnv("2", 20, "A", "buy", 0.5, 0.05)},
       0.5,
       0.05},
      {"a repeated identical envelope adds nothing",
       {orderEnv("1", 10, "A", "buy", 0.3, 0.03), orderEnv("2", 20, "A", "buy", 0.5, 0.05),
        orderEnv("3", 30, "A", "buy", 0.5, 0.05)},
       0.5,
       0.05},
      // Equal ts: "a" (a sell that flattens) comes before "b", so only Q's fee is left.
      {"equal ts ordered by id",
       {orderEnv("0", 1, "O", "buy", 1, 0.3), orderEnv("b", 5, "Q", "buy", 1, 0.2), orderEnv("a", 5, "P", "sell", 1, 0.1)},
       1,
       0.2},
      {"equal ts ordered by id, the other way round",
       {orderEnv("0", 1, "O", "buy", 1, 0.3), orderEnv("a", 5, "Q", "buy", 1, 0.2), orderEnv("b", 5, "P", "sell", 1, 0.1)},
       1,
       0.6},
      {"ids compare byte-wise: upper case sorts before lower case",
       {orderEnv("0", 1, "O", "buy", 1, 0.3), orderEnv("b", 5, "Q", "buy", 1, 0.2), orderEnv("B", 5, "P", "sell", 1, 0.1)},
       1,
       0.2},
      {"history cut off by the replay limit: the anchor starts from the implied position",
       {orderEnv("3", 30, "C", "buy", 0.5, 0.05)},
       1.5,
       0.05},
      {"the anchor can make the first step flat", {orderEnv("1", 10, "C", "buy", 0.5, 0.05)}, 0, 0},
      {"short position: sells count negative",
       {orderEnv("1", 10, "A", "sell", 2, 0.2), orderEnv("2", 20, "B", "buy", 1, 0.1)},
       -1,
       0.3},
      // The running quantity goes 1, 0 (flat: fees dropped), 1.
      {"a filled quantity going back moves the position back",
       {orderEnv("1", 10, "X", "buy", 1, 0.1), orderEnv("2", 20, "X", "buy", 0, 0.1),
        orderEnv("3", 30, "X", "buy", 1, 0.15)},
       1,
       0.05},
      // After X the remaining sell puts the position at 2, so nothing goes flat.
      {"side exactly sell is negated",
       {orderEnv("1", 10, "X", "buy", 1, 0.1), orderEnv("2", 20, "Y", "sell", 1, 0.2)},
       1,
       0.3},
      // Y counts as a buy, so the position is flat after X and X's fee is dropped.
      {"upper-case SELL counts as buying",
       {orderEnv("1", 10, "X", "buy", 1, 0.1), orderEnv("2", 20, "Y", "SELL", 1, 0.2)},
       1,
       0.2},
      {"an unknown side counts as buying",
       {orderEnv("1", 10, "X", "buy", 1, 0.1), orderEnv("2", 20, "Y", "Sell", 1, 0.2)},
       1,
       0.2},
      {"topic and status play no part",
       {orderEnv("1", 10, "A", "buy", 1, 0.1, "cancelled"), orderEnv("2", 20, "B", "buy", 1, 0.2, "open")},
       2,
       0.3},
      {"envelopes that are no order payload or carry no order id are ignored",
       {orderEnv("1", 10, "A", "buy", 1, 0.1), rawEnv("2", 11, R"({"order_id":"","side":"buy","filled_qty":5,"fee":9})"),
        rawEnv("3", 12, R"({"order_id":7,"filled_qty":5,"fee":9})"), rawEnv("4", 13, R"("text")"),
        rawEnv("5", 14, "not json"), rawEnv("6", 15, ""), rawEnv("7", 16, R"({"fee":9})")},
       1,
       0.1},
  };
  // A tolerance is used because sums such as 0.1 + 0.2 are not exact in binary floating point.
  for (const auto& c : cases) {
    EXPECT_NEAR(reconstructFeeLedger(c.events, c.currentNetQty), c.want, 1e-12) << c.name;
  }
}

// The reconstruction orders by ts and id, but the caller's newest-first vector must come back in
// its original order.
TEST(ReconstructFeeLedger, LeavesItsInputAlone) {
  std::vector<Envelope> events{orderEnv("2", 20, "B", "sell", 1, 0.1), orderEnv("1", 10, "A", "buy", 1, 0.1)};
  (void)reconstructFeeLedger(events, 0);
  EXPECT_EQ(events[0].ID, "2");
  EXPECT_EQ(events[1].ID, "1");
}

// ---- symbol lookup ----------------------------------------------------------------------------

TEST(CoinForSymbol, FirstConfiguredMatch) {
  // Pairs are exchange symbol first, hub symbol second. The lookup matches only the hub side and
  // is case-sensitive. The first matching pair wins, so BTC-USDT yields BTCUSDT rather than
  // BTCUSDT_ALT, while a lower-case name, an exchange name or an empty string yields nullopt.
  Config cfg;
  cfg.Symbols = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}, {"BTCUSDT_ALT", "BTC-USDT"}};
  struct Case {
    const char* symbol;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {{"BTC-USDT", "BTCUSDT"}, {"ETH-USDT", "ETHUSDT"}, {"btc-usdt", std::nullopt},
                                   {"BTCUSDT", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(coinForSymbol(cfg, c.symbol), c.want) << c.symbol;
}

// ---- loopback fixture -------------------------------------------------------------------------

using aster::testing::reachExchange;
using aster::testing::ScriptedHub;
using aster::testing::simAccount;
using aster::testing::stillMarket;

// Builds newline-terminated encoded envelopes, the body format the scripted hub returns for a
// replay.
std::string lines(const std::vector<Envelope>& envs) {
  std::string out;
  for (const auto& e : envs) out += encodeEnvelope(e) + "\n";
  return out;
}

using aster::testing::LogCapture;

// Simulated exchange, scripted hub and exchange client all run on one io_context, so a test's body
// and both servers advance together inside run().
class FeeSeed : public ::testing::Test {
 protected:
  asio::io_context io;
  // Each seed derives its timeout context from root; TearDown cancels root so anything still
  // pending ends.
  Context root = Context::background(io.get_executor());
  std::unique_ptr<sim::SimExchange> sim;
  std::unique_ptr<ScriptedHub> hub;
  std::shared_ptr<ExchangeClient> client;
  Config cfg;
  // Route r1 of account A on BTC-USDT, the route every single-seed test passes to
  // seedFeeLedgerForSymbol.
  RouteConfig rc;

  void SetUp() override {
    const sim::SimOptions opts = stillMarket();
    sim = std::make_unique<sim::SimExchange>(io.get_executor(), opts);
    // The sim must be listening before cfg is pointed at it and the client is built from cfg.
    ASSERT_TRUE(sim->listen(0).ok());
    hub = std::make_unique<ScriptedHub>(io.get_executor());

    reachExchange(cfg, *sim, opts);
    cfg.ZentoryWSURL = hub->wsURL();
    auto c = newExchangeClient(cfg, simAccount("A"), io.get_executor());
    ASSERT_TRUE(c.ok()) << c.error().text;
    client = *c;

    rc.RouteID = "r1";
    rc.AccountID = "A";
    rc.Symbol = "BTC-USDT";
    rc.Venue = "aster";
    rc.Topics.Order = "order.aster.r1";
  }

  // Cancels first, then releases objects in reverse order of creation, so the client goes before
  // the hub and sim it talks to.
  void TearDown() override {
    root.cancel();
    client.reset();
    hub.reset();
    sim.reset();
  }

  // Runs body on the test's io_context, with a guard against hangs.
  void run(const std::function<asio::awaitable<void>()>& body) { aster::testing::runGuarded(io, body()); }

  // A MARKET order on the sim gives positionRisk a non-zero size for BTCUSDT, which the seed needs
  // before it replays anything.
  asio::awaitable<void> openPosition(std::string side, std::string qty) {
    auto r = co_await client->placeOrder(root, "BTCUSDT", side, "MARKET", qty, "", "", "", false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  }

  // Each call gets a fresh deadline of kFeeSeedTimeout, so earlier cases in a loop do not use up
  // later ones' time.
  asio::awaitable<Result<double>> seed() {
    co_return co_await seedFeeLedgerForSymbol(root.withTimeout(kFeeSeedTimeout), cfg, rc, *client, "BTCUSDT");
  }

  size_t positionRiskCalls() const {
    size_t n = 0;
    // The comparison is 0 or 1, so the sum counts matching requests the sim recorded.
    for (const auto& r : sim->requests()) n += r.path == "/fapi/v3/positionRisk";
    return n;
  }

  // Expected replay topics in request order: the base topic followed by each suffix of
  // orderReplaySuffixes.
  static std::vector<std::string> allTopics(const std::string& base) {
    std::vector<std::string> out;
    for (auto s : orderReplaySuffixes) out.push_back(base + std::string(s));
    return out;
  }
};

// With no open position the seed stops after the single positionRisk read and returns 0 without
// touching the hub.
TEST_F(FeeSeed, FlatPositionMakesNoHubRequest) {
  run([&]() -> asio::awaitable<void> {
    auto fee = co_await seed();
    EXPECT_TRUE(fee.ok()) << (fee.ok() ? "" : fee.error().text);
    if (fee.ok()) EXPECT_EQ(*fee, 0);
  });
  EXPECT_EQ(positionRiskCalls(), 1u);
  EXPECT_TRUE(hub->replays.empty());
}

// This is the buy, sell, buy table case over real HTTP. A (cumulative fill 0 then 1) adds 0.1, B's
// sell flattens, and C's 0.5 buy adds 0.05, matching the sim's 0.5 long. D is stamped now and must
// be left out, and the cancelled payload has no order id. Non-JSON and blank lines are skipped
// rather than failing the replay.
TEST_F(FeeSeed, ReplaysSixTopicsAndRebuildsTheOpenPositionsFee) {
  // The history of the worked example spread over the order topics, with lines the replay
  // skips and one envelope stamped after the seed began (a live fill the seed must not count).
  const int64_t t0 = nowUnixNano() - int64_t(60) * 1000 * 1000 * 1000;
  hub->replay["order.aster.r1.open"] = [=] {
    return net::HttpServerResponse{200, {}, lines({orderEnv("1", t0 + 1, "A", "buy", 0, 0, "open")}) + "not json\n\n   \n"};
  };
  hub->replay["order.aster.r1.filled"] = [=] {
    return net::HttpServerResponse{
        200, {},
        lines({orderEnv("2", t0 + 2, "A", "buy", 1, 0.1), orderEnv("3", t0 + 3, "B", "sell", 1, 0.1),
               orderEnv("4", t0 + 4, "C", "buy", 0.5, 0.05), orderEnv("5", nowUnixNano(), "D", "buy", 3, 7)})};
  };
  hub->replay["order.aster.r1.cancelled"] = [=] {
    return net::HttpServerResponse{200, {}, lines({rawEnv("6", t0 + 5, R"({"status":"cancelled"})")}) + "\r\n"};
  };
  run([&]() -> asio::awaitable<void> {
    co_await openPosition("BUY", "0.5");
    auto fee = co_await seed();
    EXPECT_TRUE(fee.ok()) << (fee.ok() ? "" : fee.error().text);
    if (fee.ok()) EXPECT_NEAR(*fee, 0.05, 1e-12);
  });
  // Every order topic is requested in order, newest first, capped at 500 envelopes each.
  EXPECT_EQ(hub->topics(), allTopics("order.aster.r1"));
  for (const auto& r : hub->replays) {
    EXPECT_EQ(r.direction, "desc");
    EXPECT_EQ(r.limit, 500);
  }
}

// Position -0.5 and two envelopes of one sell order: fills -0.25 then -0.25 more, fees 0.02 then
// 0.02 more. The start is 0, nothing goes flat, and the fee is 0.04.
TEST_F(FeeSeed, ShortPositionCountsSells) {
  const int64_t t0 = nowUnixNano() - int64_t(60) * 1000 * 1000 * 1000;
  hub->replay["order.aster.r1.filled"] = [=] {
    return net::HttpServerResponse{200, {}, lines({orderEnv("1", t0 + 1, "S", "sell", 0.25, 0.02),
                                                   orderEnv("2", t0 + 2, "S", "sell", 0.5, 0.04)})};
  };
  run([&]() -> asio::awaitable<void> {
    co_await openPosition("SELL", "0.5");
    auto fee = co_await seed();
    EXPECT_TRUE(fee.ok()) << (fee.ok() ? "" : fee.error().text);
    if (fee.ok()) EXPECT_NEAR(*fee, 0.04, 1e-12);
  });
}

// A failing replay ends the seed with its error. wantReplays includes the failing request:
// relaying is the second topic and open the third, so no later topic is asked for.
TEST_F(FeeSeed, ReplayFailureEndsTheSeed) {
  struct Case {
    const char* name;
    std::string topic;
    net::HttpServerResponse answer;
    std::string wantErr;
    size_t wantReplays;
  };
  // A line of 65536 bytes, long enough for the reader to reject it with kLineTooLong.
  const std::string tooLong(65536, 'x');
  const std::vector<Case> cases = {
      {"status", "order.aster.r1.relaying", {503, {}, "busy"}, "replay order.aster.r1.relaying: status 503", 2},
      {"over-long line", "order.aster.r1.open", {200, {}, "{}\n" + tooLong + "\n"}, std::string(kLineTooLong), 3},
  };
  // The position is opened once; each case then clears the scripts so only its own topic answers
  // specially.
  run([&]() -> asio::awaitable<void> { co_await openPosition("BUY", "0.5"); });
  for (const auto& c : cases) {
    hub->replays.clear();
    hub->replay.clear();
    // The lambda captures its own copy of the response, so every call for that topic returns the
    // same answer.
    hub->replay[c.topic] = [a = c.answer] { return a; };
    run([&]() -> asio::awaitable<void> {
      auto fee = co_await seed();
      EXPECT_FALSE(fee.ok()) << c.name;
      if (!fee.ok()) EXPECT_EQ(fee.error().text, c.wantErr) << c.name;
    });
    EXPECT_EQ(hub->replays.size(), c.wantReplays) << c.name;
  }
}

// A positionRisk error or an unparsable or non-finite size ends the seed before any replay. A
// missing entry or a size under 1e-9 is flat: 0 with no replay. Only the first BTCUSDT entry is
// read, so "+0.5" opens the position and the later "bad" is never parsed, which leads to all six
// replays.
TEST_F(FeeSeed, PositionSizeFromTheExchange) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool wantOK;
    std::string want;  // error text, or its beginning when wantPrefix
    bool wantPrefix;
    size_t wantReplays;
  };
  const std::vector<Case> cases = {
      {"unparsable positionAmt", 200, R"([{"symbol":"BTCUSDT","positionAmt":"1,5"}])", false,
       R"(positionRisk: parse positionAmt "1,5": )", true, 0},
      {"not a finite number", 200, R"([{"symbol":"BTCUSDT","positionAmt":"NaN"}])", false,
       R"(positionRisk: parse positionAmt "NaN": )", true, 0},
      {"exchange error passed on unchanged", 400, R"({"code":-1022,"msg":"Signature for this request is not valid."})",
       false, "aster: GET /fapi/v3/positionRisk: 400 Signature for this request is not valid. (code -1022)", false, 0},
      {"no entry for the symbol is flat", 200, R"([{"symbol":"ETHUSDT","positionAmt":"3"}])", true, "", false, 0},
      {"dust below 1e-9 is flat", 200, R"([{"symbol":"BTCUSDT","positionAmt":"-0.0000000009"}])", true, "", false, 0},
      {"the first entry of the symbol counts", 200,
       R"([{"symbol":"BTCUSDT","positionAmt":"+0.5"},{"symbol":"BTCUSDT","positionAmt":"bad"}])", true, "", false, 6},
  };
  for (const auto& c : cases) {
    hub->replays.clear();
    // The override stays in place for the rest of the test, so each case replaces the previous
    // answer.
    sim->overrideRoute("GET", "/fapi/v3/positionRisk", c.status, c.body);
    run([&]() -> asio::awaitable<void> {
      auto fee = co_await seed();
      EXPECT_EQ(fee.ok(), c.wantOK) << c.name << ": " << (fee.ok() ? "ok" : fee.error().text);
      if (fee.ok()) {
        EXPECT_EQ(*fee, 0) << c.name;
      } else if (c.wantPrefix) {
        // Only the start is fixed; the parser's cause follows it, so the text must also be longer
        // than the prefix.
        EXPECT_EQ(fee.error().text.substr(0, c.want.size()), c.want) << c.name;
        EXPECT_GT(fee.error().text.size(), c.want.size()) << c.name << ": the cause follows";
      } else {
        EXPECT_EQ(fee.error().text, c.want) << c.name;
      }
    });
    EXPECT_EQ(hub->replays.size(), c.wantReplays) << c.name;
  }
}

// The filled replay is held until gate is cancelled. The single 300ms bound covers positionRisk
// and all replays, so the deadline fires while the fourth topic is pending. gate.cancel() then
// releases the held request so run() can finish.
TEST_F(FeeSeed, OneTimeBoundCoversPositionAndReplays) {
  Context gate = root.withCancel();
  hub->holds["order.aster.r1.filled"] = gate;
  run([&]() -> asio::awaitable<void> {
    co_await openPosition("BUY", "0.5");
    auto fee = co_await seedFeeLedgerForSymbol(root.withTimeout(300ms), cfg, rc, *client, "BTCUSDT");
    EXPECT_FALSE(fee.ok());
    if (!fee.ok()) EXPECT_EQ(fee.error().text, "context deadline exceeded");
    gate.cancel();
  });
  EXPECT_EQ(hub->topics(), (std::vector<std::string>{"order.aster.r1", "order.aster.r1.relaying",
                                                     "order.aster.r1.open", "order.aster.r1.filled"}));
}

// ---- start-up seeding -------------------------------------------------------------------------

TEST_F(FeeSeed, StartSeedsEachAccountAndSymbolOnce) {
  // A has two routes per symbol, so BTC-USDT and DOGE-USDT are each seeded once. B has routes but
  // no fee queue and is left out. DOGE fails the symbol lookup before positionRisk, so there is
  // one positionRisk call and one route's six replays. The lone 0.5 buy matches the 0.5 long,
  // giving 0.07.
  const int64_t t0 = nowUnixNano() - int64_t(60) * 1000 * 1000 * 1000;
  hub->replay["order.aster.r1.filled"] = [=] {
    return net::HttpServerResponse{200, {}, lines({orderEnv("1", t0, "A", "buy", 0.5, 0.07)})};
  };
  RouteSets sets;
  sets["A"] = newRouteSet();
  sets["B"] = newRouteSet();  // no fee queue: not seeded at all
  auto route = [](std::string id, std::string account, std::string symbol) {
    RouteConfig r;
    r.RouteID = id;
    r.AccountID = std::move(account);
    r.Symbol = std::move(symbol);
    r.Venue = "aster";
    r.Topics.Order = "order.aster." + id;
    return r;
  };
  sets["A"]->set(route("r1", "A", "BTC-USDT"));
  sets["A"]->set(route("r2", "A", "BTC-USDT"));
  sets["A"]->set(route("r3", "A", "DOGE-USDT"));
  sets["A"]->set(route("r4", "A", "DOGE-USDT"));
  sets["B"]->set(route("r5", "B", "BTC-USDT"));
  FeeQueues fees{{"A", std::make_shared<FeeQueue>(kFeeQueueCapacity)}};
  AccountExchanges exchanges{{"A", client}, {"B", client}};

  LogCapture logs;
  SeededSymbols seeded;
  run([&]() -> asio::awaitable<void> {
    co_await openPosition("BUY", "0.5");
    seeded = co_await seedFeeLedgers(root, cfg, sets, fees, exchanges);
  });

  // DOGE-USDT is still recorded as seeded even though its lookup failed and no delta was sent.
  EXPECT_EQ(seeded, (SeededSymbols{{"A", {"BTC-USDT", "DOGE-USDT"}}}));
  EXPECT_EQ(logs.count("aster: fee ledger seed for account=A symbol=DOGE-USDT: unknown aster symbol"), 1u);
  EXPECT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(positionRiskCalls(), 1u);
  EXPECT_EQ(hub->replays.size(), 6u);  // one route's topics: r1 or r2, whichever came first
  auto& q = *fees["A"];
  ASSERT_EQ(q.size(), 1u);
  auto d = q.tryPop();
  EXPECT_EQ(d->symbol, "BTC-USDT");
  EXPECT_NEAR(d->delta, 0.07, 1e-12);
}

// A positionRisk failure is logged with account and symbol. The symbol still counts as seeded, but
// no delta goes on the queue.
TEST_F(FeeSeed, StartSeedFailureIsLoggedAndSendsNoDelta) {
  sim->overrideRoute("GET", "/fapi/v3/positionRisk", 500, "oops");
  RouteSets sets{{"A", newRouteSet()}};
  sets["A"]->set(rc);
  FeeQueues fees{{"A", std::make_shared<FeeQueue>(kFeeQueueCapacity)}};
  AccountExchanges exchanges{{"A", client}};
  LogCapture logs;
  SeededSymbols seeded;
  run([&]() -> asio::awaitable<void> { seeded = co_await seedFeeLedgers(root, cfg, sets, fees, exchanges); });
  EXPECT_EQ(seeded, (SeededSymbols{{"A", {"BTC-USDT"}}}));
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                          "aster: fee ledger seed for account=A symbol=BTC-USDT: aster: GET /fapi/v3/positionRisk: status 500: oops"}));
  EXPECT_TRUE(fees["A"]->empty());
}

// A flat position still sends a delta of 0 and makes no replay. C has a queue but no routes, so it
// appears with an empty set.
TEST_F(FeeSeed, StartSeedSendsZeroForAFlatPosition) {
  RouteSets sets{{"A", newRouteSet()}, {"C", newRouteSet()}};
  sets["A"]->set(rc);
  FeeQueues fees{{"A", std::make_shared<FeeQueue>(kFeeQueueCapacity)}, {"C", std::make_shared<FeeQueue>(1)}};
  AccountExchanges exchanges{{"A", client}, {"C", client}};
  SeededSymbols seeded;
  run([&]() -> asio::awaitable<void> { seeded = co_await seedFeeLedgers(root, cfg, sets, fees, exchanges); });
  EXPECT_EQ(seeded, (SeededSymbols{{"A", {"BTC-USDT"}}, {"C", {}}}));  // C has no routes yet
  ASSERT_EQ(fees["A"]->size(), 1u);
  auto d = fees["A"]->tryPop();
  EXPECT_EQ(d->symbol, "BTC-USDT");
  EXPECT_EQ(d->delta, 0);
  EXPECT_TRUE(hub->replays.empty());
}

}  // namespace
