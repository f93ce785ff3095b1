/*
 * Tests the HTTP queries that go to the hub beside its WebSocket link. They cover how the HTTP
 * base is derived from the WebSocket URL, Unicode trimming of error text, and line-by-line
 * envelope decoding with its 65535-byte line limit. They also cover the four queries replayTopic,
 * fetchOpenOrderIDs, fetchOrderHistory and fetchRoutes. Each network test runs a coroutine under
 * runIo against a ScriptedHub: its answers map sets status, headers and body per path, and its
 * seen list records every request in arrival order. Checks cover exact bodies and headers, status
 * error text, clipping of error bodies, transport and cancellation errors, and the deadline each
 * query carries.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/format.hpp"
#include "hub/hubhttp.hpp"
#include "hub/route_records.hpp"
#include "json/reader.hpp"
#include "net/server.hpp"
#include "support/hub.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

using aster::testing::runIo;
using aster::testing::ScriptedHub;

// A complete one-line envelope in which only the id varies, so decoded results can be compared
// through ids() alone.
std::string envLine(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"order","version":"1.1","ts":1,"source":"hub","topic":"t","payload":{}})";
}

// Keeps the decoder's order, so a comparison also checks that envelopes come back in body order.
std::vector<std::string> ids(const std::vector<Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.ID);
  return out;
}

}  // namespace

// wss maps to https and ws to http, whatever the case of the scheme; path and query are dropped
// while userinfo and fragment stay; other schemes pass through; no scheme or a host with a space
// gives an empty base.
TEST(HubHTTPBase, DerivedFromTheWebSocketURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://hub.example.com:8443/ws", "https://hub.example.com:8443"},
      {"ws://hub.example.com:8080/ws", "http://hub.example.com:8080"},
      {"ws://127.0.0.1:9000/ws/v1?token=x", "http://127.0.0.1:9000"},
      {"WSS://hub.example.com/ws", "https://hub.example.com"},
      {"wss://user:pw@hub.example.com:8443/ws#frag", "https://user:pw@hub.example.com:8443#frag"},
      {"http://hub.example.com:8080/ws", "http://hub.example.com:8080"},
      {"tcp://hub.example.com:7000/ws", "tcp://hub.example.com:7000"},
      {"", ""},
      {"hub.example.com/ws", ""},
      {"ws://hub example/ws", ""},
  };
  // Streaming the input after a failure names the failing case.
  for (const auto& c : cases) EXPECT_EQ(zentoryHTTPBase(c.in), c.want) << c.in;
}

// Whitespace is Unicode-aware at both ends (NBSP, EM SPACE, IDEOGRAPHIC SPACE, NEL), while a
// multi-byte letter such as é is kept, and an all-space input gives an empty string.
TEST(HubHTTP, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"not found\n", "not found"},
      {" \t\r\n busy \r\n", "busy"},
      {"\xC2\xA0x y\xE2\x80\x83", "x y"},   // NBSP, EM SPACE
      {"\xE3\x80\x80\xC2\x85z", "z"},       // IDEOGRAPHIC SPACE, NEL
      {"\xC3\xA9", "\xC3\xA9"},             // é stays
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// maxLine is the longest line accepted and big is one byte over it; blank, padded and non-JSON
// lines are skipped rather than failing.
TEST(HubHTTP, EnvelopeLineRules) {
  const std::string big(65536, 'x');
  const std::string maxLine(65535, 'x');
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
    bool tooLong;
  } cases[] = {
      {"crlf and lf", envLine("a") + "\r\n" + envLine("b") + "\n" + envLine("c"), {"a", "b", "c"}, false},
      {"blank and space lines", "\n   \n\t\r\n" + envLine("a") + "\n\n", {"a"}, false},
      {"junk middle line", envLine("a") + "\nnot json\n" + envLine("c") + "\n", {"a", "c"}, false},
      {"padded line", "  " + envLine("a") + " \t\r\n", {"a"}, false},
      {"65535 bytes is read", envLine("a") + "\n" + maxLine + "\n" + envLine("c"), {"a", "c"}, false},
      {"65535 bytes at the end", envLine("a") + "\n" + maxLine, {"a"}, false},
      {"65536 bytes stops", envLine("a") + "\n" + big + "\n" + envLine("c") + "\n", {"a"}, true},
      {"carriage return counts", envLine("a") + "\n" + maxLine + "\r\n" + envLine("c"), {"a"}, true},
      {"65536 bytes at the end", envLine("a") + "\n" + big, {"a"}, true},
      {"empty", "", {}, false},
  };
  // On a too-long line decoding stops: envelopes before it are kept, later ones are lost, and ok()
  // turns false.
  for (const auto& c : cases) {
    auto got = decodeEnvelopeLines(c.body);
    EXPECT_EQ(ids(got.envelopes), c.want) << c.name;
    EXPECT_EQ(got.ok(), !c.tooLong) << c.name;
    // The case "carriage return counts" fails because 65535 bytes plus the CR make 65536, so the
    // CR belongs to the line length.
    if (c.tooLong && got.err) EXPECT_EQ(got.err->text, "bufio.Scanner: token too long") << c.name;
  }
}

// Runs once without an API key and once with one, so the Authorization header is checked both
// absent and present; key is captured by value for the coroutine.
TEST(HubHTTP, RequestsCarryExactBodiesAndHeaders) {
  for (std::string key : {"", "K-123"}) {
    runIo([key](Executor ex) -> asio::awaitable<void> {
      ScriptedHub hub(ex);
      hub.answers["/replay"] = {200, {}, envLine("r1") + "\n"};
      hub.answers["/orders/open"] = {200, {}, R"(["o1","o2"])"};
      hub.answers["/orders/replay"] = {200, {}, envLine("h1") + "\n" + envLine("h2") + "\n"};
      hub.answers["/routes"] = {200, {}, R"([{"route_id":"r1"}])"};
      auto ctx = Context::background(ex);
      Config cfg;
      cfg.ZentoryWSURL = hub.wsURL();
      cfg.ZentoryAPIKey = key;

      // The limit and topic reappear in the POST body below, with keys in sorted order and
      // direction fixed to desc.
      auto replay = co_await replayTopic(ctx, hub.wsURL(), key, "order.aster.r1", 500);
      EXPECT_TRUE(replay.ok());
      EXPECT_EQ(ids(replay.envelopes), std::vector<std::string>{"r1"});
      auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), key, "order.aster.r1");
      EXPECT_TRUE(open.ok());
      if (open.ok()) EXPECT_EQ(open.value(), (std::vector<std::string>{"o1", "o2"}));
      auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), key, "ord-7");
      EXPECT_TRUE(history.ok());
      EXPECT_EQ(ids(history.envelopes), (std::vector<std::string>{"h1", "h2"}));
      // fetchRoutes reads the hub URL and key from the Config, unlike the other three, which take
      // them as arguments.
      auto routes = co_await fetchRoutes(ctx, cfg);
      EXPECT_TRUE(routes.ok());
      if (routes.ok()) EXPECT_EQ(routes->size(), 1u);

      struct Want {
        const char* method;
        const char* path;
        const char* body;
      } want[] = {
          {"POST", "/replay", R"({"direction":"desc","limit":500,"topic":"order.aster.r1"})"},
          {"POST", "/orders/open", R"({"topic":"order.aster.r1"})"},
          {"POST", "/orders/replay", R"({"order_id":"ord-7"})"},
          {"GET", "/routes", ""},
      };
      // The bound i < 4 keeps want[] in range even if extra requests arrived; the size check above
      // reports that case.
      EXPECT_EQ(hub.seen.size(), 4u);
      for (size_t i = 0; i < hub.seen.size() && i < 4; ++i) {
        const auto& s = hub.seen[i];
        EXPECT_EQ(s.method, want[i].method);
        EXPECT_EQ(s.target, want[i].path);
        EXPECT_EQ(s.body, want[i].body);
        bool post = std::string(want[i].method) == "POST";
        // Only POST carries Content-Type application/json; the GET has no Content-Type,
        // Content-Length or Transfer-Encoding, so it goes without a body.
        EXPECT_EQ(s.header("Content-Type"), post ? "application/json" : "") << s.path;
        EXPECT_EQ(net::hasHeader(s.headers, "Content-Type"), post) << s.path;
        if (!post) {
          EXPECT_FALSE(net::hasHeader(s.headers, "Content-Length")) << s.path;
          EXPECT_FALSE(net::hasHeader(s.headers, "Transfer-Encoding")) << s.path;
        }
        EXPECT_EQ(net::hasHeader(s.headers, "Authorization"), !key.empty()) << s.path;
        if (!key.empty()) EXPECT_EQ(s.header("Authorization"), "Bearer " + key);
      }
      // One kept-alive connection serves every query.
      for (const auto& s : hub.seen) EXPECT_EQ(s.connectionId, hub.seen.front().connectionId);
    });
  }
}

// Status errors name the query and its topic or order id; a trimmed body is appended after ": "
// for the orders queries, while the replay error carries no body text and returns no envelopes
// despite the valid line.
TEST(HubHTTP, StatusErrors) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    auto ctx = Context::background(ex);
    hub.answers["/replay"] = {500, {}, envLine("r1") + "\n"};
    hub.answers["/orders/open"] = {404, {}, "not found\n"};
    hub.answers["/orders/replay"] = {503, {}, " \tbusy, retry later \r\n"};

    auto replay = co_await replayTopic(ctx, hub.wsURL(), "", "order.aster.r1", 500);
    EXPECT_TRUE(replay.envelopes.empty());
    EXPECT_EQ(replay.err ? replay.err->text : "", "replay order.aster.r1: status 500");
    auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "order.aster.r1");
    EXPECT_EQ(open.ok() ? "" : open.error().text, "orders/open order.aster.r1: status 404: not found");
    auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), "", "ord-7");
    EXPECT_TRUE(history.envelopes.empty());
    EXPECT_EQ(history.err ? history.err->text : "", "orders/replay ord-7: status 503: busy, retry later");

    // 200 with a body that is not an array of text: the decoder's own error, unchanged.
    hub.answers["/orders/open"] = {200, {}, R"({"ids":["o1"]})"};
    // Decoding the same text directly gives the expected error, so the query must pass the
    // decoder's message on without a prefix.
    auto bad = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "order.aster.r1");
    auto direct = json::decodeAs<std::vector<std::string>>(R"({"ids":["o1"]})");
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(direct.ok());
    if (!bad.ok() && !direct.ok()) EXPECT_EQ(bad.error().text, direct.error().text);

    // The routes answer is decoded whatever the status: an object is not an array.
    Config cfg;
    cfg.ZentoryWSURL = hub.wsURL();
    hub.answers["/routes"] = {401, {}, R"({"error":"unauthorized"})"};
    auto routes = co_await fetchRoutes(ctx, cfg);
    auto directRoutes = json::decodeAs<std::vector<RouteConfig>>(R"({"error":"unauthorized"})");
    EXPECT_FALSE(routes.ok());
    if (!routes.ok() && !directRoutes.ok()) EXPECT_EQ(routes.error().text, directRoutes.error().text);
    hub.answers["/routes"] = {500, {}, R"([{"route_id":"r9"}])"};
    routes = co_await fetchRoutes(ctx, cfg);
    EXPECT_TRUE(routes.ok());
    if (routes.ok() && routes->size() == 1) EXPECT_EQ(routes->front().RouteID, "r9");
  });
}

TEST(HubHTTP, LongLineKeepsTheEnvelopesReadSoFar) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    auto ctx = Context::background(ex);
    // The body mixes CRLF, blank, space-only and junk lines before a 70000-byte line; both queries
    // must return a and b and drop c after the long line.
    std::string body = envLine("a") + "\r\n\n   \nnot json\n" + envLine("b") + "\n" + std::string(70000, 'z') + "\n" +
                       envLine("c") + "\n";
    hub.answers["/replay"] = {200, {}, body};
    hub.answers["/orders/replay"] = {200, {}, body};

    auto replay = co_await replayTopic(ctx, hub.wsURL(), "", "order.aster.r1", 500);
    EXPECT_EQ(ids(replay.envelopes), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(replay.err ? replay.err->text : "", "bufio.Scanner: token too long");
    auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), "", "ord-7");
    EXPECT_EQ(ids(history.envelopes), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(history.err ? history.err->text : "", "bufio.Scanner: token too long");
  });
}

TEST(HubHTTP, TransportFailuresComeBackUnprefixed) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    // Listening on a free port and then stopping leaves a port with no listener; 1 is the fallback
    // if listen fails.
    uint16_t deadPort = 0;
    {
      net::HttpServer probe(ex);
      auto p = probe.listen();
      EXPECT_TRUE(p.ok());
      deadPort = p.ok() ? p.value() : 1;
      probe.stop();
    }
    auto ctx = Context::background(ex);
    std::string dead = "ws://127.0.0.1:" + std::to_string(deadPort) + "/ws";

    auto replay = co_await replayTopic(ctx, dead, "", "t", 500);
    EXPECT_FALSE(replay.ok());
    EXPECT_TRUE(replay.envelopes.empty());
    // Transport errors lack the "replay" prefix that status errors get.
    if (replay.err) EXPECT_FALSE(replay.err->text.starts_with("replay")) << replay.err->text;
    // An unparsable hub URL also fails before any request is made.
    auto open = co_await fetchOpenOrderIDs(ctx, "::not a url", "", "t");
    EXPECT_FALSE(open.ok());

    // The caller's context ends a request; its error is passed on as it is.
    auto cancelled = ctx.withCancel();
    cancelled.cancel();
    auto history = co_await fetchOrderHistory(cancelled, dead, "", "o");
    EXPECT_EQ(history.err ? history.err->text : "", "context canceled");
    Config cfg;
    cfg.ZentoryWSURL = dead;
    auto routes = co_await fetchRoutes(cancelled, cfg);
    EXPECT_EQ(routes.ok() ? "" : routes.error().text, "context canceled");
  });
}

TEST(HubHTTP, FragmentOfTheHubURLStaysOutOfTheRequestPath) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    hub.answers["/routes"] = {200, {}, "[]"};
    Config cfg;
    // The fragment of the hub URL must not leak into the request target.
    cfg.ZentoryWSURL = hub.wsURL() + "#frag";
    auto routes = co_await fetchRoutes(Context::background(ex), cfg);
    EXPECT_TRUE(routes.ok());
    EXPECT_EQ(hub.seen.size(), 1u);
    if (!hub.seen.empty()) EXPECT_EQ(hub.seen[0].target, "/routes");
  });
}

// A hub that takes a query and never answers holds no caller for good: every query ends at its
// own deadline (10 s in the service), also under a caller without a bound of its own.
TEST(HubHTTP, EveryQueryHasItsOwnDeadline) {
  // The service's deadline is 10 s; setHubQueryTimeout shortens it to 50 ms on this executor so
  // the test runs quickly.
  EXPECT_EQ(kHubQueryTimeout, 10s);
  runIo([](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    auto release = Context::background(ex);
    // With hang set, the hub takes each request and answers none until release is cancelled, which
    // happens at the end so the held handlers can finish.
    hub.hang = release;
    setHubQueryTimeout(ex, 50ms);
    auto ctx = Context::background(ex);  // no deadline of its own
    Config cfg;
    cfg.ZentoryWSURL = hub.wsURL();

    auto routes = co_await fetchRoutes(ctx, cfg);
    // The per-query deadline ends the call even though ctx has none, and the error is of kind
    // timeout.
    EXPECT_EQ(routes.ok() ? "" : routes.error().text, "context deadline exceeded");
    if (!routes.ok()) EXPECT_TRUE(routes.error().is(ErrorKind::timeout));
    auto replay = co_await replayTopic(ctx, hub.wsURL(), "", "t", 500);
    EXPECT_EQ(replay.err ? replay.err->text : "", "context deadline exceeded");
    auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "t");
    EXPECT_EQ(open.ok() ? "" : open.error().text, "context deadline exceeded");
    auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), "", "o");
    EXPECT_EQ(history.err ? history.err->text : "", "context deadline exceeded");
    // Every query reached the hub before timing out, so the deadline bounds the wait for the
    // answer.
    EXPECT_EQ(hub.seen.size(), 4u);  // each reached the hub
    release.cancel();
  });
}

// Error bodies are quoted in errors cut to 512 bytes, with a marker of what was cut.
TEST(HubHTTP, ErrorBodiesAreClipped) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    ScriptedHub hub(ex);
    auto ctx = Context::background(ex);
    // 5000 bytes: after the trailing newline is trimmed, 512 e's are kept and 5000 - 512 = 4488
    // bytes are reported as cut after an ellipsis.
    const std::string body = std::string(600, 'e') + std::string(4400, 'f');
    hub.answers["/orders/open"] = {500, {}, body + "\n"};
    hub.answers["/orders/replay"] = {502, {}, body};
    auto open = co_await fetchOpenOrderIDs(ctx, hub.wsURL(), "", "order.aster.r1");
    EXPECT_EQ(open.ok() ? "" : open.error().text,
              "orders/open order.aster.r1: status 500: " + std::string(512, 'e') + "\u2026[+4488 bytes]");
    auto history = co_await fetchOrderHistory(ctx, hub.wsURL(), "", "ord-7");
    // This body has no newline, and the error must equal clipText(body) and stay under 600 bytes.
    EXPECT_EQ(history.err ? history.err->text : "", "orders/replay ord-7: status 502: " + clipText(body));
    EXPECT_LT(history.err ? history.err->text.size() : 0, 600u);
  });
}
