/*
 * Tests the WebSocket client `WsConn` against `HttpServer`'s WebSocket handler: echo over plain
 * TCP and TLS, refused upgrades, header checks, read and write deadlines, close from another task,
 * ping and pong payloads, handshake timeout and cancel, the read limit, peer close, and dialing
 * through a CONNECT proxy. Each test runs inside `runIo` with an executor. It starts a server,
 * dials it with `WsConn::dial`, checks the result, then calls `close()` on the connection and
 * `stop()` on the server. The `WsTest` fixture clears the proxy variables first, so dials go
 * straight to the local server unless a test sets them again.
 */
#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "support/tcp_fixtures.hpp"
#include "net/server.hpp"
#include "net/testcerts.hpp"
#include "net/websocket.hpp"

namespace aster::net {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::runIo;

// The fixture keeps its `EnvGuard` for the whole test, and `SetUp` clears the proxy variables
// through it before the test body runs.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnv(env); }
  EnvGuard env;
};

// Echoes every message back until the client goes away.
asio::awaitable<void> echo(std::shared_ptr<WsConn> c, HttpServerRequest) {
  // Each message comes back with an "echo:" prefix, so "a" returns as "echo:a". The loop ends at
  // the first failed read or write, so when the client closes or errors, the session ends.
  for (;;) {
    auto m = co_await c->read();
    if (!m.ok()) co_return;
    if (!(co_await c->write("echo:" + m.value())).ok()) co_return;
  }
}

// The same scenario runs twice, plain and then TLS. `SSL_CERT_FILE` points at the test CA so the
// client accepts the server's certificate.
TEST_F(WsTest, EchoPlainAndTlsWithExtraHeaders) {
  auto pki = makeTestPki();
  ASSERT_TRUE(pki.ok());
  EnvGuard g;
  g.set("SSL_CERT_FILE", pki->caFile);
  for (bool secure : {false, true}) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServerOptions so;
      if (secure) so.tls = pki->server;
      HttpServer server(ex, so);
      HttpHeaders seen;
      std::string seenPath;
      // The first callback sees the request before the upgrade. Returning `nullopt` lets the
      // upgrade go ahead, and the callback records the headers and target so the test can check
      // them once dial returns.
      server.setWebSocketHandler(
          [&](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
            seen = r.headers;
            seenPath = r.target;
            return std::nullopt;
          },
          echo);
      EXPECT_TRUE(server.listen().ok());
      auto ctx = Context::background(ex);
      WsDialOptions opts;
      opts.headers = {{"X-API-Key", "k1"}, {"X-Service-Name", "svc"}};
      auto url = server.url(secure ? "wss" : "ws") + "/ws?v=1";
      auto dialed = co_await WsConn::dial(ctx, url, opts);
      EXPECT_TRUE(dialed.ok()) << (dialed.ok() ? "" : dialed.error().text);
      if (!dialed.ok()) co_return;
      auto c = dialed.value();
      // The test expects this lookup to find "X-API-Key" even though it asks in lower case.
      EXPECT_EQ(headerValue(seen, "x-api-key"), "k1");
      EXPECT_EQ(headerValue(seen, "X-Service-Name"), "svc");
      EXPECT_EQ(seenPath, "/ws?v=1");

      // One reader and one writer at the same time.
      std::vector<std::string> got;
      bool readerDone = false;
      // This reader is detached and runs while this coroutine writes, so a read and writes on the
      // same connection overlap. `readerDone` is polled below.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
              auto m = co_await c->read();
              if (!m.ok()) break;
              got.push_back(m.value());
            }
            readerDone = true;
          },
          asio::detached);
      for (const std::string& m : std::vector<std::string>{"a", "b", std::string(100000, 'z')}) {
        auto st = co_await c->write(m);
        EXPECT_TRUE(st.ok());
      }
      // Waits at most 200 × 5 ms = 1 s for the reader to finish its three messages.
      for (int i = 0; i < 200 && !readerDone; ++i) co_await sleepFor(ctx, 5ms);
      EXPECT_EQ(got.size(), 3u);
      if (got.size() == 3) {
        EXPECT_EQ(got[0], "echo:a");
        EXPECT_EQ(got[1], "echo:b");
        // 100000 bytes of 'z' plus the 5-byte "echo:" prefix gives 100005.
        EXPECT_EQ(got[2].size(), 100005u);
      }
      c->close();
      server.stop();
    });
  }
}

