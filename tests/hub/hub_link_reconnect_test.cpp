#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/hub_link_fixture.hpp"

namespace aster::conntest {
namespace {

// --- connection life ---------------------------------------------------------------------

// Headers on the first dial; the cid presented afterwards; an ack without "ack" keeps it, an
// ack with an empty reason clears it. Every connection subscribes in order.
TEST(HubLinkReconnect, HeadersCidAndSubscriptions) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    std::vector<std::vector<std::string>> subs;
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      if (n == 1) {
        subs.push_back(co_await handshake(c, "cid-1"));
      } else if (n == 2) {
        // An ack without the ack member.
        (void)co_await c->write(R"({"id":"a","type":"control.ack","payload":null})");
        std::vector<std::string> s;
        for (int i = 0; i < 3; ++i) {
          auto m = co_await c->read();
          if (m.ok()) s.push_back(m.value());
        }
        subs.push_back(s);
      } else if (n == 3) {
        subs.push_back(co_await handshake(c, ""));
      } else {
        co_await hold(c);  // only its opening request matters
      }
      // Returning drops the connection.
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return hub.sessions >= 4; }));
    EXPECT_TRUE(co_await loop.stop());

    CO_ASSERT_TRUE(hub.requests.size() >= 4u);
    const auto& r1 = hub.requests[0];
    EXPECT_EQ(r1.header("Authorization"), "Bearer k1");
    EXPECT_EQ(r1.header("X-Service-Name"), "aster-svc");
    EXPECT_EQ(r1.header("X-Protocol-Version"), "1.1");
    EXPECT_FALSE(net::hasHeader(r1.headers, "X-Service-Cid"));
    EXPECT_EQ(hub.requests[1].header("X-Service-Cid"), "cid-1");
    EXPECT_EQ(hub.requests[2].header("X-Service-Cid"), "cid-1");  // kept: no ack member
    EXPECT_FALSE(net::hasHeader(hub.requests[3].headers, "X-Service-Cid"));  // cleared: empty reason
    EXPECT_EQ(conn.currentCid, "");

    const std::vector<std::string> want = {R"({"cmd":"sub","topic":"order.aster.>"})",
                                           R"({"cmd":"sub","topic":"changes.aster.>"})",
                                           R"({"cmd":"sub","topic":"expiry.aster.>"})"};
    CO_ASSERT_TRUE(subs.size() == 3u);
    for (const auto& s : subs) EXPECT_EQ(s, want);
    EXPECT_EQ(logs.withPrefix("zentory: connected"),
              (std::vector<std::string>{"zentory: connected cid=cid-1", "zentory: connected cid=cid-1",
                                        "zentory: connected cid="}));
  });
}

// Without a key or a name only the cid header may be sent.
TEST(HubLinkReconnect, NoKeyNoName) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "c");
      co_await hold(c);
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    cfg.ZentoryAPIKey.clear();
    cfg.Name.clear();
    HubLink conn(fastOptions());
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return conn.currentCid == "c"; }));
    EXPECT_TRUE(co_await loop.stop());
    CO_ASSERT_TRUE(hub.requests.size() == 1u);
    for (const char* h : {"Authorization", "X-Service-Name", "X-Protocol-Version", "X-Service-Cid"})
      EXPECT_FALSE(net::hasHeader(hub.requests[0].headers, h)) << h;
  });
}

