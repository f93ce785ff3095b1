// The market stream: stream names, the SUBSCRIBE message, dispatch rules, and whole
// connections against a scripted exchange WebSocket on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchange/market_stream.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "hub/outbound.hpp"
#include "status/venue_status.hpp"
#include "support/co.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

namespace aster {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures log lines for the life of the object.
using aster::testing::LogCapture;

using aster::testing::runIo;

using aster::testing::waitUntil;

// With a 10 ms back-off base the first reconnect line reads "reconnecting in 10ms"; the default
// URL has no server behind it, so tests that only dispatch never connect.
Config testConfig(std::string wsURL = "ws://127.0.0.1:1") {
  Config c;
  c.AsterWSURL = std::move(wsURL);
  c.Name = "aster-connector";
  c.Venue = "aster";
  c.ReconnectBaseMs = 10;
  c.ReconnectMaxMs = 1000;
  return c;
}

// The same value fills both the event time and transaction time, so tests can tell events apart by
// EventTime; there are two bid levels and one ask level, and doubled braces are literal braces to
// fmt.
std::string depthMsg(std::string_view sym, int64_t t = 1) {
  return fmt::format(R"({{"e":"depthUpdate","E":{},"T":{},"s":"{}","U":1,"u":2,"pu":0,)"
                     R"("b":[["100.5","2"],["100.4","1"]],"a":[["100.7","3"]]}})",
                     t, t, sym);
}
// Its fixed values are the ones DecodedEventMembers reads back from the trade queue.
std::string tradeMsg(std::string_view sym) {
  return fmt::format(R"({{"e":"aggTrade","E":5,"s":"{}","a":123456789,"p":"100.6","q":"0.5","f":1,"l":2,"T":4,"m":true}})",
                     sym);
}
// The mark price, index price, settle price and funding rate all differ, so a member read from the
// wrong key would show.
std::string markMsg(std::string_view sym) {
  return fmt::format(R"({{"e":"markPriceUpdate","E":7,"s":"{}","p":"100.55","i":"100.50","P":"100.52","r":"0.0001","T":1718006400000}})",
                     sym);
}

// Requested depths map onto 5, 10 or 20: anything up to 5 (even negative) gives 5, 6 to 10 gives
// 10, and anything larger gives 20, e.g. 50 becomes 20.
TEST(MarketStream, BookDepthLevel) {
  struct Case {
    int64_t in;
    int want;
  };
  for (auto c : std::vector<Case>{{-3, 5}, {0, 5}, {5, 5}, {6, 10}, {10, 10}, {11, 20}, {20, 20}, {50, 20}})
    EXPECT_EQ(bookDepthLevel(c.in), c.want) << c.in;
}

// Names come out depth first, then trades, then mark prices, each in registration order, with the
// symbol lower-cased.
TEST(MarketStream, StreamNames) {
  DepthEventQueue d1(8), d2(8);
  AggTradeQueue t1(32), t2(32);
  MarkPriceQueue m1(16), m2(16);
  struct Case {
    const char* name;
    std::vector<DepthSub> depth;
    std::vector<TradeSub> trade;
    std::vector<MarkPriceSub> mark;
    int level;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"one symbol, default depth", {{"BTCUSDT", &d1}}, {{"BTCUSDT", &t1}}, {{"BTCUSDT", &m1}}, 20,
       {"btcusdt@depth20@100ms", "btcusdt@aggTrade", "btcusdt@markPrice@1s"}},
      {"two accounts, two symbols: mark prices once per symbol",
       {{"BTCUSDT", &d1}, {"ETHUSDT", &d2}},
       {{"BTCUSDT", &t1}, {"ETHUSDT", &t2}},
       {{"BTCUSDT", &m1}, {"ETHUSDT", &m1}, {"BTCUSDT", &m2}, {"ETHUSDT", &m2}},
       10,
       {"btcusdt@depth10@100ms", "ethusdt@depth10@100ms", "btcusdt@aggTrade", "ethusdt@aggTrade",
        "btcusdt@markPrice@1s", "ethusdt@markPrice@1s"}},
      {"depth and trade names are not de-duplicated; mark prices by lower-case name",
       {{"BTCUSDT", &d1}, {"BTCUSDT", &d2}},
       {{"BTCUSDT", &t1}, {"BTCUSDT", &t2}},
       {{"BTCUSDT", &m1}, {"btcusdt", &m2}},
       5,
       {"btcusdt@depth5@100ms", "btcusdt@depth5@100ms", "btcusdt@aggTrade", "btcusdt@aggTrade",
        "btcusdt@markPrice@1s"}},
      {"nothing registered", {}, {}, {}, 20, {}},
  };
  // No registrations give an empty list rather than an error.
  for (const auto& c : cases) EXPECT_EQ(streamNames(c.depth, c.trade, c.mark, c.level), c.want) << c.name;
}