// Each status is tried in turn. Returning a response refuses the upgrade, and the dial error must
// carry that status and name it in its text.
TEST_F(WsTest, RefusedUpgradeCarriesStatus) {
  for (int status : {409, 400, 401}) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServer server(ex);
      server.setWebSocketHandler(
          [&](const HttpServerRequest&) -> std::optional<HttpServerResponse> {
            return HttpServerResponse{status, {}, "duplicate\n"};
          },
          echo);
      EXPECT_TRUE(server.listen().ok());
      auto r = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/ws");
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().status, status);
        EXPECT_EQ(r.error().text, "websocket: bad handshake (HTTP " + std::to_string(status) + ")");
      }
      server.stop();
    });
  }
}

// A header that would split the request (CR, LF, NUL) or that the HTTP layer cannot hold is
// refused as an error before anything is sent, never thrown.
TEST_F(WsTest, UnwritableHeadersAreRefused) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    int upgrades = 0;
    server.setWebSocketHandler(
        [&](const HttpServerRequest&) -> std::optional<HttpServerResponse> {
          ++upgrades;
          return std::nullopt;
        },
        echo);
    EXPECT_TRUE(server.listen().ok());
    // The cases are: CR LF in a value, a bare LF, a NUL, CR LF in a name, an empty name, and a 100
    // KiB value.
    const std::vector<HttpHeaders> bad = {
        {{"X-Service-Cid", "a\r\nX-Injected: 1"}},
        {{"X-Service-Cid", "a\nb"}},
        {{"X-Service-Cid", std::string("a\0b", 3)}},
        {{"X-Bad\r\nName", "v"}},
        {{"", "v"}},
        {{"X-Service-Cid", std::string(100 * 1024, 'h')}},
    };
    for (const auto& h : bad) {
      WsDialOptions opts;
      opts.headers = h;
      auto r = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/ws", opts);
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_TRUE(r.error().text.starts_with("websocket: invalid request header")) << r.error().text;
    }
    // No upgrade reached the handler, so none of the bad headers got through to the server.
    EXPECT_EQ(upgrades, 0);
    // A 4000-byte value still dials, so the size refusal lies somewhere above 4000 bytes and at or
    // below 100 KiB.
    WsDialOptions fine;
    fine.headers = {{"X-Service-Cid", std::string(4000, 'c')}};
    auto r = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/ws", fine);
    EXPECT_TRUE(r.ok());
    if (r.ok()) r.value()->close();
    server.stop();
  });
}

// The server pings `pings` times, `gap` apart, then stays silent until the client leaves.
HttpServer::WsSession pinger(int pings, Clock::duration gap) {
  // A detached read stays pending on the server side while the loop sends pings "p0", "p1", and so
  // on, `gap` apart. The loop stops early if a ping fails, then polls `isClosed` every 10 ms until
  // the client is gone.
  return [pings, gap](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
    auto ctx = Context::background(co_await asio::this_coro::executor);
    asio::co_spawn(
        ctx.executor(), [c]() -> asio::awaitable<void> { (void)co_await c->read(); }, asio::detached);
    for (int i = 0; i < pings; ++i) {
      co_await sleepFor(ctx, gap);
      if (!(co_await c->ping("p" + std::to_string(i))).ok()) co_return;
    }
    while (!c->isClosed()) co_await sleepFor(ctx, 10ms);
  };
}

// With the hook, each ping pushes the deadline 250 ms on. The last ping lands near 400 ms, so all
// 8 arrive before the read times out. Without the hook, the deadline stays at 250 ms, and pings at
// 50, 100 … 250 ms allow at most 5.
TEST_F(WsTest, PingsMoveTheReadDeadlineAndSilenceEndsIt) {
  // Eight pings 50 ms apart span 400 ms; a 250 ms deadline survives only if each ping moves it.
  struct Case {
    bool hookMovesDeadline;
    int minPings;
    int maxPings;
  } cases[] = {{true, 8, 8}, {false, 0, 5}};
  for (const auto& cs : cases) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServer server(ex);
      server.setWebSocketHandler(nullptr, pinger(8, 50ms));
      EXPECT_TRUE(server.listen().ok());
      auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/");
      EXPECT_TRUE(d.ok());
      if (!d.ok()) co_return;
      auto c = d.value();
      int pings = 0;
      std::vector<std::string> payloads;
      // The handler captures the raw pointer rather than `c`, so it holds no shared ownership of
      // the connection.
      c->setPingHandler([&, raw = c.get()](std::string_view p) {
        ++pings;
        payloads.emplace_back(p);
        if (cs.hookMovesDeadline) raw->setReadDeadline(Clock::now() + 250ms);
      });
      // The deadline must be set before the read starts; that read is the one the pings have to
      // keep alive.
      c->setReadDeadline(Clock::now() + 250ms);
      auto r = co_await c->read();
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.error().text, "i/o timeout");
      EXPECT_GE(pings, cs.minPings);
      EXPECT_LE(pings, cs.maxPings);
      if (cs.hookMovesDeadline && payloads.size() == 8) EXPECT_EQ(payloads[7], "p7");
      // A read timeout leaves the connection closed, so the second read below fails as well.
      EXPECT_TRUE(c->isClosed());
      auto again = co_await c->read();
      EXPECT_FALSE(again.ok());
      server.stop();
    });
  }
}