TEST(HubLinkReconnect, HandshakeFailures) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(std::shared_ptr<WsConn>)> first;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"silent", [](std::shared_ptr<WsConn> c) -> asio::awaitable<void> { co_await hold(c); },
       "handshake: i/o timeout"},
      {"closed", [](std::shared_ptr<WsConn>) -> asio::awaitable<void> { co_return; }, "handshake: unexpected EOF"},
      {"wrong type",
       [](std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
         (void)co_await c->write(envFrame("control.error", "control", R"({"e":1})"));
         co_await hold(c);
       },
       R"(expected control.ack, got type="control.error")"},
      {"undecodable",
       [](std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
         (void)co_await c->write(R"({"type":"control.ack","ts":"soon"})");
         co_await hold(c);
       },
       R"(expected control.ack, got type="")"},
      {"not json",
       [](std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
         (void)co_await c->write("hello");
         co_await hold(c);
       },
       R"(expected control.ack, got type="")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) { return tc.first(c); });
      Loop loop(ex);
      auto cfg = testConfig(hub.wsURL());
      HubLink conn(fastOptions());
      loop.start(conn, cfg);
      EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return logs.countPrefix("zentory: ") >= 2; }));
      EXPECT_TRUE(co_await loop.stop());
      CO_ASSERT_TRUE(logs.lines.size() >= 2u);
      EXPECT_EQ(logs.lines[0], "zentory: " + tc.wantError + " — reconnecting in 20ms");
      EXPECT_EQ(logs.lines[1], "zentory: " + tc.wantError + " — reconnecting in 40ms");
      EXPECT_EQ(logs.countPrefix("zentory: connected"), 0u);
    });
  }
}

// The service waits 5 s for control.ack; the time-out itself is exercised with short deadlines
// in the handshake table above.
TEST(HubLinkReconnect, DefaultHandshakeDeadlineIsFiveSeconds) { EXPECT_EQ(HubLink().options().handshakeTimeout, 5s); }

TEST(HubLinkReconnect, RejectedLineOnlyFor409And400) {
  for (int status : {409, 400, 401, 500}) {
    SCOPED_TRACE(status);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      ScriptedHub hub(ex, [](std::shared_ptr<WsConn> c, HttpServerRequest, int) { return hold(c); });
      hub.refuse = [status](int) { return status; };
      Loop loop(ex);
      auto cfg = testConfig(hub.wsURL());
      HubLink conn(fastOptions());
      loop.start(conn, cfg);
      EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return hub.requests.size() >= 2; }));
      EXPECT_TRUE(co_await loop.stop());
      std::string dialLine = "zentory: dial: websocket: bad handshake (HTTP " + std::to_string(status) +
                             ") — reconnecting in 20ms";
      std::string rejected = "zentory: REJECTED (" + std::to_string(status) +
                             R"(): dial refused for service "aster-svc" — check for a duplicate process or a )"
                             "misconfigured name; will keep retrying";
      CO_ASSERT_TRUE(logs.lines.size() >= 1u);
      if (status == 409 || status == 400) {
        CO_ASSERT_TRUE(logs.lines.size() >= 2u);
        EXPECT_EQ(logs.lines[0], rejected);
        EXPECT_EQ(logs.lines[1], dialLine);
      } else {
        EXPECT_EQ(logs.lines[0], dialLine);
        EXPECT_EQ(logs.countPrefix("zentory: REJECTED"), 0u);
      }
    });
  }
}

// Back-off: doubling to the max, the logged value is the one held before the reset after an
// attempt longer than 10 s, and doubling starts again from the base.
TEST(HubLinkReconnect, BackoffValuesAndResetAfterLongAttempt) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Clock::time_point fake = Clock::now();
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      fake += 12s;  // this connection "lasted" 12 s
    });
    // Refuse dials 1-3 and everything after the accepted 4th.
    hub.refuse = [](int n) { return n == 4 ? 0 : 500; };
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    auto opts = fastOptions();
    std::vector<double> factors = {0.9, 1.0999};
    size_t calls = 0;
    opts.rand = [&] { return factors[calls++ % factors.size()]; };
    opts.now = [&] { return fake; };
    HubLink conn(opts);
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return logs.countPrefix("zentory: dial") + logs.countPrefix("zentory: read") >= 7; }));
    EXPECT_TRUE(co_await loop.stop());
    std::vector<std::string> got;
    for (const auto& l : logs.lines) {
      const std::string_view sep = " — reconnecting in ";
      auto at = l.find(sep);
      if (at != std::string::npos) got.push_back(l.substr(0, 14) + l.substr(at + sep.size()));
    }
    got.resize(7);
    EXPECT_EQ(got, (std::vector<std::string>{"zentory: dial:20ms", "zentory: dial:40ms", "zentory: dial:50ms",
                                             "zentory: read:50ms", "zentory: dial:40ms", "zentory: dial:50ms",
                                             "zentory: dial:50ms"}));
    EXPECT_GE(calls, 6u);  // one random factor per wait
  });
}