TEST(MarketStream, SubscribeMessage) {
  // The id is the number passed in, and the params list keeps the given order.
  EXPECT_EQ(subscribeMessage(1718000000123, {"btcusdt@depth20@100ms", "btcusdt@aggTrade"}),
            R"({"id":1718000000123,"method":"SUBSCRIBE","params":["btcusdt@depth20@100ms","btcusdt@aggTrade"]})");
}

// One stream with registrations for two symbols and two accounts, fed messages directly.
struct DispatchFixture {
  DepthEventQueue btcDepth{kDepthQueueCapacity}, ethDepth{kDepthQueueCapacity};
  AggTradeQueue btcTrades{kAggTradeQueueCapacity};
  MarkPriceQueue acct1{kMarkPriceQueueCapacity}, acct2{kMarkPriceQueueCapacity};
  // Level 20 and no health callback: the stream is only fed messages through dispatch, never run.
  MarketStream ws{testConfig(), 20, nullptr};
  DispatchFixture() {
    ws.subscribeDepth("BTCUSDT", btcDepth);
    ws.subscribeDepth("ETHUSDT", ethDepth);
    ws.subscribeAggTrade("BTCUSDT", btcTrades);
    // Both account queues register both symbols for mark prices, so one mark price event must
    // reach two queues.
    for (auto* q : {&acct1, &acct2}) {
      ws.subscribeMarkPrice("BTCUSDT", *q);
      ws.subscribeMarkPrice("ETHUSDT", *q);
    }
  }
  // The order matches the sizes column of DispatchRules' cases.
  std::vector<size_t> sizes() const {
    return {btcDepth.size(), ethDepth.size(), btcTrades.size(), acct1.size(), acct2.size()};
  }
};

