#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/tcp_fixtures.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "net/testcerts.hpp"

namespace aster::net {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::runIo;
using testing::ScriptedServer;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnv(env); }
  EnvGuard env;
};

TEST_F(HttpTest, MethodsHeadersAndBodiesReachTheServer) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    std::vector<HttpServerRequest> seen;
    server.setHandler([&](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      seen.push_back(r);
      co_return HttpServerResponse{201, {{"X-Reply", "yes"}}, "ok:" + r.method};
    });
    auto port = server.listen();
    EXPECT_TRUE(port.ok());
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    struct Case {
      const char* method;
      const char* path;
      std::string body;
    } cases[] = {
        {"GET", "/fapi/v3/order?symbol=BTCUSDT&x=a%20b", ""},
        {"POST", "/fapi/v3/order", formBody({{"symbol", "BTCUSDT"}, {"side", "BUY"}})},
        {"PUT", "/fapi/v3/listenKey", "listenKey=abc"},
        {"DELETE", "/fapi/v3/order?orderId=7", ""},
    };
    for (const auto& c : cases) {
      HttpRequest req{c.method, server.url("http") + c.path, {{"X-First", "1"}, {"X-Second", "2"}}, c.body, {}};
      if (!c.body.empty()) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      auto r = co_await client.request(ctx, req);
      EXPECT_TRUE(r.ok()) << c.method << ": " << (r.ok() ? "" : r.error().text);
      if (!r.ok()) continue;
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->header("x-reply"), "yes");
      EXPECT_EQ(r->body, std::string("ok:") + c.method);
      if (seen.empty()) continue;
      const auto& s = seen.back();
      EXPECT_EQ(s.method, c.method);
      EXPECT_EQ(s.target, c.path);
      EXPECT_EQ(s.body, c.body);
      // Caller headers arrive in their order.
      std::vector<std::string> xs;
      for (const auto& [k, v] : s.headers)
        if (k.starts_with("X-")) xs.push_back(k + "=" + v);
      EXPECT_EQ(xs, (std::vector<std::string>{"X-First=1", "X-Second=2"}));
      EXPECT_EQ(s.header("Content-Type"), c.body.empty() ? "" : "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(seen.size(), 4u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].path, "/fapi/v3/order");
      EXPECT_EQ(seen[0].query, "symbol=BTCUSDT&x=a%20b");
    }
    // A POST without body still says how long its body is.
    auto r = co_await client.request(ctx, HttpRequest{"POST", server.url("http") + "/empty", {}, "", {}});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(seen.back().header("Content-Length"), "0");
    server.stop();
  });
}

// A request the socket takes at once is written in the caller's turn: a handler posted just
// before runs only after it (no pass of the executor between); one the socket cannot take at
// once (a body far larger than its buffer) still arrives whole.
TEST_F(HttpTest, ARequestTheSocketTakesAtOnceIsWrittenInTheCallersTurn) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    std::vector<std::string> bodies;
    server.setHandler([&](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      bodies.push_back(r.body);
      co_return HttpServerResponse{200, {}, "ok"};
    });
    EXPECT_TRUE(server.listen().ok());
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    const std::string first = "symbol=BTCUSDT&side=BUY", second = "second=1", big(32u * 1024 * 1024, 'b');
    for (const std::string* body : {&first, &second, &big}) {
      // The first request dials; the later ones go on the kept connection.
      Clock::time_point writtenAt{}, passAt{};
      asio::post(ex, [&] { passAt = Clock::now(); });
      auto r = co_await client.request(ctx, HttpRequest{"POST", server.url("http") + "/o", {}, *body, {}, &writtenAt});
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
      if (body == &second) EXPECT_LE(writtenAt, passAt) << "the request waited for a pass of the executor";
    }
    EXPECT_EQ(bodies.size(), 3u);
    if (bodies.size() == 3) {
      EXPECT_EQ(bodies[1], "second=1");
      EXPECT_TRUE(bodies[2] == big) << "the large body was cut or reordered";
    }
    server.stop();
  });
}

TEST_F(HttpTest, KeepAliveReusesOneConnection) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    std::vector<uint64_t> conns;
    server.setHandler([&](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      conns.push_back(r.connectionId);
      co_return HttpServerResponse{200, {}, "x"};
    });
    EXPECT_TRUE(server.listen().ok());
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    for (const char* m : {"GET", "POST"}) {
      auto r = co_await client.request(ctx, HttpRequest{m, server.url("http") + "/a", {}, "b", {}});
      EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    EXPECT_EQ(conns.size(), 2u);
    if (conns.size() == 2) EXPECT_EQ(conns[0], conns[1]);

    // The server drops its side of the idle connection: the next request, even a POST, goes out
    // on a fresh connection instead of failing.
    auto port = server.port();
    server.stop();
    HttpServer again(ex);
    again.setHandler([&](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      co_return HttpServerResponse{200, {}, "again"};
    });
    EXPECT_TRUE(again.listen(port).ok());
    co_await sleepFor(ctx, 20ms);
    auto r = co_await client.request(ctx, HttpRequest{"POST", again.url("http") + "/a", {}, "b", {}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    if (r.ok()) EXPECT_EQ(r->body, "again");
    again.stop();
  });
}