// Envelopes queued while the hub is unreachable go out in order on the first connection. When
// a write fails (the hub stops reading for longer than the write deadline), what that write
// carried goes out again first on the next connection: across both the hub sees every envelope,
// each connection in order, a repeat allowed where the second starts, none missing.
TEST(HubLinkReconnect, QueuedEnvelopesInOrderAndResentAfterFailedWrite) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    constexpr int kQueued = 200, kTotal = 1700;
    std::vector<int> first, later;
    bool firstDone = false, firstEnded = false;
    auto index = [](const Envelope& env) { return std::stoi(env.ID.substr(1)); };
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      auto& seen = n == 1 ? first : later;
      if (n == 1) {
        for (int i = 0; i < kQueued; ++i) {
          auto m = co_await c->read();
          if (!m.ok()) break;
          if (auto env = publishedEnvelope(m.value()); env.ok()) seen.push_back(index(*env));
        }
        firstDone = true;
        // Stalled well past the service's write deadline; then what got through is read.
        (void)co_await sleepFor(Context::background(ex), 1500ms);
      }
      co_await readPublished(c, [&](const Envelope& env) { seen.push_back(index(env)); });
      if (n == 1) firstEnded = true;
    });
    hub.refuse = [](int n) { return n <= 2 ? 503 : 0; };  // unreachable at first
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    auto publishOne = [&](int i) {
      // 16 KiB each: the stream is far larger than the socket buffers.
      auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "\"" + std::string(16u << 10, 'z') + "\"");
      env.ID = "q" + std::to_string(i);
      return conn.send.publish(std::move(env), loop.root);
    };
    for (int i = 0; i < kQueued; ++i) EXPECT_TRUE(co_await publishOne(i));
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return firstDone; }));
    for (int i = kQueued; i < kTotal; ++i) EXPECT_TRUE(co_await publishOne(i));
    EXPECT_TRUE(co_await waitUntil(
        loop.root, [&] { return firstEnded && !later.empty() && later.back() == kTotal - 1; }, 20s));
    EXPECT_TRUE(co_await loop.stop());

    CO_ASSERT_TRUE(first.size() >= static_cast<size_t>(kQueued) && !later.empty());
    for (int i = 0; i < kQueued; ++i) EXPECT_EQ(first[i], i);
    for (const auto* run : {&first, &later})
      for (size_t i = 1; i < run->size(); ++i) EXPECT_EQ((*run)[i], (*run)[i - 1] + 1) << "at " << i;
    EXPECT_LE(later.front(), first.back() + 1) << "a gap between the connections";
    EXPECT_LT(first.back(), kTotal - 1) << "the first connection's write should have failed";
    EXPECT_TRUE(logs.has("zentory: write: i/o timeout")) << ::testing::PrintToString(logs.lines);
    EXPECT_TRUE(conn.send.empty());
  });
}