// Symbols match exactly, case included; messages that are not a JSON object, have an unknown or
// non-string type, a non-integer event time, or trailing data are dropped without a log line,
// while a known type whose members fail to decode logs one line naming that type.
TEST(MarketStream, DispatchRules) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<size_t> sizes;  // btcDepth, ethDepth, btcTrades, acct1, acct2
    const char* logPart;        // a parse line expected, or nullptr for no line at all
  };
  std::vector<Case> cases = {
      {"depth to its symbol", depthMsg("BTCUSDT"), {1, 0, 0, 0, 0}, nullptr},
      {"depth of the second symbol", depthMsg("ETHUSDT"), {0, 1, 0, 0, 0}, nullptr},
      {"lower-case symbol matches nothing", depthMsg("btcusdt"), {0, 0, 0, 0, 0}, nullptr},
      {"unregistered symbol", depthMsg("SOLUSDT"), {0, 0, 0, 0, 0}, nullptr},
      {"trade", tradeMsg("BTCUSDT"), {0, 0, 1, 0, 0}, nullptr},
      {"trade of a symbol without trade registration", tradeMsg("ETHUSDT"), {0, 0, 0, 0, 0}, nullptr},
      {"mark price reaches every account", markMsg("ETHUSDT"), {0, 0, 0, 1, 1}, nullptr},
      {"subscription answer", R"({"result":null,"id":1718000000123})", {0, 0, 0, 0, 0}, nullptr},
      {"not JSON", "hello", {0, 0, 0, 0, 0}, nullptr},
      {"JSON array", "[1,2]", {0, 0, 0, 0, 0}, nullptr},
      {"unknown event type", R"({"e":"kline","E":1,"s":"BTCUSDT"})", {0, 0, 0, 0, 0}, nullptr},
      {"event type not a string", R"({"e":5,"E":1,"s":"BTCUSDT"})", {0, 0, 0, 0, 0}, nullptr},
      {"event time not an integer", R"({"e":"depthUpdate","E":"1","s":"BTCUSDT","b":[],"a":[]})",
       {0, 0, 0, 0, 0}, nullptr},
      {"a later \"e\" decides the type", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","e":"aggTrade","a":5,"p":"1","q":"1"})",
       {0, 0, 1, 0, 0}, nullptr},
      {"type not first", R"({"s":"BTCUSDT","E":1,"e":"aggTrade","a":5,"p":"1","q":"1"})", {0, 0, 1, 0, 0}, nullptr},
      {"trailing data", depthMsg("BTCUSDT") + "x", {0, 0, 0, 0, 0}, nullptr},
      {"depth that does not decode", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","b":{"x":1}})", {0, 0, 0, 0, 0},
       "aster_ws: depthUpdate parse: "},
      {"trade that does not decode", R"({"e":"aggTrade","E":1,"s":"BTCUSDT","a":"12"})", {0, 0, 0, 0, 0},
       "aster_ws: aggTrade parse: "},
      {"mark price that does not decode", R"({"e":"markPriceUpdate","E":1,"s":"BTCUSDT","p":100.5})",
       {0, 0, 0, 0, 0}, "aster_ws: markPriceUpdate parse: "},
      {"invalid literal in a member", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","x":tru})", {0, 0, 0, 0, 0},
       "aster_ws: depthUpdate parse: "},
  };
  // A fresh capture and fixture per case keep queue sizes and log lines from leaking between
  // cases.
  for (const auto& c : cases) {
    LogCapture logs;
    DispatchFixture f;
    f.ws.dispatch(c.msg);
    EXPECT_EQ(f.sizes(), c.sizes) << c.name;
    if (c.logPart) {
      ASSERT_EQ(logs.lines.size(), 1u) << c.name;
      EXPECT_THAT(logs.lines[0], ::testing::StartsWith(c.logPart)) << c.name;
    } else {
      EXPECT_TRUE(logs.lines.empty()) << c.name << ": " << (logs.lines.empty() ? "" : logs.lines[0]);
    }
  }
}

TEST(MarketStream, DecodedEventMembers) {
  DispatchFixture f;
  f.ws.dispatch(depthMsg("BTCUSDT", 42));
  f.ws.dispatch(tradeMsg("BTCUSDT"));
  f.ws.dispatch(markMsg("BTCUSDT"));

  // The depth event was pushed first but sits in its own queue, so the three queues can be drained
  // in any order.
  auto d = f.btcDepth.tryPop();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->EventType, "depthUpdate");
  EXPECT_EQ(d->EventTime, 42);
  EXPECT_EQ(d->Symbol, "BTCUSDT");
  EXPECT_THAT(d->Bids, ElementsAre(AsterDepthLevel{"100.5", "2"}, AsterDepthLevel{"100.4", "1"}));
  EXPECT_THAT(d->Asks, ElementsAre(AsterDepthLevel{"100.7", "3"}));

  auto t = f.btcTrades.tryPop();
  ASSERT_TRUE(t);
  // The trade's "a" member becomes TradeID, "T" becomes TradeTime and "m" becomes IsBuyerMaker.
  EXPECT_EQ(t->TradeID, 123456789);
  EXPECT_EQ(t->Price, "100.6");
  EXPECT_EQ(t->Qty, "0.5");
  EXPECT_EQ(t->TradeTime, 4);
  EXPECT_TRUE(t->IsBuyerMaker);

  // "p" and "P" are different members.
  for (auto* q : {&f.acct1, &f.acct2}) {
    // Each account queue holds its own decoded copy with the same values.
    auto m = q->tryPop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->MarkPrice, "100.55");
    EXPECT_EQ(m->IndexPrice, "100.50");
    EXPECT_EQ(m->EstSettlePrice, "100.52");
    EXPECT_EQ(m->FundingRate, "0.0001");
    // "T" of a mark price event is the next funding time, not a trade time.
    EXPECT_EQ(m->NextFundingTime, 1718006400000);
  }

  // The decoding record is reused: members missing from the next event read as empty.
  f.ws.dispatch(R"({"e":"depthUpdate","E":43,"s":"BTCUSDT","b":[["1","1"]]})");
  auto d2 = f.btcDepth.tryPop();
  ASSERT_TRUE(d2);
  // The new event has one bid and no asks; Asks from the previous depth event must not carry over.
  EXPECT_EQ(d2->Bids.size(), 1u);
  EXPECT_TRUE(d2->Asks.empty());
}