TEST_F(WsTest, ClearedDeadlineAndCloseFromAnotherTask) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setWebSocketHandler(nullptr, pinger(0, 0ms));
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);
    auto d = co_await WsConn::dial(ctx, server.url("ws") + "/");
    EXPECT_TRUE(d.ok());
    if (!d.ok()) co_return;
    auto c = d.value();
    c->setReadDeadline(Clock::now() + 50ms);
    // Clearing the deadline after setting it shows that `nullopt` removes the 50 ms limit, not
    // just postpones it.
    c->setReadDeadline(std::nullopt);  // cleared: only close() can end the read
    asio::co_spawn(
        ex,
        [c, ctx]() -> asio::awaitable<void> {
          co_await sleepFor(ctx, 150ms);
          c->close();
          c->close();  // idempotent
        },
        asio::detached);
    auto r = co_await c->read();
    EXPECT_FALSE(r.ok());
    // The read is still pending when the other task closes the connection, and this is the error
    // it ends with. A later write must fail too.
    if (!r.ok()) EXPECT_EQ(r.error().text, "use of closed network connection");
    auto w = co_await c->write("late");
    EXPECT_FALSE(w.ok());
    server.stop();
  });
}

TEST_F(WsTest, WriteDeadlineWhenThePeerStopsReading) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    // Never reads what we send; ends when the server closes it.
    server.setWebSocketHandler(nullptr, [](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
      auto ctx = Context::background(co_await asio::this_coro::executor);
      while (!c->isClosed()) co_await sleepFor(ctx, 10ms);
    });
    EXPECT_TRUE(server.listen().ok());
    auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/");
    EXPECT_TRUE(d.ok());
    if (!d.ok()) co_return;
    auto c = d.value();
    // Far more than the socket buffers hold.
    auto st = co_await c->write(std::string(64u * 1024 * 1024, 'x'), Clock::now() + 100ms);
    EXPECT_FALSE(st.ok());
    if (!st.ok()) EXPECT_EQ(st.error().text, "i/o timeout");
    EXPECT_TRUE(c->isClosed());
    server.stop();
  });
}

TEST_F(WsTest, PongCarriesPingData) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setWebSocketHandler(nullptr, [](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
      std::string pong;
      // The server's pong handler stores the payload that the client's pong carries back.
      c->setPongHandler([&](std::string_view p) { pong = p; });
      (void)co_await c->ping("abc-123");
      // The client writes once it has seen the ping; by then its pong has arrived ahead of it.
      auto m = co_await c->read();
      if (m.ok()) (void)co_await c->write("pong was " + pong);
      (void)co_await c->read();
    });
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);
    auto d = co_await WsConn::dial(ctx, server.url("ws") + "/");
    EXPECT_TRUE(d.ok());
    if (!d.ok()) co_return;
    auto c = d.value();
    // The `Waker` lets the test sleep until the ping handler has run, rather than polling.
    Waker pinged;
    std::string pingPayload;
    c->setPingHandler([&](std::string_view p) {
      pingPayload = p;
      pinged.notify();
    });
    // The detached reader fills `reply`, which the test polls for up to 500 × 5 ms = 2.5 s.
    std::optional<Result<std::string>> reply;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { reply.emplace(co_await c->read()); }, asio::detached);
    // The ping may already have arrived, so the test waits only while no payload has been seen,
    // for at most 5 s.
    if (pingPayload.empty()) (void)co_await pinged.wait(ctx, Clock::now() + 5s);
    EXPECT_EQ(pingPayload, "abc-123");
    EXPECT_TRUE((co_await c->write("saw ping")).ok());
    for (int i = 0; i < 500 && !reply; ++i) co_await sleepFor(ctx, 5ms);
    EXPECT_TRUE(reply && reply->ok());
    if (reply && reply->ok()) EXPECT_EQ(reply->value(), "pong was abc-123");
    c->close();
    server.stop();
  });
}