// A standby's take-over holds the commands the hub sends meanwhile. Then up to the bound they
// reach the account's queue in order, each waiting for room (the manager reads slowly), and a
// command read during that hand-over queues behind them; the ones beyond the bound are refused
// through the overflow callback, as a full queue refuses them. None is lost without a word.
TEST(HubLinkReconnect, TakeOverHandsHeldCommandsOverInOrderUpToTheBound) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    constexpr int kSent = 1500;
    bool sendLate = false;
    auto frame = [](const std::string& id) {
      return envFrame("order", "order.aster.r1.BTC-USDT.new", R"({"order_id":")" + id + R"(","account_id":"A"})", id);
    };
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      for (int i = 0; i < kSent; ++i)
        if (!(co_await c->write(frame("h" + std::to_string(i)))).ok()) co_return;
      (void)co_await waitUntil(Context::background(ex), [&] { return sendLate; });
      for (int i = 0; i < 3; ++i)
        if (!(co_await c->write(frame("late" + std::to_string(i)))).ok()) co_return;
      co_await hold(c);
    });
    hub.refuse = [](int n) { return n == 1 ? 409 : 0; };  // another instance holds the name
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    auto q = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    std::vector<std::string> refused, reached;
    conn.addAccountRoute("A", q, [&](Envelope env) { refused.push_back(env.ID); });
    conn.onTakeOver([&](Context c) -> asio::awaitable<void> {
      (void)co_await waitUntil(c, [&] { return conn.heldCommands() + refused.size() >= static_cast<size_t>(kSent); });
      sendLate = true;
    });
    loop.start(conn, cfg);
    const size_t want = kMaxHeldCommands + 3;
    while (reached.size() < want) {
      auto env = co_await q->pop(loop.root.withTimeout(10s));
      if (!env) break;
      reached.push_back(env->ID);
      (void)co_await sleepFor(loop.root, 50us);  // a manager slower than the burst
    }
    EXPECT_TRUE(co_await loop.stop());

    std::vector<std::string> wantReached, wantRefused;
    for (size_t i = 0; i < kMaxHeldCommands; ++i) wantReached.push_back("h" + std::to_string(i));
    for (int i = 0; i < 3; ++i) wantReached.push_back("late" + std::to_string(i));
    for (int i = static_cast<int>(kMaxHeldCommands); i < kSent; ++i) wantRefused.push_back("h" + std::to_string(i));
    EXPECT_EQ(reached, wantReached);
    EXPECT_EQ(refused, wantRefused);
    EXPECT_TRUE(logs.has("zentory: orders queue full — dropped order on order.aster.r1.BTC-USDT.new (id h1024)"));
    EXPECT_EQ(conn.heldCommands(), 0u);
  });
}

// Inbound traffic: orders routed, changes handed on (dropped when full), control.error logged,
// junk and hostile frames skipped; an oversized frame ends the connection and the next one
// still routes.
TEST(HubLinkReconnect, InboundDispatchAndHostileFrames) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      if (n == 1) {
        std::vector<std::string> frames = {
            "garbage",
            "{",
            "",
            "\u00fcn\u00efc\u00f6d\u00e9 \x01 junk",
            deep,
            envFrame("order", "order.aster.deep", deep, "deep-payload"),
            R"({"type":"order","payload":)" + deep + "}",
            envFrame("order", "order.aster.a", R"({"account_id":"A","order_id":"o1"})", "o1"),
            envFrame("order.sync", "order.aster.b.sync", R"({"account_id":"B"})", "o2"),
            envFrame("control.error", "control", R"({"code": 7, "msg":"bad"})"),
            envFrame("mystery", "x", "{}"),
            R"({"id":7,"type":"order","payload":{"account_id":"A"}})",  // undecodable envelope
        };
        for (int i = 0; i < 70; ++i)
          frames.push_back(envFrame("changes", "changes.aster.r", "{}", "c" + std::to_string(i)));
        frames.push_back(std::string(70 * 1024, ' ') + "{}");  // beyond the read limit
        for (const auto& f : frames)
          if (!(co_await c->write(f)).ok()) break;
      } else {
        (void)co_await c->write(envFrame("order", "order.aster.a", R"({"account_id":"A"})", "o3"));
      }
      co_await hold(c);
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    auto opts = fastOptions();
    opts.readLimit = 64 * 1024;
    HubLink conn(opts);
    auto qa = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    auto qb = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    conn.addAccountRoute("A", qa);
    conn.addAccountRoute("B", qb);
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return qa->size() >= 2; }));
    EXPECT_TRUE(co_await loop.stop());

    std::vector<std::string> aIds;
    while (auto e = qa->tryPop()) aIds.push_back(e->ID);
    EXPECT_EQ(aIds, (std::vector<std::string>{"o1", "o3"}));
    CO_ASSERT_TRUE(qb->size() == 1u);
    EXPECT_EQ(qb->tryPop()->Type, "order.sync");
    CO_ASSERT_TRUE(conn.changesCh.size() == kChangesQueueCapacity);
    EXPECT_EQ(conn.changesCh.tryPop()->ID, "c0");
    EXPECT_TRUE(logs.has(R"(zentory: control.error: {"code": 7, "msg":"bad"})"));
    EXPECT_TRUE(logs.has("zentory: read: websocket: read limit exceeded — reconnecting in 20ms"));
    EXPECT_EQ(hub.sessions, 2);
    // Nothing else was logged: the junk was skipped silently.
    EXPECT_EQ(logs.lines.size(), 4u) << ::testing::PrintToString(logs.lines);
  });
}