TEST(MarketStream, FullQueuesDropSilentlyAndKeepWhatTheyHold) {
  LogCapture logs;
  DispatchFixture f;
  // Ten events go into a queue of capacity 8.
  for (int i = 1; i <= 10; ++i) f.ws.dispatch(depthMsg("BTCUSDT", i));
  ASSERT_EQ(f.btcDepth.size(), kDepthQueueCapacity);
  // The first eight events are kept in order and the last two are the ones lost: a full queue
  // rejects new events and keeps what it holds.
  for (int64_t i = 1; i <= 8; ++i) EXPECT_EQ(f.btcDepth.tryPop()->EventTime, i);
  // dropped() counts each event a full queue refused.
  EXPECT_EQ(f.ws.dropped(), 2u);

  // A full account queue loses only its own copy of a mark price.
  for (size_t i = 0; i < kMarkPriceQueueCapacity; ++i) ASSERT_TRUE(f.acct1.tryPush(AsterMarkPriceEvent{}));
  f.ws.dispatch(markMsg("BTCUSDT"));
  EXPECT_EQ(f.acct1.size(), kMarkPriceQueueCapacity);
  // The other account still gets its copy of the same event.
  EXPECT_EQ(f.acct2.size(), 1u);
  // Another symbol's queue is not affected by a full one.
  f.ws.dispatch(depthMsg("ETHUSDT"));
  EXPECT_EQ(f.ethDepth.size(), 1u);
  // Dropping is counted but never logged.
  EXPECT_TRUE(logs.lines.empty());
}

TEST(MarketStream, WriteWithoutConnection) {
  asio::io_context io;
  MarketStream ws(testConfig(), 20, nullptr);
  Status st = Error("unset");
  // writeJSON returns its error at once instead of waiting for a connection, so io.run() returns
  // once the coroutine has finished.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { st = co_await ws.writeJSON("{}"); }, asio::detached);
  // io.run() returns once the single spawned coroutine has finished.
  io.run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "not connected");
}

// Runs the stream until runCtx ends; ended turns true once run() has returned.
void spawnRun(Executor ex, MarketStream& ws, Context runCtx, bool& ended) {
  // ws and ended are captured by reference and must outlive the run; the context is copied, so
  // cancelling the caller's copy still reaches it.
  asio::co_spawn(ex, [&ws, runCtx, &ended]() -> asio::awaitable<void> {
    co_await ws.run(runCtx);
    ended = true;
  }, asio::detached);
}

// A scripted exchange: every accepted connection is handed to `script` with the requested path.
struct ScriptedExchange {
  net::HttpServer server;
  // The request target of every upgrade attempt, refused or not.
  std::vector<std::string> paths;
  // The first frame read on each accepted connection, or the read error's text in angle brackets.
  std::vector<std::string> firstMessages;
  std::function<asio::awaitable<void>(std::shared_ptr<net::WsConn>, int n)> script;
  // Given the 1-based count of upgrade attempts; a response refuses that attempt, nullopt lets it
  // through.
  std::function<std::optional<net::HttpServerResponse>(int n)> refuse;
  // Counts every upgrade attempt, including refused ones, so it can differ from the connection
  // number handed to script.
  int upgrades = 0;