// A server that answers the first request of its first connection with keep-alive, then reads
// the second request and closes without a word; later connections answer normally.
asio::awaitable<void> closesSecondRequest(testing::tcp::socket& s, int idx) {
  std::string buf;
  for (int n = 1;; ++n) {
    auto head = co_await testing::readHead(s, buf);
    if (head.empty()) co_return;
    if (idx == 1 && n == 2) {
      s.close();
      co_return;
    }
    std::string body = idx == 1 ? "first" : "fresh";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
  }
}

TEST_F(HttpTest, RetryOnlyWhatIsSafeToRepeat) {
  struct Case {
    const char* method;
    bool retried;
  } cases[] = {{"GET", true}, {"DELETE", false}, {"PUT", false}, {"POST", false}};
  for (const auto& c : cases) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      ScriptedServer server(ex, closesSecondRequest);
      HttpClient client(ex);
      auto ctx = Context::background(ex);
      auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
      auto r1 = co_await client.request(ctx, HttpRequest{c.method, url, {}, "", {}});
      EXPECT_TRUE(r1.ok());
      auto r2 = co_await client.request(ctx, HttpRequest{c.method, url, {}, "", {}});
      if (c.retried) {
        EXPECT_TRUE(r2.ok()) << c.method;
        if (r2.ok()) EXPECT_EQ(r2->body, "fresh");
        EXPECT_EQ(server.connections(), 2);
      } else {
        EXPECT_FALSE(r2.ok()) << c.method;
        EXPECT_EQ(server.connections(), 1);
      }
      server.stop();
    });
  }
}

TEST_F(HttpTest, DeadlinesAndCancellation) {
  enum Kind { requestTimeout, clientTimeout, ctxDeadline, ctxCancel };
  struct Case {
    Kind kind;
    const char* want;
  } cases[] = {{requestTimeout, "context deadline exceeded"},
               {clientTimeout, "context deadline exceeded"},
               {ctxDeadline, "context deadline exceeded"},
               {ctxCancel, "context canceled"}};
  for (const auto& c : cases) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      // Accepts and reads, never answers.
      ScriptedServer silent(ex, [](testing::tcp::socket& s, int) { return testing::drain(s); });
      HttpClientOptions opts;
      if (c.kind == clientTimeout) opts.timeout = 100ms;
      HttpClient client(ex, opts);
      auto root = Context::background(ex);
      Context ctx = root.withCancel();
      HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, "", {}};
      if (c.kind == requestTimeout) req.timeout = 100ms;
      if (c.kind == ctxDeadline) ctx = root.withTimeout(100ms);
      if (c.kind == ctxCancel) {
        asio::co_spawn(
            ex,
            [ctx]() -> asio::awaitable<void> {
              co_await sleepFor(Context::background(ctx.executor()), 100ms);
              ctx.cancel();
            },
            asio::detached);
      }
      auto r = co_await client.request(ctx, req);
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.error().text, c.want);
      EXPECT_EQ(silent.connections(), 1);
      silent.stop();
    });
  }
}

TEST_F(HttpTest, BodyLimit) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setHandler([](const HttpServerRequest&) -> asio::awaitable<HttpServerResponse> {
      co_return HttpServerResponse{200, {}, std::string(4096, 'x')};
    });
    EXPECT_TRUE(server.listen().ok());
    HttpClientOptions opts;
    opts.maxBodyBytes = 1024;
    HttpClient client(ex, opts);
    auto r = co_await client.request(Context::background(ex), HttpRequest{"GET", server.url("http") + "/", {}, "", {}});
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(r.error().text, "http: response body too large");
    server.stop();
  });
}

TEST_F(HttpTest, ConnectionRefusedAndBadUrl) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    // Find a free port, then leave it closed.
    uint16_t port;
    {
      testing::tcp::acceptor a(ex, testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    auto r = co_await client.request(ctx, HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", {}});
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_NE(r.error().text.find("dial tcp 127.0.0.1:"), std::string::npos) << r.error().text;
    auto bad = co_await client.request(ctx, HttpRequest{"GET", "ftp://127.0.0.1/", {}, "", {}});
    EXPECT_FALSE(bad.ok());
    auto garbage = co_await client.request(ctx, HttpRequest{"GET", "not a url", {}, "", {}});
    EXPECT_FALSE(garbage.ok());
  });
}

