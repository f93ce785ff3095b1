#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "support/hub_link_fixture.hpp"

namespace aster::conntest {
namespace {

// --- connection id, liveness and outbound order -----------------------------------------

// The control.ack of a connection, its reason given as any text (encoded, so CR and LF travel
// as JSON escapes).
std::string ackWithReason(const std::string& reason) {
  Envelope env;
  env.ID = "a1";
  env.Type = "control.ack";
  env.Version = "1.1";
  env.Source = "hub";
  env.Topic = "control";
  env.Payload = json::RawJSON("{}");
  env.Ack = AckMeta{"", "ok", reason};
  return encodeEnvelope(env);
}

// A connection id is presented again only when it is printable text of at most 128
// characters; anything else is ignored with a log line (the one before stays), an empty one
// clears it. A huge id or one with CR/LF never reaches the next opening request.
TEST(HubLinkCid, OnlyUsableIdsArePresentedAgain) {
  LogCapture logs;
  const std::string huge(100 * 1024, 'h');
  const std::string max(128, 'm');
  struct Step {
    std::string reason;      // what the hub hands back on this connection
    std::string presentNext;  // X-Service-Cid of the next dial ("" for none)
  };
  const std::vector<Step> steps = {
      {"good-1", "good-1"},
      {huge, "good-1"},
      {"evil\r\nX-Injected: 1", "good-1"},
      {"caf\u00e9", "good-1"},
      {max, max},
      {max + "x", max},
      {"", ""},
  };
  runIo([&](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      if (n > static_cast<int>(steps.size())) co_return co_await hold(c);
      if (!(co_await c->write(ackWithReason(steps[n - 1].reason))).ok()) co_return;
      for (int i = 0; i < 3; ++i)
        if (!(co_await c->read()).ok()) co_return;
      // Returning drops the connection: the service dials again.
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return hub.requests.size() > steps.size(); }));
    EXPECT_TRUE(co_await loop.stop());

    CO_ASSERT_TRUE(hub.requests.size() > steps.size());
    EXPECT_FALSE(net::hasHeader(hub.requests[0].headers, "X-Service-Cid"));
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& next = hub.requests[i + 1];
      EXPECT_EQ(next.header("X-Service-Cid"), steps[i].presentNext);
      EXPECT_FALSE(net::hasHeader(next.headers, "X-Injected"));
    }
    auto ignored = logs.withPrefix("zentory: control.ack connection id ignored");
    CO_ASSERT_TRUE(ignored.size() == 4u);
    const std::string head =
        "zentory: control.ack connection id ignored (not printable text of at most 128 characters): ";
    EXPECT_EQ(ignored[0], head + quote(clipText(huge, 128)));
    EXPECT_LT(ignored[0].size(), 300u);
    EXPECT_EQ(ignored[1], head + R"("evil\r\nX-Injected: 1")");
    EXPECT_EQ(ignored[2], head + quote("caf\u00e9"));
    EXPECT_EQ(ignored[3], head + quote(clipText(max + "x", 128)));  // cut to what could have been kept
    // Each ignored id is logged once; the connection itself goes on.
    EXPECT_EQ(logs.withPrefix("zentory: connected cid=").size(), steps.size());
  });
}

// A hub that goes silent without closing (no frames, no pongs) is given up after three ping
// periods, as a read failure; a hub that answers the pings keeps the link however quiet it is.
TEST(HubLinkLiveness, SilenceEndsTheLinkAndPongsKeepIt) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto stopAll = Context::background(ex);
    int pingsSeen = 0;
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      if (n == 1) {
        co_await stopAll.wait();  // neither reads (so no pongs) nor writes
        co_return;
      }
      c->setPingHandler([&](std::string_view) { ++pingsSeen; });
      co_await hold(c);  // reading answers every ping
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    auto opts = fastOptions();
    opts.pingInterval = 100ms;
    HubLink conn(opts);
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return hub.sessions == 2; }));
    EXPECT_EQ(logs.withPrefix("zentory: read:"),
              std::vector<std::string>{"zentory: read: i/o timeout — reconnecting in 20ms"});
    // The second hub answers: six ping periods later the link is still the same one.
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return pingsSeen >= 6; }));
    EXPECT_EQ(hub.sessions, 2);
    EXPECT_EQ(logs.withPrefix("zentory: read:").size(), 1u);
    stopAll.cancel();
    EXPECT_TRUE(co_await loop.stop());
  });
}

// hub_ping_seconds is the period when no test value is given; 0 turns pings off.
TEST(HubLinkLiveness, PingPeriodFromTheConfiguration) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    int pingsSeen = 0;
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      c->setPingHandler([&](std::string_view) { ++pingsSeen; });
      co_await hold(c);
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    cfg.HubPingSeconds = 1;
    HubLink conn(fastOptions());
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return pingsSeen >= 1; }, 5s));
    EXPECT_TRUE(co_await loop.stop());
  });
}