  explicit ScriptedExchange(Executor ex) : server(ex) {
    server.setWebSocketHandler(
        [this](const net::HttpServerRequest& r) -> std::optional<net::HttpServerResponse> {
          ++upgrades;
          paths.push_back(r.target);
          return refuse ? refuse(upgrades) : std::nullopt;
        },
        [this](std::shared_ptr<net::WsConn> c, net::HttpServerRequest) -> asio::awaitable<void> {
          // n counts only connections that reached this handler, so in a test that refuses the
          // first three attempts the fourth attempt is connection 1.
          int n = static_cast<int>(firstMessages.size()) + 1;
          auto sub = co_await c->read();
          firstMessages.push_back(sub.ok() ? sub.value() : "<" + sub.error().text + ">");
          // The script runs only after the first frame, normally the SUBSCRIBE message, has been
          // read and recorded.
          if (script) co_await script(c, n);
        });
  }
  std::string url() const { return server.url("ws"); }
};

TEST(MarketStreamLink, SubscribesDispatchesReportsAndReconnects) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    ScriptedExchange exch(ex);
    bool releaseFirst = false;
    // The first connection sends the subscription answer, a non-JSON frame, one event of each
    // kind, and a lower-case depth event that matches nothing.
    exch.script = [&](std::shared_ptr<net::WsConn> c, int n) -> asio::awaitable<void> {
      if (n == 1) {
        for (const auto& m : {std::string(R"({"result":null,"id":1})"), std::string("garbage"), depthMsg("BTCUSDT"),
                              tradeMsg("BTCUSDT"), markMsg("BTCUSDT"), depthMsg("btcusdt")}) {
          (void)co_await c->write(m);
        }
        // Hold the connection until the test has looked, then drop it.
        (void)co_await waitUntil(ctx, [&] { return releaseFirst; }, 10s);
        // Returning from the handler ends the connection, which the client sees as a read failure.
        co_return;
      }
      // Later connections stay open until the test ends.
      (void)co_await c->read();
    };
    EXPECT_TRUE(exch.server.listen().ok());

    std::vector<bool> health;
    DepthEventQueue depth(kDepthQueueCapacity);
    AggTradeQueue trades(kAggTradeQueueCapacity);
    MarkPriceQueue marks1(kMarkPriceQueueCapacity), marks2(kMarkPriceQueueCapacity);
    MarketStreamOptions opts;
    // A fixed clock makes the SUBSCRIBE id predictable and the same on every connection.
    opts.nowMs = [] { return int64_t{1718000000123}; };
    // With rand fixed at 1.0 the logged delays are the configured base and its doublings, with
    // nothing random in them.
    opts.rand = [] { return 1.0; };
    auto ws = newAsterWS(testConfig(exch.url()), bookDepthLevel(20), [&](bool up) { health.push_back(up); }, opts);
    ws->subscribeDepth("BTCUSDT", depth);
    ws->subscribeAggTrade("BTCUSDT", trades);
    ws->subscribeMarkPrice("BTCUSDT", marks1);
    // Two queues for one symbol still give a single markPrice stream name, while the connected log
    // line lists the symbol twice.
    ws->subscribeMarkPrice("BTCUSDT", marks2);

    auto runCtx = ctx.withCancel();
    bool ended = false;
    spawnRun(ex, *ws, runCtx, ended);

    // The stray frames must not hold up the three real events.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return depth.size() == 1 && trades.size() == 1 && marks2.size() == 1; }));
    EXPECT_THAT(exch.paths, ElementsAre("/ws"));
    EXPECT_THAT(exch.firstMessages,
                ElementsAre(R"({"id":1718000000123,"method":"SUBSCRIBE","params":["btcusdt@depth20@100ms",)"
                            R"("btcusdt@aggTrade","btcusdt@markPrice@1s"]})"));
    // The first account queue also got its copy.
    EXPECT_EQ(marks1.size(), 1u);
    EXPECT_TRUE(ws->connected());
    // Health has been reported up exactly once, after subscribing.
    EXPECT_THAT(health, ElementsAre(true));
    EXPECT_THAT(logs.with("aster_ws: connected"),
                ElementsAre("aster_ws: connected — depth(20)=[BTCUSDT] aggTrade=[BTCUSDT] markPrice=[BTCUSDT BTCUSDT]"));

    // The exchange drops the connection: reported down, logged with the back-off, redialled.
    releaseFirst = true;
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return exch.firstMessages.size() == 2; }));
    auto failures = logs.with("reconnecting in");
    // Exactly one failure line, with the 10 ms base delay.
    EXPECT_EQ(failures.size(), 1u);
    if (failures.size() != 1) co_return;
    EXPECT_THAT(failures[0], ::testing::StartsWith("aster_ws: read: "));
    EXPECT_THAT(failures[0], ::testing::EndsWith(" — reconnecting in 10ms"));
    // The redial sends an identical SUBSCRIBE, id included, because the clock is fixed.
    EXPECT_EQ(exch.firstMessages[1], exch.firstMessages[0]);
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return health.size() == 3; }));
    // One down report for the dropped connection, then up again after the new subscription.
    EXPECT_THAT(health, ElementsAre(true, false, true));

    // The cancellation ends the task at once, with no failure line and no down report.
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended; }));
    // run() leaves the stream disconnected when it returns.
    EXPECT_FALSE(ws->connected());
    // Cancellation adds no failure line and no health report.
    EXPECT_EQ(logs.with("reconnecting in").size(), 1u);
    EXPECT_THAT(health, ElementsAre(true, false, true));
    exch.server.stop();
  });
}

