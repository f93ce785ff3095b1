/*
 * Checks the hub connection class asterConn against FakeHub, a scripted WebSocket server running
 * on a private io_context. A typical body starts reconnectLoop through startLoop, waits with
 * eventually for some state in the hub or in the captured log, cancels the context, and then waits
 * for the loop to report that it has finished, so conn and cfg outlive the loop. LogCapture
 * replaces the global log sink for its lifetime, which lets tests compare exact log lines,
 * including reconnect delays. Pure helpers such as the headers, order routing, cid checks and the
 * clear-text warning are checked by tables, with no network.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "hub/conn.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                       \
  if (!(cond)) {                              \
    ADD_FAILURE() << "failed: " #cond;        \
    co_return;                                \
  }

namespace aster {
namespace {

using namespace std::chrono_literals;
using net::HttpServer;
using net::HttpServerRequest;
using net::HttpServerResponse;
using net::WsConn;

// Captures log lines for the life of the object.
class LogCapture {
 public:
  // The sink points at this object, so the object must outlive any logging it is meant to see.
  LogCapture() {
    log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Resets to no sink rather than to an earlier one, so two captures must not be alive at the same
  // time.
  ~LogCapture() { log::setSink(nullptr); }
  bool has(std::string_view l) const {
    for (const auto& x : lines)
      if (x == l) return true;
    return false;
  }
  // rfind(prefix, 0) only tries position 0, so this counts the lines that start with prefix.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& x : lines)
      if (x.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> withPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& x : lines)
      if (x.rfind(prefix, 0) == 0) out.push_back(x);
    return out;
  }
  std::vector<std::string> lines;
};

// Runs body on a fresh io_context; fails when it does not finish within the guard.
void runIo(const std::function<asio::awaitable<void>(Executor)>& body, std::chrono::seconds guard = 30s) {
  // The completion handler records any exception, marks the body as done and stops the context, so
  // run_for returns early. If the guard elapses first, finished stays false and the assertion
  // fails. An exception thrown by the body is rethrown here.
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await body(ioc.get_executor()); },
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                   ioc.stop();
                 });
  ioc.run_for(guard);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test body did not finish";
}

// Polls cond every few milliseconds; false when it did not hold within the bound.
asio::awaitable<bool> eventually(const Context& ctx, const std::function<bool()>& cond, Clock::duration bound = 10s) {
  // cond is checked before each sleep, so a condition that already holds returns at once. Callers
  // pass the root context rather than the cancelled one, so polling continues after ctx.cancel().
  auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() >= end) co_return false;
    co_await sleepFor(ctx, 2ms);
  }
  co_return true;
}

// Builds a control.ack whose ack.reason carries the cid. The cid is pasted in unescaped, so it
// must not contain quotes or backslashes.
std::string ackFrame(const std::string& cid) {
  return R"({"id":"a1","type":"control.ack","version":"1.1","ts":1,"source":"hub","topic":"control","payload":{},)"
         R"("ack":{"for_id":"","status":"ok","reason":")" +
         cid + R"("}})";
}

// The payload is inserted raw, so it can be any JSON text or text that is broken on purpose.
std::string envFrame(const std::string& type, const std::string& topic, const std::string& payload,
                     const std::string& id = "e") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","version":"1.1","ts":1,"source":"hub","topic":")" + topic +
         R"(","payload":)" + payload + "}";
}

// A scripted hub: each accepted connection runs script(conn, request, index from 1); refuse(n)
// may turn down the n-th upgrade with an HTTP status.
struct FakeHub {
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<WsConn>, HttpServerRequest, int)>;
  // The first handler sees every upgrade and records it before deciding, so refused dials still
  // appear in requests. refuse gets the 1-based request index, and any non-zero status is sent in
  // place of the upgrade. The second handler runs only for accepted upgrades, so sessions counts
  // connections, not requests: with dials 1 to 3 refused, session 1 is request 4.
  FakeHub(Executor ex, Script s) : server(ex), script(std::move(s)) {
    server.setWebSocketHandler(
        [this](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
          requests.push_back(r);
          int n = static_cast<int>(requests.size());
          if (refuse) {
            if (int st = refuse(n); st != 0) return HttpServerResponse{st, {}, "no\n"};
          }
          return std::nullopt;
        },
        [this](std::shared_ptr<WsConn> c, HttpServerRequest r) -> asio::awaitable<void> {
          int n = ++sessions;
          co_await script(c, std::move(r), n);
        });
    EXPECT_TRUE(server.listen().ok());
  }
  ~FakeHub() { server.stop(); }
  std::string url() const { return server.url("ws") + "/ws"; }

  HttpServer server;
  Script script;
  // Empty by default, which accepts every upgrade.
  std::function<int(int)> refuse;
  std::vector<HttpServerRequest> requests;
  int sessions = 0;
};

// Sends the ack and reads the three subscription frames; returns them.
asio::awaitable<std::vector<std::string>> handshake(std::shared_ptr<WsConn> c, const std::string& cid) {
  // Writes the ack first because the client waits for control.ack before it subscribes. A failed
  // write or read stops early, and callers see that as a vector shorter than three.
  std::vector<std::string> subs;
  if (!(co_await c->write(ackFrame(cid))).ok()) co_return subs;
  for (int i = 0; i < 3; ++i) {
    auto m = co_await c->read();
    if (!m.ok()) break;
    subs.push_back(m.value());
  }
  co_return subs;
}

// Holds the connection until the client goes away.
asio::awaitable<void> hold(std::shared_ptr<WsConn> c) {
  // Returns on the first failed read, which happens when the client closes or the link drops.
  for (;;) {
    if (!(co_await c->read()).ok()) co_return;
  }
}

// The back-off runs from 20 ms up to 50 ms so retries come quickly. The key k1 and the name
// aster-svc are the values the header checks expect.
Config testConfig(const std::string& url) {
  Config cfg;
  cfg.Name = "aster-svc";
  cfg.Venue = "aster";
  cfg.ZentoryWSURL = url;
  cfg.ZentoryAPIKey = "k1";
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 50;
  return cfg;
}

// Fixes the random factor at 1.0 so logged delays are exact. A 150 ms handshake and a 300 ms write
// timeout make the timeout paths run fast.
asterConnOptions fastOptions() {
  asterConnOptions o;
  o.handshakeTimeout = 150ms;
  o.writeTimeout = 300ms;
  o.rand = [] { return 1.0; };
  return o;
}

// Starts conn.reconnectLoop; *finished turns true when it returns.
void startLoop(asterConn& conn, const Context& ctx, const Config& cfg, std::shared_ptr<bool> finished) {
  // conn and cfg are captured by reference, so callers must keep both alive until *finished is
  // true; each test waits for that before it leaves its body.
  asio::co_spawn(
      ctx.executor(),
      [&conn, ctx, &cfg, finished]() -> asio::awaitable<void> {
        co_await conn.reconnectLoop(ctx, cfg);
        *finished = true;
      },
      asio::detached);
}

// --- connection headers ---------------------------------------------------------------

TEST(ConnHeaders, Table) {
  // Each input adds only its own headers: a key gives Authorization, a name gives X-Service-Name
  // and X-Protocol-Version together, and a cid gives X-Service-Cid. All three inputs together give
  // all four headers.
  struct Case {
    std::string key, name, cid;
    net::HttpHeaders want;
  };
  std::vector<Case> cases = {
      {"", "", "", {}},
      {"k", "", "", {{"Authorization", "Bearer k"}}},
      {"", "svc", "", {{"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}}},
      {"", "", "c1", {{"X-Service-Cid", "c1"}}},
      {"k",
       "svc",
       "c1",
       {{"Authorization", "Bearer k"}, {"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}, {"X-Service-Cid", "c1"}}},
  };
  // The three inputs are streamed so that a failing case can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(ConnectHeaders(c.key, c.name, c.cid), c.want) << c.key << c.name << c.cid;
  EXPECT_EQ(APIKeyHeader("abc"), "Bearer abc");
}

// --- order routing -----------------------------------------------------------------------

TEST(ConnRouting, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    std::string payload;
    std::string wantQueue;  // account ID that receives it; "-" for none
    std::string wantLog;    // "" for no line
  };
  const std::string ambiguous = "zentory: order on order.aster.x has no account_id — ambiguous across 2 accounts, discarded";
  // A lone unnamed route ("") takes any envelope, decodable or not, unless it names an account
  // that has no route. A single named route takes envelopes with no usable account_id. With two
  // named routes and no unnamed one, such an envelope is discarded as ambiguous. An unknown
  // account is dropped with a log line.
  std::vector<Case> cases = {
      {"single, no account_id", {""}, R"({"order_id":"o","status":"new"})", "", ""},
      {"single, undecodable payload", {""}, R"({"order_id":5})", "", ""},
      {"single, payload not an object", {""}, R"("text")", "", ""},
      {"single, unknown account", {""}, R"({"account_id":"Z"})", "-",
       "zentory: no account for account_id=Z — check accounts config"},
      {"one named, no account_id", {"A"}, R"({"order_id":"o"})", "A", ""},
      {"one named, undecodable", {"A"}, R"({"qty":"x"})", "A", ""},
      {"one named, its id", {"A"}, R"({"account_id":"A"})", "A", ""},
      {"two, named", {"A", "B"}, R"({"account_id":"B","qty":1})", "B", ""},
      {"two, no account_id", {"A", "B"}, R"({"order_id":"o"})", "-", ambiguous},
      {"two, undecodable", {"A", "B"}, R"({"account_id":7})", "-", ambiguous},
      {"two, unknown account", {"A", "B"}, R"({"account_id":"C"})", "-",
       "zentory: no account for account_id=C — check accounts config"},
      {"single plus named, no account_id", {"", "A"}, R"({})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    asterConn conn;
    std::map<std::string, std::shared_ptr<EnvelopeQueue>> qs;
    for (const auto& a : c.accounts) {
      qs[a] = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
      conn.addAccountRoute(a, qs[a]);
    }
    Envelope env;
    env.ID = "e1";
    env.Type = "order";
    env.Topic = "order.aster.x";
    env.Payload = json::RawJSON(c.payload);
    conn.routeOrder(env);
    // "-" matches no account key, so in those cases every queue must stay empty.
    for (auto& [a, q] : qs) {
      if (a == c.wantQueue) {
        ASSERT_EQ(q->size(), 1u) << "account " << a;
        auto got = q->tryPop();
        EXPECT_EQ(got->ID, "e1");
        EXPECT_EQ(got->Payload.text, c.payload);  // the envelope, untouched
      } else {
        EXPECT_TRUE(q->empty()) << "account " << a;
      }
    }
    if (c.wantLog.empty()) {
      // gtest evaluates the streamed message only when the check fails, so front() runs only when
      // lines is not empty.
      EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
    } else {
      EXPECT_EQ(logs.lines, std::vector<std::string>{c.wantLog});
    }
  }
}

// Pushes five envelopes past capacity. The earliest ones stay, as the ID "0" at the front shows,
// and each of the five extra envelopes gives one log line.
TEST(ConnRouting, FullQueueDropsWithALogLine) {
  LogCapture logs;
  asterConn conn;
  auto q = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
  conn.addAccountRoute("A", q);
  for (size_t i = 0; i < kAccountQueueCapacity + 5; ++i) {
    Envelope env;
    env.ID = std::to_string(i);
    env.Payload = json::RawJSON(R"({"account_id":"A"})");
    conn.routeOrder(std::move(env));
  }
  EXPECT_EQ(q->size(), kAccountQueueCapacity);
  EXPECT_EQ(q->tryPop()->ID, "0");
  ASSERT_EQ(logs.lines.size(), 5u);
  // The first envelope dropped is index kAccountQueueCapacity, so "id 256" holds only for a
  // capacity of 256. The doubled spaces come from the fields this bare envelope leaves empty.
  EXPECT_EQ(logs.lines[0], "zentory: orders queue full — dropped  on  (id 256)");
}

// The account's overflow callback gets each dropped command, in order, from the reader itself;
// an account without one only logs; a queue with room never calls it.
TEST(ConnRouting, FullQueueHandsTheDroppedCommandToTheOverflowCallback) {
  LogCapture logs;
  asterConn conn;
  auto qa = std::make_shared<EnvelopeQueue>(2);
  auto qb = std::make_shared<EnvelopeQueue>(2);
  std::vector<std::string> dropped;
  conn.addAccountRoute("A", qa, [&](Envelope env) { dropped.push_back(env.ID); });
  conn.addAccountRoute("B", qb);
  // The order is A0, B0, A1, B1, A2, B2, A3, B3. With room for two in each queue, A2, A3, B2 and
  // B3 are dropped; only the A ones reach the callback, and all four are logged.
  for (int i = 0; i < 4; ++i) {
    for (const char* acct : {"A", "B"}) {
      Envelope env;
      env.ID = std::string(acct) + std::to_string(i);
      env.Payload = json::RawJSON(std::string(R"({"account_id":")") + acct + R"("})");
      conn.routeOrder(std::move(env));
    }
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"A2", "A3"}));
  EXPECT_EQ(qa->size(), 2u);
  EXPECT_EQ(qb->size(), 2u);
  EXPECT_EQ(logs.lines.size(), 4u);  // every drop is logged, answered or not
}

// --- connection life ---------------------------------------------------------------------

// Headers on the first dial; the cid presented afterwards; an ack without "ack" keeps it, an
// ack with an empty reason clears it. Every connection subscribes in order.
TEST(ConnLink, HeadersCidAndSubscriptions) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    std::vector<std::vector<std::string>> subs;
    // Session 1 acks with cid-1. Session 2 sends an ack with no ack member, so the cid stays
    // cid-1. Session 3 sends an empty reason, which clears the cid. Later sessions only hold, so
    // that the fourth opening request can be inspected.
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      if (n == 1) {
        subs.push_back(co_await handshake(c, "cid-1"));
      } else if (n == 2) {
        // An ack without the ack member.
        (void)co_await c->write(R"({"id":"a","type":"control.ack","payload":null})");
        // Failed reads are skipped rather than ending the loop, so s may hold fewer than three
        // frames.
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
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    asterConn conn(fastOptions());
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    // Four sessions mean four opening requests, each carrying the cid left by the connection
    // before it.
    EXPECT_TRUE(co_await eventually(root, [&] { return hub.sessions >= 4; }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));

    CO_ASSERT(hub.requests.size() >= 4u);
    const auto& r1 = hub.requests[0];
    EXPECT_EQ(r1.header("Authorization"), "Bearer k1");
    EXPECT_EQ(r1.header("X-Service-Name"), "aster-svc");
    EXPECT_EQ(r1.header("X-Protocol-Version"), "1.1");
    EXPECT_FALSE(net::hasHeader(r1.headers, "X-Service-Cid"));
    EXPECT_EQ(hub.requests[1].header("X-Service-Cid"), "cid-1");
    EXPECT_EQ(hub.requests[2].header("X-Service-Cid"), "cid-1");  // kept: no ack member
    EXPECT_FALSE(net::hasHeader(hub.requests[3].headers, "X-Service-Cid"));  // cleared: empty reason
    // After session 3's empty reason, the stored cid is empty as well.
    EXPECT_EQ(conn.currentCid, "");

    const std::vector<std::string> want = {R"({"cmd":"sub","topic":"order.aster.>"})",
                                           R"({"cmd":"sub","topic":"changes.aster.>"})",
                                           R"({"cmd":"sub","topic":"expiry.aster.>"})"};
    CO_ASSERT(subs.size() == 3u);
    for (const auto& s : subs) EXPECT_EQ(s, want);
    // Only three lines appear because session 4 never sends an ack. The second line shows cid-1,
    // the value that was kept.
    EXPECT_EQ(logs.withPrefix("zentory: connected"),
              (std::vector<std::string>{"zentory: connected cid=cid-1", "zentory: connected cid=cid-1",
                                        "zentory: connected cid="}));
  });
}

// Without a key or a name only the cid header may be sent.
TEST(ConnLink, NoKeyNoName) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "c");
      co_await hold(c);
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    cfg.ZentoryAPIKey.clear();
    cfg.Name.clear();
    asterConn conn(fastOptions());
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    // The script holds the first connection, so the loop never dials again and exactly one request
    // is seen.
    EXPECT_TRUE(co_await eventually(root, [&] { return conn.currentCid == "c"; }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
    CO_ASSERT(hub.requests.size() == 1u);
    for (const char* h : {"Authorization", "X-Service-Name", "X-Protocol-Version", "X-Service-Cid"})
      EXPECT_FALSE(net::hasHeader(hub.requests[0].headers, h)) << h;
  });
}

TEST(ConnLink, HandshakeFailures) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(std::shared_ptr<WsConn>)> first;
    std::string wantError;
  };
  // Each case scripts every session the same way. The error text must appear in two reconnect
  // lines in a row, with 20 ms (the base) and then 40 ms (doubled).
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
      FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) { return tc.first(c); });
      auto root = Context::background(ex);
      auto ctx = root.withCancel();
      auto cfg = testConfig(hub.url());
      asterConn conn(fastOptions());
      auto finished = std::make_shared<bool>(false);
      startLoop(conn, ctx, cfg, finished);
      // Two log lines mean two failed attempts, enough to see the doubling.
      EXPECT_TRUE(co_await eventually(root, [&] { return logs.count("zentory: ") >= 2; }));
      ctx.cancel();
      EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
      CO_ASSERT(logs.lines.size() >= 2u);
      EXPECT_EQ(logs.lines[0], "zentory: " + tc.wantError + " — reconnecting in 20ms");
      EXPECT_EQ(logs.lines[1], "zentory: " + tc.wantError + " — reconnecting in 40ms");
      EXPECT_EQ(logs.count("zentory: connected"), 0);
    });
  }
}

// The service waits 5 s for control.ack; the time-out itself is exercised with short deadlines
// in the handshake table above.
TEST(ConnLink, DefaultHandshakeDeadlineIsFiveSeconds) { EXPECT_EQ(asterConn().options().handshakeTimeout, 5s); }

// Every dial is refused with the given status. 409 and 400 put a REJECTED line before the usual
// dial line; other statuses give only the dial line.
TEST(ConnLink, RejectedLineOnlyFor409And400) {
  for (int status : {409, 400, 401, 500}) {
    SCOPED_TRACE(status);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHub hub(ex, [](std::shared_ptr<WsConn> c, HttpServerRequest, int) { return hold(c); });
      hub.refuse = [status](int) { return status; };
      auto root = Context::background(ex);
      auto ctx = root.withCancel();
      auto cfg = testConfig(hub.url());
      asterConn conn(fastOptions());
      auto finished = std::make_shared<bool>(false);
      startLoop(conn, ctx, cfg, finished);
      // Waiting for a second request makes sure all the lines from the first refusal have been
      // written.
      EXPECT_TRUE(co_await eventually(root, [&] { return hub.requests.size() >= 2; }));
      ctx.cancel();
      EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
      std::string dialLine = "zentory: dial: websocket: bad handshake (HTTP " + std::to_string(status) +
                             ") — reconnecting in 20ms";
      std::string rejected = "zentory: REJECTED (" + std::to_string(status) +
                             R"(): dial refused for service "aster-svc" — check for a duplicate process or a )"
                             "misconfigured name; will keep retrying";
      CO_ASSERT(logs.lines.size() >= 1u);
      if (status == 409 || status == 400) {
        CO_ASSERT(logs.lines.size() >= 2u);
        EXPECT_EQ(logs.lines[0], rejected);
        EXPECT_EQ(logs.lines[1], dialLine);
      } else {
        EXPECT_EQ(logs.lines[0], dialLine);
        EXPECT_EQ(logs.count("zentory: REJECTED"), 0);
      }
    });
  }
}

// Back-off: doubling to the max, the logged value is the one held before the reset after an
// attempt longer than 10 s, and doubling starts again from the base.
TEST(ConnLink, BackoffValuesAndResetAfterLongAttempt) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Clock::time_point fake = Clock::now();
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      fake += 12s;  // this connection "lasted" 12 s
    });
    // Refuse dials 1-3 and everything after the accepted 4th.
    hub.refuse = [](int n) { return n == 4 ? 0 : 500; };
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    auto opts = fastOptions();
    std::vector<double> factors = {0.9, 1.0999};
    size_t calls = 0;
    // Alternating factors of 0.9 and 1.0999 vary each wait without changing the logged values;
    // calls counts how many waits drew a factor.
    opts.rand = [&] { return factors[calls++ % factors.size()]; };
    // The loop measures how long an attempt lasts with this clock, which only the hub script
    // moves.
    opts.now = [&] { return fake; };
    asterConn conn(opts);
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return logs.count("zentory: dial") + logs.count("zentory: read") >= 7; }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
    std::vector<std::string> got;
    for (const auto& l : logs.lines) {
      const std::string_view sep = " — reconnecting in ";
      auto at = l.find(sep);
      // Keeps the first 14 characters, the log prefix up to "dial:" or "read:", joined to the
      // delay. Lines without a reconnect delay are skipped.
      if (at != std::string::npos) got.push_back(l.substr(0, 14) + l.substr(at + sep.size()));
    }
    // Only the first seven are compared, since more may be logged before cancellation takes hold.
    got.resize(7);
    // Requests 1 to 3 are refused and log 20, 40 and 50 ms (80 capped at 50). Request 4's session
    // moves the clock 12 s, so its end is logged as a read with the held 50 ms. Doubling then
    // restarts from the base, giving 40 and then 50.
    EXPECT_EQ(got, (std::vector<std::string>{"zentory: dial:20ms", "zentory: dial:40ms", "zentory: dial:50ms",
                                             "zentory: read:50ms", "zentory: dial:40ms", "zentory: dial:50ms",
                                             "zentory: dial:50ms"}));
    EXPECT_GE(calls, 6u);  // one random factor per wait
  });
}

// Envelopes queued while the hub is unreachable go out in order on the first connection; an
// envelope whose write failed is dropped and the ones behind it wait for the next connection.
TEST(ConnLink, QueuedEnvelopesInOrderAndNoResendAfterFailedWrite) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    std::vector<std::string> firstIds, laterIds;
    bool firstDone = false;
    auto stopAll = Context::background(ex);
    // Requests 1 and 2 are refused, so session 1 is the third dial and receives the queued
    // backlog.
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      if (n == 1) {
        for (int i = 0; i < 200; ++i) {
          auto m = co_await c->read();
          if (!m.ok()) break;
          // Each frame is {"cmd":"pub","body":<envelope>}. The prefix is 20 characters and the
          // closing brace is one, so substr(20, size - 21) leaves just the envelope.
          auto env = decodeEnvelope(std::string_view(m.value()).substr(20, m.value().size() - 21));
          if (!env.ok()) break;
          firstIds.push_back(env->ID);
        }
        firstDone = true;
        // Now stop reading, so the next (large) frame cannot be written in time, until the
        // test ends.
        co_await stopAll.wait();
      } else {
        for (;;) {
          auto m = co_await c->read();
          if (!m.ok()) break;
          EXPECT_EQ(m.value().rfind(R"({"cmd":"pub","body":{"id":")", 0), 0u);
          auto env = decodeEnvelope(std::string_view(m.value()).substr(20, m.value().size() - 21));
          if (env.ok()) laterIds.push_back(env->ID);
        }
      }
    });
    hub.refuse = [](int n) { return n <= 2 ? 503 : 0; };  // unreachable at first
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    asterConn conn(fastOptions());
    // These are published before the loop starts, so all 200 wait in conn.send.
    for (int i = 0; i < 200; ++i) {
      auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", R"({"i":)" + std::to_string(i) + "}");
      env.ID = "q" + std::to_string(i);
      EXPECT_TRUE(co_await conn.send.publish(std::move(env), root));
    }
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return firstDone; }));
    // Published while connected: a frame far larger than the socket buffers, then two more.
    auto big = newEnvelope("svc", "position", "position.aster.r1.BTC", "\"" + std::string(48u << 20, 'z') + "\"");
    big.ID = "big";
    EXPECT_TRUE(co_await conn.send.publish(std::move(big), root));
    for (const char* id : {"after1", "after2"}) {
      auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "{}");
      env.ID = id;
      EXPECT_TRUE(co_await conn.send.publish(std::move(env), root));
    }
    EXPECT_TRUE(co_await eventually(root, [&] { return laterIds.size() >= 2; }));
    ctx.cancel();
    stopAll.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));

    CO_ASSERT(firstIds.size() == 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(firstIds[i], "q" + std::to_string(i));
    // "big" is absent: the envelope whose write timed out is not sent again, while after1 and
    // after2 go out on the next connection.
    EXPECT_EQ(laterIds, (std::vector<std::string>{"after1", "after2"}));
    EXPECT_TRUE(logs.has("zentory: write: i/o timeout")) << ::testing::PrintToString(logs.lines);
    EXPECT_TRUE(conn.send.empty());
  });
}

// Inbound traffic: orders routed, changes handed on (dropped when full), control.error logged,
// junk and hostile frames skipped; an oversized frame ends the connection and the next one
// still routes.
TEST(ConnLink, InboundDispatchAndHostileFrames) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    // 20000 nested brackets, sent as a bare frame, as an envelope payload, and as the payload of a
    // minimal object.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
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
        // 70 changes envelopes. Nothing drains changesCh, so the first kChangesQueueCapacity stay
        // and the rest are dropped.
        for (int i = 0; i < 70; ++i)
          frames.push_back(envFrame("changes", "changes.aster.r", "{}", "c" + std::to_string(i)));
        // 70 KiB plus two bytes is more than the 64 KiB readLimit set below, so the read fails and
        // the client reconnects; session 2 then sends o3.
        frames.push_back(std::string(70 * 1024, ' ') + "{}");  // beyond the read limit
        for (const auto& f : frames)
          if (!(co_await c->write(f)).ok()) break;
      } else {
        (void)co_await c->write(envFrame("order", "order.aster.a", R"({"account_id":"A"})", "o3"));
      }
      co_await hold(c);
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    auto opts = fastOptions();
    opts.readLimit = 64 * 1024;
    asterConn conn(opts);
    auto qa = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    auto qb = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    conn.addAccountRoute("A", qa);
    conn.addAccountRoute("B", qb);
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return qa->size() >= 2; }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));

    std::vector<std::string> aIds;
    while (auto e = qa->tryPop()) aIds.push_back(e->ID);
    EXPECT_EQ(aIds, (std::vector<std::string>{"o1", "o3"}));
    // order.sync with account_id B goes to B's queue, just as an order would.
    CO_ASSERT(qb->size() == 1u);
    EXPECT_EQ(qb->tryPop()->Type, "order.sync");
    CO_ASSERT(conn.changesCh.size() == kChangesQueueCapacity);
    EXPECT_EQ(conn.changesCh.tryPop()->ID, "c0");
    EXPECT_TRUE(logs.has(R"(zentory: control.error: {"code": 7, "msg":"bad"})"));
    EXPECT_TRUE(logs.has("zentory: read: websocket: read limit exceeded — reconnecting in 20ms"));
    // Two sessions show that the oversized frame ended exactly one connection.
    EXPECT_EQ(hub.sessions, 2);
    // Nothing else was logged: the junk was skipped silently.
    EXPECT_EQ(logs.lines.size(), 4u) << ::testing::PrintToString(logs.lines);
  });
}

// The cancellation ends the loop at once in every phase, however long that phase may last.
TEST(ConnLink, CancellationEndsTheLoopInEveryPhase) {
  // Each phase stops the loop at a point that would otherwise last long: a dial to a listener that
  // never answers, the 5 s handshake wait, a running link, and a 60 s back-off after a refusal.
  enum Phase { dial, handshakeWait, running, backoffWait };
  for (Phase phase : {dial, handshakeWait, running, backoffWait}) {
    SCOPED_TRACE(phase);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      // A TCP listener that never answers the opening request, for the dial phase.
      asio::ip::tcp::acceptor mute(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
      // Accepts one TCP connection and keeps its socket, so the dial stays open instead of
      // failing.
      mute.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
        if (!ec) held.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
      });
      bool reached = false;
      FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
        if (phase == running) (void)co_await handshake(c, "x");
        reached = true;
        co_await hold(c);
      });
      if (phase == backoffWait) hub.refuse = [](int) { return 500; };
      auto root = Context::background(ex);
      auto ctx = root.withCancel();
      auto cfg = testConfig(phase == dial ? "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/ws"
                                          : hub.url());
      // A 60 s back-off means that in the backoffWait phase only cancellation can end the wait
      // within the one-second check.
      cfg.ReconnectBaseMs = 60000;
      cfg.ReconnectMaxMs = 60000;
      asterConnOptions opts;  // the service's own timings: 45 s dial, 5 s handshake
      asterConn conn(opts);
      auto finished = std::make_shared<bool>(false);
      startLoop(conn, ctx, cfg, finished);
      EXPECT_TRUE(co_await eventually(root, [&] {
        switch (phase) {
          case dial: return !held.empty();
          case handshakeWait: return reached;
          case running: return reached && logs.count("zentory: connected") == 1;
          case backoffWait: return logs.count("zentory: dial") == 1;
        }
        return false;
      }));
      auto start = Clock::now();
      ctx.cancel();
      EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }, 2s));
      EXPECT_LT(Clock::now() - start, 1s);
      // Only the back-off phase has a line, from its refused dial. In every phase, cancellation
      // itself adds no log line.
      EXPECT_EQ(logs.count("zentory: ") - logs.count("zentory: connected"), phase == backoffWait ? 1 : 0)
          << ::testing::PrintToString(logs.lines);
      // Closes the listener before the io_context goes away.
      mute.close();
    });
  }
}


// --- connection id, liveness, outbound order and the clear-text key warning ---------------

// The control.ack of a connection, its reason given as any text (encoded, so CR and LF travel
// as JSON escapes).
std::string ackWithReason(const std::string& reason) {
  // Built with encodeEnvelope, so the reason is JSON-escaped whatever it contains, unlike in
  // ackFrame.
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

TEST(ConnCid, UsableCidTable) {
  struct Case {
    std::string cid;
    bool want;
  };
  // Accepted: 1 to 128 characters, with inner spaces allowed. Rejected: empty, 129 characters, CR,
  // LF, NUL, tab, DEL, non-ASCII, and a leading or trailing space.
  const std::vector<Case> cases = {
      {"c", true},
      {"0123456789abcdefghij", true},
      {std::string(128, 'x'), true},
      {"a b", true},
      {"~!@#$%^&*()_+{}|:<>?", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"caf\u00e9", false},
      {" lead", false},
      {"trail ", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usableCid(c.cid), c.want) << quote(c.cid);
}

// A connection id is presented again only when it is printable text of at most 128
// characters; anything else is ignored with a log line (the one before stays), an empty one
// clears it. A huge id or one with CR/LF never reaches the next opening request.
TEST(ConnCid, OnlyUsableIdsArePresentedAgain) {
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
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      // Sessions past the last step hold their link, so the loop stops dialing and the final
      // request stays put.
      if (n > static_cast<int>(steps.size())) co_return co_await hold(c);
      // Session n hands back the reason from steps[n - 1], then reads the three subscriptions
      // before dropping.
      if (!(co_await c->write(ackWithReason(steps[n - 1].reason))).ok()) co_return;
      for (int i = 0; i < 3; ++i)
        if (!(co_await c->read()).ok()) co_return;
      // Returning drops the connection: the service dials again.
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    asterConn conn(fastOptions());
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return hub.requests.size() > steps.size(); }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));

    CO_ASSERT(hub.requests.size() > steps.size());
    EXPECT_FALSE(net::hasHeader(hub.requests[0].headers, "X-Service-Cid"));
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& next = hub.requests[i + 1];
      // Request i+1 follows the session that sent steps[i]. good-1 is kept through three rejected
      // ids, a 128-character id replaces it, 129 characters is rejected, and an empty reason
      // removes the header.
      EXPECT_EQ(next.header("X-Service-Cid"), steps[i].presentNext);
      EXPECT_FALSE(net::hasHeader(next.headers, "X-Injected"));
    }
    auto ignored = logs.withPrefix("zentory: control.ack connection id ignored");
    CO_ASSERT(ignored.size() == 4u);
    const std::string head =
        "zentory: control.ack connection id ignored (not printable text of at most 128 characters): ";
    EXPECT_EQ(ignored[0], head + quote(clipText(huge, 128)));
    // The huge id is clipped to 128 characters before quoting, which keeps the line short.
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
TEST(ConnLiveness, SilenceEndsTheLinkAndPongsKeepIt) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto stopAll = Context::background(ex);
    int pingsSeen = 0;
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int n) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      if (n == 1) {
        co_await stopAll.wait();  // neither reads (so no pongs) nor writes
        co_return;
      }
      c->setPingHandler([&](std::string_view) { ++pingsSeen; });
      co_await hold(c);  // reading answers every ping
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    auto opts = fastOptions();
    // Three ping periods come to 300 ms of silence on session 1 before the read fails.
    opts.pingInterval = 100ms;
    asterConn conn(opts);
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return hub.sessions == 2; }));
    EXPECT_EQ(logs.withPrefix("zentory: read:"),
              std::vector<std::string>{"zentory: read: i/o timeout — reconnecting in 20ms"});
    // The second hub answers: six ping periods later the link is still the same one.
    EXPECT_TRUE(co_await eventually(root, [&] { return pingsSeen >= 6; }));
    EXPECT_EQ(hub.sessions, 2);
    EXPECT_EQ(logs.withPrefix("zentory: read:").size(), 1u);
    ctx.cancel();
    stopAll.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
  });
}

// hub_ping_seconds is the period when no test value is given; 0 turns pings off.
TEST(ConnLiveness, PingPeriodFromTheConfiguration) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    int pingsSeen = 0;
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      c->setPingHandler([&](std::string_view) { ++pingsSeen; });
      co_await hold(c);
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    // fastOptions does not set pingInterval, so this 1 s setting decides the period; the 5 s bound
    // leaves room for several periods.
    cfg.HubPingSeconds = 1;
    asterConn conn(fastOptions());
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return pingsSeen >= 1; }, 5s));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
  });
}

// While the hub is away market data is conflated by (topic, type), the rest waits whole; the
// first connection sends what waited in publication order, a conflated envelope in the place
// its key first took.
TEST(ConnOutbound, OutageConflatesMarketDataAndKeepsTheRestInOrder) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    std::vector<std::string> got;  // "id payload"
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      for (;;) {
        auto m = co_await c->read();
        if (!m.ok()) break;
        auto env = decodeEnvelope(std::string_view(m.value()).substr(20, m.value().size() - 21));
        if (env.ok()) got.push_back(env->ID + " " + env->Payload.text);
      }
    });
    hub.refuse = [](int n) { return n <= 2 ? 503 : 0; };  // away at first
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    asterConn conn(fastOptions());
    auto env = [](std::string id, std::string type, std::string topic, std::string payload) {
      auto e = newEnvelope("svc", type, topic, std::move(payload));
      e.ID = std::move(id);
      return e;
    };
    // linkUp is false before any connection, true once linked, and false again after cancellation.
    EXPECT_FALSE(conn.send.linkUp());
    EXPECT_TRUE(co_await conn.send.publish(env("o1", "order", "order.aster.r1.open", "1"), root));
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(conn.send.offerMarket(env("t", "ticker", "market.aster.BTC-USDT", std::to_string(i))));
    // Same topic as the tickers but a different type, so the snapshots form their own key; it
    // keeps its first place and carries the second payload.
    EXPECT_TRUE(conn.send.offerMarket(env("s", "snapshot", "market.aster.BTC-USDT", "1")));
    EXPECT_TRUE(co_await conn.send.publish(env("p1", "position", "position.aster.r1.BTC-USDT", "1"), root));
    EXPECT_TRUE(conn.send.offerMarket(env("s", "snapshot", "market.aster.BTC-USDT", "2")));
    EXPECT_TRUE(co_await conn.send.publish(env("o2", "order", "order.aster.r1.filled", "2"), root));
    // Five entries: o1, the ticker key, the snapshot key, p1 and o2.
    EXPECT_EQ(conn.send.size(), 5u);

    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return got.size() >= 5; }));
    EXPECT_TRUE(conn.send.linkUp());
    EXPECT_EQ(got, (std::vector<std::string>{"o1 1", "t 3", "s 2", "p1 1", "o2 2"}));

    // Once linked, market data goes out as it comes.
    for (int i = 4; i <= 5; ++i)
      EXPECT_TRUE(conn.send.offerMarket(env("t", "ticker", "market.aster.BTC-USDT", std::to_string(i))));
    EXPECT_TRUE(co_await eventually(root, [&] { return got.size() >= 7; }));
    EXPECT_EQ(got[5], "t 4");
    EXPECT_EQ(got[6], "t 5");
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
    EXPECT_FALSE(conn.send.linkUp());
  });
}

// The writer sends what is queued as consecutive frames in as few socket writes as the 64 KiB
// budget allows, in order; a lone envelope goes at once, without waiting for company.
TEST(ConnOutbound, ReadyEnvelopesShareSocketWrites) {
  struct Case {
    std::string name;
    size_t count;
    size_t payloadBytes;
    uint64_t writes;  // socket writes of the batch
  };
  // The budget is 65536 bytes. Three 20000-byte payloads plus envelope text fit and the fourth
  // starts a second write; 40000 bytes is more than half, so no two share a write.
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
      FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
        (void)co_await handshake(c, "x");
        for (;;) {
          auto m = co_await c->read();
          if (!m.ok()) break;
          auto env = decodeEnvelope(std::string_view(m.value()).substr(20, m.value().size() - 21));
          if (env.ok()) got.push_back(env->ID);
        }
      });
      auto root = Context::background(ex);
      auto ctx = root.withCancel();
      auto cfg = testConfig(hub.url());
      asterConn conn(fastOptions());
      std::vector<std::string> want;
      for (size_t i = 0; i < tc.count; ++i) {
        auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "\"" + std::string(tc.payloadBytes, 'p') + "\"");
        env.ID = "q" + std::to_string(i);
        want.push_back(env.ID);
        EXPECT_TRUE(co_await conn.send.publish(std::move(env), root));
      }
      auto finished = std::make_shared<bool>(false);
      startLoop(conn, ctx, cfg, finished);
      EXPECT_TRUE(co_await eventually(root, [&] { return got.size() >= tc.count; }));
      EXPECT_EQ(got, want);
      // The opening request and three subscription frames, then the queued envelopes.
      auto c = conn.linkCounters();
      EXPECT_EQ(c.messagesWritten, 3 + tc.count);
      // For four payloads of 20000 bytes: 7 messages and 4 + 2 = 6 socket writes. The base of 4
      // shows that each subscription frame gets a write of its own.
      EXPECT_EQ(c.socketWrites, 4 + tc.writes);

      // Published alone while the link is idle: written at once, in a write of its own.
      auto env = newEnvelope("svc", "position", "position.aster.r1.BTC", "{}");
      env.ID = "alone";
      EXPECT_TRUE(co_await conn.send.publish(std::move(env), root));
      EXPECT_TRUE(co_await eventually(root, [&] { return got.size() >= tc.count + 1; }));
      EXPECT_EQ(got.back(), "alone");
      c = conn.linkCounters();
      EXPECT_EQ(c.messagesWritten, 4 + tc.count);
      // The lone envelope adds exactly one message and one socket write.
      EXPECT_EQ(c.socketWrites, 5 + tc.writes);
      ctx.cancel();
      EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
    });
  }
}

// A hub's error report is logged cut to 512 bytes with a marker.
TEST(ConnLink, ControlErrorIsLoggedClipped) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    // 10 bytes of prefix, 3000 of x and 2 of closing characters make 3012 bytes.
    const std::string payload = R"({"error":")" + std::string(3000, 'x') + R"("})";
    FakeHub hub(ex, [&](std::shared_ptr<WsConn> c, HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await handshake(c, "x");
      (void)co_await c->write(envFrame("control.error", "control", payload));
      co_await hold(c);
    });
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto cfg = testConfig(hub.url());
    asterConn conn(fastOptions());
    auto finished = std::make_shared<bool>(false);
    startLoop(conn, ctx, cfg, finished);
    EXPECT_TRUE(co_await eventually(root, [&] { return logs.count("zentory: control.error: ") == 1; }));
    ctx.cancel();
    EXPECT_TRUE(co_await eventually(root, [&] { return *finished; }));
    auto lines = logs.withPrefix("zentory: control.error: ");
    CO_ASSERT(lines.size() == 1u);
    // The kept 512 bytes are the 10-byte prefix and 502 x; the marker reports the other 3012 - 512
    // = 2500 bytes.
    EXPECT_EQ(lines[0], "zentory: control.error: " + std::string(R"({"error":")") + std::string(502, 'x') +
                            "\u2026[+2500 bytes]");
  });
}

TEST(ConnWarning, PlainTextKeyToARemoteHub) {
  struct Case {
    std::string url, key;
    bool warns;
  };
  // A warning comes only with a key, a plain ws scheme in any letter case, and a host that is not
  // loopback. 127.x addresses, localhost and [::1] are exempt, and an unparseable URL gives none.
  const std::vector<Case> cases = {
      {"ws://hub.example.com:8080/ws", "k", true},
      {"WS://10.1.2.3/ws", "k", true},
      {"ws://[2001:db8::1]:8080/ws", "k", true},
      {"ws://hub.example.com/ws", "", false},  // no key, nothing to leak
      {"wss://hub.example.com/ws", "k", false},
      {"ws://127.0.0.1:8080/ws", "k", false},
      {"ws://127.8.9.10/ws", "k", false},
      {"ws://localhost:8080/ws", "k", false},
      {"ws://[::1]:8080/ws", "k", false},
      {"not a url", "k", false},
  };
  for (const auto& c : cases) {
    std::string w = plainTextKeyWarning(c.url, c.key);
    EXPECT_EQ(!w.empty(), c.warns) << c.url << ": " << w;
  }
  // The warning names the host and the scheme but not the key itself.
  EXPECT_EQ(plainTextKeyWarning("ws://hub.example.com:8080/ws", "supersecretkey"),
            "zentory: WARNING — the hub API key is sent in clear text to hub.example.com (plain ws://); use wss:// "
            "for a hub that is not on this machine");
}

}  // namespace
}  // namespace aster