// While the hub is away market data is conflated by (topic, type), the rest waits whole; the
// first connection sends what waited in publication order, a conflated envelope in the place
// its key first took.
TEST(HubLinkOutbound, OutageConflatesMarketDataAndKeepsTheRestInOrder) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    std::vector<std::string> got;  // "id payload"
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      co_await readPublished(c, [&](const Envelope& env) { got.push_back(env.ID + " " + env.Payload.text); });
    });
    hub.refuse = [](int n) { return n <= 2 ? 503 : 0; };  // away at first
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    auto env = [](std::string id, std::string type, std::string topic, std::string payload) {
      auto e = newEnvelope("svc", type, topic, std::move(payload));
      e.ID = std::move(id);
      return e;
    };
    EXPECT_FALSE(conn.send.linkUp());
    EXPECT_TRUE(co_await conn.send.publish(env("o1", "order", "order.aster.r1.open", "1"), loop.root));
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(conn.send.offerMarket(env("t", "ticker", "market.aster.BTC-USDT", std::to_string(i))));
    EXPECT_TRUE(conn.send.offerMarket(env("s", "snapshot", "market.aster.BTC-USDT", "1")));
    EXPECT_TRUE(co_await conn.send.publish(env("p1", "position", "position.aster.r1.BTC-USDT", "1"), loop.root));
    EXPECT_TRUE(conn.send.offerMarket(env("s", "snapshot", "market.aster.BTC-USDT", "2")));
    EXPECT_TRUE(co_await conn.send.publish(env("o2", "order", "order.aster.r1.filled", "2"), loop.root));
    EXPECT_EQ(conn.send.size(), 5u);

    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return got.size() >= 5; }));
    EXPECT_TRUE(conn.send.linkUp());
    EXPECT_EQ(got, (std::vector<std::string>{"o1 1", "t 3", "s 2", "p1 1", "o2 2"}));

    // Once linked, market data goes out as it comes.
    for (int i = 4; i <= 5; ++i)
      EXPECT_TRUE(conn.send.offerMarket(env("t", "ticker", "market.aster.BTC-USDT", std::to_string(i))));
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return got.size() >= 7; }));
    EXPECT_EQ(got[5], "t 4");
    EXPECT_EQ(got[6], "t 5");
    EXPECT_TRUE(co_await loop.stop());
    EXPECT_FALSE(conn.send.linkUp());
  });
}

// The writer sends what is queued as consecutive frames in as few socket writes as the 64 KiB
// budget allows, in order; a lone envelope goes at once, without waiting for company.
TEST(HubLinkOutbound, ReadyEnvelopesShareSocketWrites) {
  struct Case {
    std::string name;
    size_t count;
    size_t payloadBytes;
    uint64_t writes;  // socket writes of the batch
  };
  const std::vector<Case> cases = {
      {"many small ones: one write", 50, 100, 1},
      {"three fit the budget, the fourth starts the next write", 4, 20000, 2},
      {"each above half the budget: one write each", 3, 40000, 3},
      {"one alone", 1, 10, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      std::vector<std::string> got;
      ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
        (void)co_await handshake(c, "x");
        co_await readPublished(c, [&](const Envelope& env) { got.push_back(env.ID); });
      });
      Loop loop(ex);
      auto cfg = testConfig(hub.wsURL());
      HubLink conn(fastOptions());
      std::vector<std::string> want;
      for (size_t i = 0; i < tc.count; ++i) {
        auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "\"" + std::string(tc.payloadBytes, 'p') + "\"");
        env.ID = "q" + std::to_string(i);
        want.push_back(env.ID);
        EXPECT_TRUE(co_await conn.send.publish(std::move(env), loop.root));
      }
      loop.start(conn, cfg);
      EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return got.size() >= tc.count; }));
      EXPECT_EQ(got, want);
      // The opening request and three subscription frames, then the queued envelopes.
      auto c = conn.linkCounters();
      EXPECT_EQ(c.messagesWritten, 3 + tc.count);
      EXPECT_EQ(c.socketWrites, 4 + tc.writes);

      // Published alone while the link is idle: written at once, in a write of its own.
      auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "{}");
      env.ID = "alone";
      EXPECT_TRUE(co_await conn.send.publish(std::move(env), loop.root));
      EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return got.size() >= tc.count + 1; }));
      EXPECT_EQ(got.back(), "alone");
      c = conn.linkCounters();
      EXPECT_EQ(c.messagesWritten, 4 + tc.count);
      EXPECT_EQ(c.socketWrites, 5 + tc.writes);
      EXPECT_TRUE(co_await loop.stop());
    });
  }
}

}  // namespace
}  // namespace aster::conntest