TEST(MarketStreamLink, BurstOfOneSymbolReachesAPublisherThatKeepsUp) {
  // 40 events of one symbol arrive in one socket read; the reader takes those already in memory
  // several per turn, but hands the symbol's publisher its turn before the queue (8) can fill:
  // every event reaches it, in order, and none is dropped.
  constexpr int kEvents = 40;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    ScriptedExchange exch(ex);
    exch.script = [&](std::shared_ptr<net::WsConn> c, int) -> asio::awaitable<void> {
      std::vector<std::string> burst;
      // Message i carries event time i, so order and gaps can be checked.
      for (int i = 1; i <= kEvents; ++i) burst.push_back(depthMsg("BTCUSDT", i));
      (void)co_await c->writeBatch(std::span<const std::string>(burst));
      (void)co_await c->read();
    };
    EXPECT_TRUE(exch.server.listen().ok());
    DepthEventQueue depth(kDepthQueueCapacity);
    // No health callback is needed for this test.
    auto ws = newAsterWS(testConfig(exch.url()), bookDepthLevel(20), nullptr);
    ws->subscribeDepth("BTCUSDT", depth);
    auto runCtx = ctx.withCancel();
    bool ended = false;
    spawnRun(ex, *ws, runCtx, ended);

    // The publisher: takes whatever is queued each time it is woken.
    std::vector<int64_t> times;
    // tryPopInto refills the same event record each time.
    AsterDepthEvent ev;
    while (static_cast<int>(times.size()) < kEvents) {
      if (depth.tryPopInto(ev)) {
        times.push_back(ev.EventTime);
        continue;
      }
      // Anything but a notification, such as the 5 s deadline passing, ends the loop so the test
      // fails instead of hanging.
      if (co_await depth.waitNonEmpty(ctx, Clock::now() + 5s) != Waker::Wake::notified) break;
    }
    std::vector<int64_t> want(kEvents);
    for (int i = 0; i < kEvents; ++i) want[i] = i + 1;
    EXPECT_EQ(times, want);
    // No event was lost to a full queue.
    EXPECT_EQ(ws->dropped(), 0u);
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended; }));
    exch.server.stop();
  });
}