TEST_F(WsTest, HandshakeTimeoutAndCancel) {
  for (bool cancel : {false, true}) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      // Accepts TCP, never answers the upgrade.
      testing::ScriptedServer silent(ex, [](testing::tcp::socket& s, int) { return testing::drain(s); });
      auto root = Context::background(ex);
      auto ctx = root.withCancel();
      WsDialOptions opts;
      // In the cancel case the 10 s timeout is far away, so only the cancel at 100 ms can end the
      // dial. That is why the two cases expect different error texts.
      opts.handshakeTimeout = cancel ? 10s : 100ms;
      if (cancel) {
        asio::co_spawn(
            ex,
            [ctx, root]() -> asio::awaitable<void> {
              co_await sleepFor(root, 100ms);
              ctx.cancel();
            },
            asio::detached);
      }
      auto r = co_await WsConn::dial(ctx, "ws://127.0.0.1:" + std::to_string(silent.port()) + "/", opts);
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.error().text, cancel ? "context canceled" : "context deadline exceeded");
      silent.stop();
    });
  }
}

TEST_F(WsTest, ReadLimitAndPeerClose) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setWebSocketHandler(nullptr, [](std::shared_ptr<WsConn> c, HttpServerRequest r) -> asio::awaitable<void> {
      // Any path other than "/big" returns at once and drops the connection, which the "/bye" dial
      // sees as "unexpected EOF".
      if (r.path != "/big") co_return;  // the server drops the connection
      (void)co_await c->write(std::string(4096, 'x'));
      (void)co_await c->read();
    });
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);
    WsDialOptions opts;
    // The 1024-byte limit is below the 4096-byte message that "/big" sends, so that read fails.
    opts.readLimit = 1024;
    auto big = co_await WsConn::dial(ctx, server.url("ws") + "/big", opts);
    EXPECT_TRUE(big.ok());
    if (big.ok()) {
      auto r = co_await big.value()->read();
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.error().text, "websocket: read limit exceeded");
    }
    auto bye = co_await WsConn::dial(ctx, server.url("ws") + "/bye", opts);
    EXPECT_TRUE(bye.ok());
    if (bye.ok()) {
      auto r = co_await bye.value()->read();
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.error().text, "unexpected EOF");
    }
    server.stop();
  });
}

TEST_F(WsTest, ThroughConnectProxy) {
  // The certificate names "backend.test", the host both dials use, so the wss dial through the
  // proxy can pass TLS checks.
  auto pki = makeTestPki({"backend.test"}, {});
  ASSERT_TRUE(pki.ok());
  EnvGuard g;
  g.set("SSL_CERT_FILE", pki->caFile);
  runIo([&](Executor ex) -> asio::awaitable<void> {
    testing::TestProxy proxy(ex, "");
    HttpServerOptions so;
    so.tls = pki->server;
    HttpServer plain(ex), secure(ex, so);
    plain.setWebSocketHandler(nullptr, echo);
    secure.setWebSocketHandler(nullptr, echo);
    EXPECT_TRUE(plain.listen().ok());
    EXPECT_TRUE(secure.listen().ok());
    auto proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    EnvGuard e;
    // Both variables are set so that ws and wss dials each go through the proxy.
    e.set("http_proxy", proxyUrl).set("https_proxy", proxyUrl);
    auto ctx = Context::background(ex);
    for (auto [scheme, port] : {std::pair{"ws", plain.port()}, std::pair{"wss", secure.port()}}) {
      auto d = co_await WsConn::dial(ctx, std::string(scheme) + "://backend.test:" + std::to_string(port) + "/");
      EXPECT_TRUE(d.ok()) << scheme << ": " << (d.ok() ? "" : d.error().text);
      if (!d.ok()) continue;
      EXPECT_TRUE((co_await d.value()->write("hi")).ok());
      auto m = co_await d.value()->read();
      EXPECT_TRUE(m.ok() && m.value() == "echo:hi") << scheme;
      d.value()->close();
    }
    // The proxy records one target per dial, in order, as host:port for the plain server and then
    // the secure one.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"backend.test:" + std::to_string(plain.port()),
                                                         "backend.test:" + std::to_string(secure.port())}));
    plain.stop();
    secure.stop();
    proxy.stop();
  });
}

}  // namespace
}  // namespace aster::net