TEST_F(HttpTest, TlsVerification) {
  auto good = makeTestPki({"localhost"}, {"127.0.0.1"});
  auto otherCa = makeTestPki({"localhost"}, {"127.0.0.1"});
  auto wrongName = makeTestPki({"other.test"}, {});
  ASSERT_TRUE(good.ok() && otherCa.ok() && wrongName.ok());
  struct Case {
    const char* name;
    const TestPki* serverPki;
    const TestPki* trusted;
    const char* host;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"trusted by address", &good.value(), &good.value(), "127.0.0.1", nullptr},
      {"trusted by name", &good.value(), &good.value(), "localhost", nullptr},
      {"unknown CA", &good.value(), &otherCa.value(), "127.0.0.1", "certificate verify failed"},
      {"wrong address", &wrongName.value(), &wrongName.value(), "127.0.0.1", "certificate verify failed (SSL routines) (IP address mismatch)"},
      {"wrong host name", &wrongName.value(), &wrongName.value(), "localhost", "certificate verify failed (SSL routines) (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    EnvGuard g;
    g.set("SSL_CERT_FILE", c.trusted->caFile).set("SSL_CERT_DIR", c.trusted->dir);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServerOptions so;
      so.tls = c.serverPki->server;
      HttpServer server(ex, so);
      server.setHandler([](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
        co_return HttpServerResponse{200, {}, "secure " + r.path};
      });
      auto port = server.listen();
      EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().text);
      HttpClient client(ex);
      auto url = std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/p";
      auto r = co_await client.request(Context::background(ex), HttpRequest{"GET", url, {}, "", {}});
      if (!c.wantError) {
        EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
        if (r.ok()) EXPECT_EQ(r->body, "secure /p");
      } else {
        EXPECT_FALSE(r.ok()) << c.name;
        if (!r.ok()) EXPECT_NE(r.error().text.find(c.wantError), std::string::npos) << c.name << ": " << r.error().text;
      }
      server.stop();
    });
  }
}

TEST_F(HttpTest, OffersTls13AndStillSpeaksTls12) {
  auto pki = makeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok());
  EnvGuard g;
  g.set("SSL_CERT_FILE", pki->caFile).set("SSL_CERT_DIR", pki->dir);
  struct Case {
    const char* name;
    TlsVersion min, max;
  } cases[] = {
      {"TLS 1.3 only", TlsVersion::v1_3, TlsVersion::v1_3},
      {"TLS 1.2 only", TlsVersion::v1_2, TlsVersion::v1_2},
  };
  for (const auto& c : cases) {
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServerOptions so;
      so.tls = pki->server;
      so.tlsMin = c.min;
      so.tlsMax = c.max;
      HttpServer server(ex, so);
      server.setHandler([](const HttpServerRequest&) -> asio::awaitable<HttpServerResponse> {
        co_return HttpServerResponse{200, {}, "hello"};
      });
      EXPECT_TRUE(server.listen().ok());
      HttpClient client(ex);
      auto r = co_await client.request(Context::background(ex),
                                       HttpRequest{"GET", server.url("https") + "/", {}, "", {}});
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
      if (r.ok()) EXPECT_EQ(r->body, "hello") << c.name;
      server.stop();
    });
  }
}