TEST(MarketStreamLink, PingsMoveTheReadDeadlineAndSilenceEndsTheConnection) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    ScriptedExchange exch(ex);
    exch.script = [&](std::shared_ptr<net::WsConn> c, int n) -> asio::awaitable<void> {
      if (n == 1) {
        // Pings alone for three times the read deadline, then one event, then silence.
        for (int i = 0; i < 12; ++i) {
          // The script stops pinging if the client has already gone.
          if (!(co_await c->ping("hb")).ok()) co_return;
          if (!co_await sleepFor(ctx, 50ms)) co_return;
        }
        (void)co_await c->write(depthMsg("BTCUSDT"));
      }
      (void)co_await c->read();  // until the client gives up
    };
    EXPECT_TRUE(exch.server.listen().ok());

    DepthEventQueue depth(kDepthQueueCapacity);
    MarketStreamOptions opts;
    // A 200 ms deadline against twelve pings 50 ms apart: about 600 ms in all, three times the
    // deadline.
    opts.readTimeout = 200ms;
    opts.rand = [] { return 1.0; };
    // Depth level 5 here; only the depth stream is registered.
    MarketStream ws(testConfig(exch.url()), 5, nullptr, opts);
    ws.subscribeDepth("BTCUSDT", depth);
    auto runCtx = ctx.withCancel();
    bool ended = false;
    spawnRun(ex, ws, runCtx, ended);

    // The event sent after the pings reaches the queue, so the connection survived the pings.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return depth.size() == 1; }));
    // 600 ms of pings did not end the 200 ms deadline: still the first connection.
    EXPECT_EQ(exch.upgrades, 1);
    EXPECT_TRUE(logs.with("reconnecting in").empty());

    // Silence: the read deadline passes, the connection is given up and dialled again.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return exch.firstMessages.size() == 2; }));
    // The read deadline ends with "i/o timeout", followed by the base delay.
    EXPECT_THAT(logs.with("reconnecting in"), ElementsAre("aster_ws: read: i/o timeout — reconnecting in 10ms"));
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended; }));
    exch.server.stop();
  });
}

TEST(MarketStreamLink, BackoffDoublesAndResetsAfterALongAttempt) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    ScriptedExchange exch(ex);
    // Attempts 1-3 refused, 4 streams for "12 s" (on the injected clock) and drops, 5 refused,
    // 6 stays up.
    auto fakeNow = std::make_shared<Clock::time_point>(Clock::now());
    // Attempts 1 to 3 and 5 get HTTP 503; attempts 4 and 6 are upgraded.
    exch.refuse = [](int n) -> std::optional<net::HttpServerResponse> {
      if (n <= 3 || n == 5) return net::HttpServerResponse{503, {}, "busy"};
      return std::nullopt;
    };
    exch.script = [&](std::shared_ptr<net::WsConn> c, int n) -> asio::awaitable<void> {
      // Connection 1 is the fourth attempt: the clock jumps 12 s and the connection closes at
      // once.
      if (n == 1) {
        *fakeNow += 12s;
        co_return;
      }
      (void)co_await c->read();
    };
    EXPECT_TRUE(exch.server.listen().ok());

    std::vector<bool> health;
    DepthEventQueue depth(kDepthQueueCapacity);
    MarketStreamOptions opts;
    opts.rand = [] { return 1.0; };
    // The injected clock is how the stream measures how long an attempt lasted.
    opts.now = [fakeNow] { return *fakeNow; };
    MarketStream ws(testConfig(exch.url()), 20, [&](bool up) { health.push_back(up); }, opts);
    ws.subscribeDepth("BTCUSDT", depth);
    auto runCtx = ctx.withCancel();
    bool ended = false;
    spawnRun(ex, ws, runCtx, ended);

    // Two SUBSCRIBE messages: those of attempts 4 and 6.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return exch.firstMessages.size() == 2; }));
    auto lines = logs.with("reconnecting in");
    EXPECT_EQ(lines.size(), 5u);
    if (lines.size() != 5) co_return;
    EXPECT_EQ(lines[0], "aster_ws: dial: websocket: bad handshake (HTTP 503) — reconnecting in 10ms");
    EXPECT_EQ(lines[1], "aster_ws: dial: websocket: bad handshake (HTTP 503) — reconnecting in 20ms");
    EXPECT_EQ(lines[2], "aster_ws: dial: websocket: bad handshake (HTTP 503) — reconnecting in 40ms");
    // The long attempt logs the doubled value, then the back-off starts again from the base.
    EXPECT_THAT(lines[3], ::testing::StartsWith("aster_ws: read: "));
    EXPECT_THAT(lines[3], ::testing::EndsWith(" — reconnecting in 80ms"));
    // 20 ms rather than 160 ms, because the 12 s attempt restarted the doubling.
    EXPECT_EQ(lines[4], "aster_ws: dial: websocket: bad handshake (HTTP 503) — reconnecting in 20ms");
    // Down after each failed attempt, up after each subscription.
    EXPECT_THAT(health, ElementsAre(false, false, false, true, false, false, true));
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended; }));
    exch.server.stop();
  });
}