// The cancellation ends the loop at once in every phase, however long that phase may last.
TEST(HubLinkReconnect, CancellationEndsTheLoopInEveryPhase) {
  enum Phase { dial, handshakeWait, running, backoffWait };
  for (Phase phase : {dial, handshakeWait, running, backoffWait}) {
    SCOPED_TRACE(phase);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      // A TCP listener that never answers the opening request, for the dial phase.
      asio::ip::tcp::acceptor mute(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
      mute.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
        if (!ec) held.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
      });
      bool reached = false;
      ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
        if (phase == running) (void)co_await handshake(c, "x");
        reached = true;
        co_await hold(c);
      });
      if (phase == backoffWait) hub.refuse = [](int) { return 500; };
      Loop loop(ex);
      auto cfg = testConfig(phase == dial ? "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/ws"
                                          : hub.wsURL());
      cfg.ReconnectBaseMs = 60000;
      cfg.ReconnectMaxMs = 60000;
      HubLinkOptions opts;  // the service's own timings: 45 s dial, 5 s handshake
      HubLink conn(opts);
      loop.start(conn, cfg);
      EXPECT_TRUE(co_await waitUntil(loop.root, [&] {
        switch (phase) {
          case dial: return !held.empty();
          case handshakeWait: return reached;
          case running: return reached && logs.countPrefix("zentory: connected") == 1;
          case backoffWait: return logs.countPrefix("zentory: dial") == 1;
        }
        return false;
      }));
      auto start = Clock::now();
      EXPECT_TRUE(co_await loop.stop(2s));
      EXPECT_LT(Clock::now() - start, 1s);
      EXPECT_EQ(logs.countPrefix("zentory: ") - logs.countPrefix("zentory: connected"), phase == backoffWait ? 1u : 0u)
          << ::testing::PrintToString(logs.lines);
      mute.close();
    });
  }
}

// A hub's error report is logged cut to 512 bytes with a marker.
TEST(HubLinkReconnect, ControlErrorIsLoggedClipped) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    const std::string payload = R"({"error":")" + std::string(3000, 'x') + R"("})";
    ScriptedHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      (void)co_await c->write(envFrame("control.error", "control", payload));
      co_await hold(c);
    });
    Loop loop(ex);
    auto cfg = testConfig(hub.wsURL());
    HubLink conn(fastOptions());
    loop.start(conn, cfg);
    EXPECT_TRUE(co_await waitUntil(loop.root, [&] { return logs.countPrefix("zentory: control.error: ") == 1; }));
    EXPECT_TRUE(co_await loop.stop());
    auto lines = logs.withPrefix("zentory: control.error: ");
    CO_ASSERT_TRUE(lines.size() == 1u);
    EXPECT_EQ(lines[0], "zentory: control.error: " + std::string(R"({"error":")") + std::string(502, 'x') +
                            "\u2026[+2500 bytes]");
  });
}

}  // namespace
}  // namespace aster::conntest