TEST_F(HttpTest, ThroughConnectProxy) {
  auto pki = makeTestPki({"backend.test"}, {});
  ASSERT_TRUE(pki.ok());
  EnvGuard g;
  g.set("SSL_CERT_FILE", pki->caFile);
  runIo([&](Executor ex) -> asio::awaitable<void> {
    testing::TestProxy proxy(ex, "Basic YWxpY2U6czNjckB0");  // alice:s3cr@t
    HttpServer plain(ex);
    HttpServerOptions so;
    so.tls = pki->server;
    HttpServer secure(ex, so);
    auto handler = [](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      co_return HttpServerResponse{200, {}, "via proxy " + r.header("Host")};
    };
    plain.setHandler(handler);
    secure.setHandler(handler);
    EXPECT_TRUE(plain.listen().ok());
    EXPECT_TRUE(secure.listen().ok());
    auto proxyUrl = "http://alice:s3cr%40t@127.0.0.1:" + std::to_string(proxy.port());
    EnvGuard e;
    e.set("HTTP_PROXY", proxyUrl).set("HTTPS_PROXY", proxyUrl);
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    auto plainHost = "backend.test:" + std::to_string(plain.port());
    auto secureHost = "backend.test:" + std::to_string(secure.port());
    auto r1 = co_await client.request(ctx, HttpRequest{"GET", "http://" + plainHost + "/", {}, "", {}});
    EXPECT_TRUE(r1.ok()) << (r1.ok() ? "" : r1.error().text);
    if (r1.ok()) EXPECT_EQ(r1->body, "via proxy " + plainHost);
    auto r2 = co_await client.request(ctx, HttpRequest{"POST", "https://" + secureHost + "/", {}, "x", {}});
    EXPECT_TRUE(r2.ok()) << (r2.ok() ? "" : r2.error().text);
    if (r2.ok()) EXPECT_EQ(r2->body, "via proxy " + secureHost);
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{plainHost, secureHost}));

    // Wrong credentials: the proxy's refusal is the error.
    e.set("HTTP_PROXY", "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port()));
    HttpClient client2(ex);
    auto r3 = co_await client2.request(ctx, HttpRequest{"GET", "http://" + plainHost + "/", {}, "", {}});
    EXPECT_FALSE(r3.ok());
    if (!r3.ok()) {
      EXPECT_EQ(r3.error().text, "proxyconnect: 407 Proxy Authentication Required");
      EXPECT_EQ(r3.error().status, 407);
    }
    EXPECT_EQ(proxy.refused(), 1);

    // Loopback targets never go through the proxy.
    auto r4 = co_await client2.request(ctx, HttpRequest{"GET", plain.url("http") + "/", {}, "", {}});
    EXPECT_TRUE(r4.ok());
    EXPECT_EQ(proxy.targets().size(), 2u);
    plain.stop();
    secure.stop();
    proxy.stop();
  });
}

// A service's own endpoint binds the host it was configured with: an address, or a name
// resolved once; what cannot be bound is an error that names host and port.
TEST(HttpServerListen, HostAndPort) {
  asio::io_context io;
  struct Case {
    std::string host;
    bool ok;
    std::string error;
  };
  HttpServer taken(io.get_executor());
  const uint16_t busy = taken.listen("127.0.0.1", 0).value();
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", true, ""},
           {"localhost", true, ""},
           {"127.0.0.1", false, "server: listen 127.0.0.1:" + std::to_string(busy) + ": Address already in use"},
           {"192.0.2.1", false, "server: listen 192.0.2.1:0: Cannot assign requested address"}}) {
    HttpServer s(io.get_executor());
    const bool onBusy = !c.ok && c.host == "127.0.0.1";
    auto r = s.listen(c.host, onBusy ? busy : 0);
    EXPECT_EQ(r.ok(), c.ok) << c.host;
    if (c.ok) EXPECT_GT(r.value(), 0) << c.host;
    else EXPECT_EQ(r.error().text, c.error) << c.host;
  }
}

TEST(HttpServerAccept, DelayGrowsToOneSecond) {
  using std::chrono::milliseconds;
  Clock::duration d{};
  std::vector<long> seen;
  for (int i = 0; i < 10; ++i) {
    d = nextAcceptDelay(d);
    seen.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// With no descriptor left, accept fails at once and the connection stays queued: the server
// waits between attempts instead of spinning, and serves the connection once it can.
TEST(HttpServerAccept, BacksOffWhileOutOfDescriptorsThenServes) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' own checks need descriptors (a pipe probes memory before a type check), so
  // with none left they report errors of their own; the release build runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
#endif
  EnvGuard env;
  testing::clearProxyEnv(env);
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setHandler([](const HttpServerRequest&) -> asio::awaitable<HttpServerResponse> {
      co_return HttpServerResponse{200, {}, "served"};
    });
    auto port = server.listen();
    EXPECT_TRUE(port.ok());
    testing::tcp::socket client(ex);
    client.open(asio::ip::tcp::v4());

    // The lowest free descriptor becomes the limit, so the next one cannot be made.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto [cec] = co_await client.async_connect(testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()),
                                               asio::as_tuple(asio::use_awaitable));
    const auto windowStart = Clock::now();
    co_await sleepFor(Context::background(ex), std::chrono::milliseconds(300));
    const uint64_t errors = server.acceptErrors();
    const auto window = Clock::now() - windowStart;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(cec) << cec.message();
    // Waits growing from 5 ms to 1 s allow about ten attempts in the first second and one a
    // second after that; a spinning loop makes thousands.
    const auto allowed = 12 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window).count());
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, allowed);

    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    std::string answer;
    auto [rec, n] = co_await asio::async_read(client, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::eof) << rec.message();  // read to the end of the closed connection
    EXPECT_EQ(n, answer.size());
    EXPECT_NE(answer.find("served"), std::string::npos) << answer;
    server.stop();
  });
}

}  // namespace
}  // namespace aster::net