// The stream's health goes to the venue status without waiting: with the outbound queue full
// (the hub away), the stream still reads and hands on its events, and the status change waits
// in the venue status task until there is room.
TEST(MarketStreamLink, HealthReportNeverHoldsUpReading) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    ScriptedExchange exch(ex);
    exch.script = [&](std::shared_ptr<net::WsConn> c, int) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) (void)co_await c->write(depthMsg("BTCUSDT", i + 1));
      (void)co_await c->read();
    };
    EXPECT_TRUE(exch.server.listen().ok());

    // Four empty envelopes fill a queue of four, so any further publish has to wait.
    OutboundQueue out(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await out.publish(Envelope{}, ctx));
    AsterVenueStatus status(testConfig(), &out, {});
    auto runCtx = ctx.withCancel();
    int ended = 0;
    // Both tasks count themselves into ended when they finish, however they end.
    asio::co_spawn(ex, status.run(runCtx), [&](std::exception_ptr) { ++ended; });
    DepthEventQueue depth(kDepthQueueCapacity);
    MarketStreamOptions opts;
    opts.rand = [] { return 1.0; };
    // The health callback only records the change in the venue status, which has the publishing
    // done by its own task.
    MarketStream ws(testConfig(exch.url()), 20, [&](bool up) { status.setMarket(up); }, opts);
    ws.subscribeDepth("BTCUSDT", depth);
    asio::co_spawn(ex, ws.run(runCtx), [&](std::exception_ptr) { ++ended; });

    // All three events are read and queued while the outbound queue is still full.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return depth.size() == 3; }));
    // The status already reads "connected" though nothing could be published yet.
    EXPECT_EQ(status.status(), "connected");
    EXPECT_EQ(out.size(), 4u);  // nothing could be handed over yet

    // Room: the start's "reconnecting", then the change to "connected", in order.
    std::vector<Envelope> taken;
    // Taking the four placeholders frees room for the status task.
    out.take(taken, 4);
    // Two messages arrive once there is room: the start's status and the change.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return out.size() == 2; }));
    taken.clear();
    out.take(taken, 2);
    EXPECT_EQ(taken.size(), 2u);
    // On a miss, both tasks are cancelled and awaited before returning, so neither outlives the
    // locals it refers to.
    if (taken.size() != 2) {
      runCtx.cancel();
      co_await waitUntil(ctx, [&] { return ended == 2; });
      co_return;
    }
    // The status published at the start comes first, the connected change second.
    EXPECT_THAT(taken[0].Payload.text, HasSubstr(R"("status":"reconnecting")"));
    EXPECT_THAT(taken[1].Payload.text, HasSubstr(R"("status":"connected")"));
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended == 2; }));
    exch.server.stop();
  });
}

TEST(MarketStreamLink, DialFailureIsReportedDown) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    std::vector<bool> health;
    MarketStreamOptions opts;
    opts.rand = [] { return 1.0; };
    // Nothing listens on this URL's port; the scheme error keeps the test off the network.
    MarketStream ws(testConfig("http://127.0.0.1:9"), 20, [&](bool up) { health.push_back(up); }, opts);
    auto runCtx = ctx.withCancel();
    bool ended = false;
    spawnRun(ex, ws, runCtx, ended);
    // At least two failed dials, so the back-off has repeated.
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return logs.with("reconnecting in").size() >= 2; }));
    // The http scheme is rejected as a malformed URL before any dial.
    EXPECT_EQ(logs.with("reconnecting in")[0], "aster_ws: dial: malformed ws or wss URL — reconnecting in 10ms");
    EXPECT_GE(health.size(), 2u);
    // Every report is down; not a single up.
    EXPECT_EQ(std::count(health.begin(), health.end(), true), 0);
    // No connected line was ever logged.
    EXPECT_TRUE(logs.with("aster_ws: connected").empty());
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(ctx, [&] { return ended; }));
  });
}

}  // namespace
}  // namespace aster
