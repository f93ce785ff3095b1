// The user-data stream against a loopback exchange endpoint: listen keys, dial path, log
// lines, hand-over into the queues, reconnection with back-off, keepalive and health reports.
#include <gtest/gtest.h>

#include "user_stream_support.hpp"

namespace aster {
namespace {

using namespace userdata_testing;

constexpr const char* kAccount = "acct-1";
constexpr const char* kOddKey = "Zq7TsecretListenKey with spaces";

// One account's stream wired to a loopback endpoint, scripted keys, real queues and a record of
// its health reports.
struct StreamHarness {
  StreamHarness(Executor ex, int64_t baseMs, int64_t maxMs, UserStreamOptions opts = {},
                size_t orderCap = kOrderTradeQueueCapacity, net::HttpServerOptions serverOpts = {})
      : endpoint(ex, serverOpts),
        keys(std::make_shared<ScriptedKeys>()),
        orders(std::make_shared<OrderTradeQueue>(orderCap)),
        accounts(std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity)),
        root(Context::background(ex)) {
    cfg.Name = "aster-test";
    cfg.Venue = "aster";
    cfg.AsterWSURL = endpoint.url();
    cfg.ReconnectBaseMs = baseMs;
    cfg.ReconnectMaxMs = maxMs;
    if (!opts.jitter) opts.jitter = [] { return 1.0; };
    conn = newUserDataConn(cfg, kAccount, keys, orders, accounts, [this](bool up) { health.push_back(up); },
                           std::move(opts));
    runCtx = root.withCancel();
  }

  void start() {
    asio::co_spawn(
        root.executor(),
        [c = conn, ctx = runCtx, this]() -> asio::awaitable<void> {
          co_await c->run(ctx);
          runEnded = true;
        },
        asio::detached);
  }

  // Cancels and waits (bounded) for run to return.
  asio::awaitable<bool> stop() {
    runCtx.cancel();
    co_return co_await waitUntil(root, [this] { return runEnded; }, 2s);
  }

  // The health reports since the last call, in order ("up" or "down").
  std::vector<std::string> drainHealth() {
    std::vector<std::string> out;
    for (size_t i = healthSeen; i < health.size(); ++i) out.push_back(health[i] ? "up" : "down");
    healthSeen = health.size();
    return out;
  }
  bool up() const { return !health.empty() && health.back(); }

  Config cfg;
  UserDataEndpoint endpoint;
  std::shared_ptr<ScriptedKeys> keys;
  std::shared_ptr<OrderTradeQueue> orders;
  std::shared_ptr<AccountUpdateQueue> accounts;
  std::vector<bool> health;
  size_t healthSeen = 0;
  std::shared_ptr<UserStream> conn;
  Context root;
  Context runCtx;
  bool runEnded = false;
};

class UserStreamTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy;
  LogCapture logs;
  std::vector<std::string> linesContaining(std::string_view s) const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines)
      if (l.find(s) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Dials "/ws/<key>", logs at most the key's first eight characters, reports up, and on
// cancellation ends without a "reconnecting" line or a down report.
TEST_F(UserStreamTest, DialsWithKeyAndLogsOnlyItsHead) {
  struct Case {
    std::string key;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{{"abcdefghijkl", "abcdefgh..."},
                                         {"abcde", "abcde..."},
                                         {"12345678", "12345678..."}}) {
    SCOPED_TRACE(c.key);
    logs.lines.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      StreamHarness h(ex, 10, 40);
      h.keys->keys.push_back(c.key);
      h.start();
      EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.up(); }));
      CO_ASSERT_TRUE(h.endpoint.paths.size() == 1u);
      EXPECT_EQ(h.endpoint.paths[0], "/ws/" + c.key);
      EXPECT_EQ(logs.lines, std::vector<std::string>{"aster_userdata: account=acct-1 connected listen_key=" + c.logged});
      EXPECT_EQ(h.drainHealth(), std::vector<std::string>{"up"});

      EXPECT_TRUE(co_await h.stop());
      // The closer dropped the connection: the endpoint sees it end.
      EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.closed == 1; }));
      EXPECT_EQ(logs.lines.size(), 1u);
      EXPECT_TRUE(h.drainHealth().empty());
      EXPECT_EQ(h.keys->created, 1);
    });
  }
}

TEST_F(UserStreamTest, EventsReachTheirQueuesInOrderAndBadOnesAreSkipped) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    StreamHarness h(ex, 10, 40);
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    for (const std::string& m : {orderEventFor("a"), std::string("not json"), kAccountEvent,
                                 std::string(R"({"e":"MARGIN_CALL","E":1})"),
                                 std::string(R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":{"i":"12"}})"),
                                 orderEventFor("b"), std::string(R"({"e":"ACCOUNT_UPDATE","E":2})")}) {
      EXPECT_TRUE(co_await h.endpoint.send(0, m));
    }
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.orders->size() == 2 && h.accounts->size() == 2; }));
    EXPECT_EQ(popCid(*h.orders), "a");
    EXPECT_EQ(popCid(*h.orders), "b");
    EXPECT_EQ(h.accounts->tryPop()->A.Positions.size(), 2u);
    EXPECT_EQ(h.accounts->tryPop()->EventTime, 2);
    // One connection throughout; the only lines are the connect line and the parse failure.
    EXPECT_EQ(h.keys->created, 1);
    CO_ASSERT_TRUE(logs.lines.size() == 2u);
    EXPECT_EQ(logs.lines[1].rfind("aster_userdata: account=acct-1 ORDER_TRADE_UPDATE parse: ", 0), 0u) << logs.lines[1];
    EXPECT_TRUE(co_await h.stop());
  });
}

// A full order queue stops the reader (nothing further is read, not even an account event
// behind it); taking one event lets it go on; cancellation ends the wait promptly.
TEST_F(UserStreamTest, FullQueueHoldsBackReadingUntilTakenOrCancelled) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    StreamHarness h(ex, 10, 40, {}, /*orderCap=*/1);
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    EXPECT_TRUE(co_await h.endpoint.send(0, orderEventFor("1")));
    EXPECT_TRUE(co_await h.endpoint.send(0, orderEventFor("2")));
    EXPECT_TRUE(co_await h.endpoint.send(0, kAccountEvent));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.orders->size() == 1; }));
    co_await sleepFor(h.root, 30ms);  // the reader must stay parked behind event 2
    EXPECT_TRUE(h.accounts->empty());

    EXPECT_EQ(popCid(*h.orders), "1");
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.accounts->size() == 1; }));
    EXPECT_EQ(popCid(*h.orders), "2");

    EXPECT_TRUE(co_await h.endpoint.send(0, orderEventFor("3")));
    EXPECT_TRUE(co_await h.endpoint.send(0, orderEventFor("4")));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.orders->size() == 1; }));
    EXPECT_TRUE(co_await h.stop());
    EXPECT_EQ(h.orders->size(), 1u);
    EXPECT_EQ(popCid(*h.orders), "3");
    EXPECT_TRUE(linesContaining("reconnecting").empty());
  });
}

// "listenKeyExpired" drops the connection; after the back-off a new key is fetched and dialled.
TEST_F(UserStreamTest, ExpiredKeyReconnectsWithNewKeyAfterBackoff) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    StreamHarness h(ex, 60, 1000);
    h.keys->keys = {std::string("firstKeyAAAA"), std::string("secondKeyBBB")};
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    EXPECT_TRUE(co_await h.endpoint.send(0, orderEventFor("before")));
    EXPECT_TRUE(co_await h.endpoint.send(0, R"({"e":"listenKeyExpired","E":1576653824250})"));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));

    EXPECT_EQ(h.endpoint.paths, (std::vector<std::string>{"/ws/firstKeyAAAA", "/ws/secondKeyBBB"}));
    EXPECT_EQ(popCid(*h.orders), "before");
    CO_ASSERT_TRUE(h.keys->createdAt.size() == 2u);
    EXPECT_GE(h.keys->createdAt[1] - h.endpoint.acceptedAt[0], 60ms);  // jitter factor 1.0
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"aster_userdata: account=acct-1 connected listen_key=firstKey...",
                                                    "aster_userdata: account=acct-1 listenKeyExpired \u2014 reconnecting in 60ms",
                                                    "aster_userdata: account=acct-1 connected listen_key=secondKe..."}));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.closed == 1; }));
    EXPECT_EQ(h.drainHealth(), (std::vector<std::string>{"up", "down", "up"}));

    // Events flow on the new connection.
    EXPECT_TRUE(co_await h.endpoint.send(1, orderEventFor("after")));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.orders->size() == 1; }));
    EXPECT_EQ(popCid(*h.orders), "after");
    EXPECT_TRUE(co_await h.stop());
  });
}

// Each kind of failed attempt is logged with its text and the back-off, reports the stream
// down, and is followed by a new attempt with a new key.
TEST_F(UserStreamTest, FailedAttemptsAreLoggedReportedDownAndRetried) {
  struct Case {
    const char* name;
    std::function<void(StreamHarness&)> arrange;
    std::function<asio::awaitable<void>(StreamHarness&)> provoke;  // once the first connection is up
    std::string errorPrefix;
    std::vector<std::string> health;  // the reports, in order
  };
  const std::vector<Case> cases = {
      {"listen key refused",
       [](StreamHarness& h) {
         h.keys->keys.push_back(Error("aster: POST /fapi/v3/listenKey: status 500: down"));
       },
       nullptr, "create listen key: aster: POST /fapi/v3/listenKey: status 500: down", {"down", "up"}},
      {"upgrade refused", [](StreamHarness& h) { h.endpoint.refuse = 1; }, nullptr,
       "dial: websocket: bad handshake (HTTP 409)", {"down", "up"}},
      // The error quotes the URL; the key in it shows its head only.
      {"a key no URL can hold", [](StreamHarness& h) { h.keys->keys.push_back(std::string(kOddKey)); }, nullptr,
       "dial: parse ws://", {"down", "up"}},
      {"connection dropped by the exchange", nullptr,
       [](StreamHarness& h) -> asio::awaitable<void> {
         h.endpoint.conns[0]->close();
         co_return;
       },
       "read: ", {"up", "down", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.lines.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      StreamHarness h(ex, 10, 40);
      if (c.arrange) c.arrange(h);
      h.start();
      if (c.provoke) {
        EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
        co_await c.provoke(h);
        EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));
      } else {
        EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
      }
      EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.up() && h.health.size() >= c.health.size(); }));
      auto failed = linesContaining("reconnecting in");
      CO_ASSERT_TRUE(failed.size() == 1u);
      EXPECT_EQ(failed[0].rfind("aster_userdata: account=acct-1 " + c.errorPrefix, 0), 0u) << failed[0];
      EXPECT_NE(failed[0].find(" \u2014 reconnecting in 10ms"), std::string::npos) << failed[0];
      EXPECT_EQ(h.keys->created, 2);
      EXPECT_EQ(h.drainHealth(), c.health);
      for (const auto& l : logs.lines) EXPECT_EQ(l.find(kOddKey), std::string::npos) << l;
      EXPECT_TRUE(co_await h.stop());
    });
  }
}

// Quick failures double the logged back-off up to the maximum; an attempt that lasted more
// than 10 s (by the injected clock) resets it after its own line.
TEST_F(UserStreamTest, BackoffDoublesToMaximumAndResetsAfterLongAttempt) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto fakeOffset = std::make_shared<Clock::duration>(Clock::duration::zero());
    UserStreamOptions opts;
    opts.now = [fakeOffset] { return Clock::now() + *fakeOffset; };
    StreamHarness h(ex, 10, 40, opts);
    for (int i = 0; i < 8; ++i) h.keys->keys.push_back(Error("down"));
    // The sixth attempt "lasts an hour".
    h.keys->onCreate = [fakeOffset](int n) {
      if (n == 5) *fakeOffset += std::chrono::hours(1);
    };
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    std::vector<std::string> want;
    for (int ms : {10, 20, 40, 40, 40, 40, 20, 40})
      want.push_back("aster_userdata: account=acct-1 create listen key: down \u2014 reconnecting in " + std::to_string(ms) + "ms");
    EXPECT_EQ(linesContaining("reconnecting"), want);
    EXPECT_TRUE(co_await h.stop());
  });
}

// Cancelling during the back-off wait ends run at once, without another attempt.
TEST_F(UserStreamTest, CancellationDuringBackoffEndsRunPromptly) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    StreamHarness h(ex, 60000, 60000);
    h.keys->keys.push_back(Error("down"));
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return !linesContaining("reconnecting").empty(); }));
    auto t0 = Clock::now();
    EXPECT_TRUE(co_await h.stop());
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(h.keys->created, 1);
  });
}

// Keepalives start one period after connecting, carry the connection's key, and a failed
// one is only logged; they stop with their connection, and the next connection's carry its key.
TEST_F(UserStreamTest, KeepAliveTicksLogFailuresAndFollowTheConnection) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    UserStreamOptions opts;
    opts.keepAlivePeriod = 40ms;
    StreamHarness h(ex, 10, 40, opts);
    h.keys->keys = {std::string("keepKeyOne01"), std::string("keepKeyTwo02")};
    h.keys->keepAliveResults.push_back(Error("aster: PUT /fapi/v3/listenKey: status 500: down"));
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.keys->keepAlives.size() >= 3; }));
    CO_ASSERT_TRUE(h.keys->createdAt.size() == 1u);
    EXPECT_GE(h.keys->keepAlives[0].at - h.keys->createdAt[0], 40ms);
    for (const auto& k : h.keys->keepAlives) EXPECT_EQ(k.key, "keepKeyOne01");
    EXPECT_EQ(linesContaining("keepalive"),
              std::vector<std::string>{"aster_userdata: account=acct-1 keepalive: aster: PUT /fapi/v3/listenKey: status 500: down"});
    EXPECT_TRUE(linesContaining("reconnecting").empty());
    EXPECT_EQ(h.endpoint.conns.size(), 1u);

    // The exchange expires the key: the old loop stops, the new connection refreshes its own key.
    EXPECT_TRUE(co_await h.endpoint.send(0, R"({"e":"listenKeyExpired","E":1})"));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));
    const size_t before = h.keys->keepAlives.size();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.keys->keepAlives.size() >= before + 3; }));
    for (size_t i = before; i < h.keys->keepAlives.size(); ++i) EXPECT_EQ(h.keys->keepAlives[i].key, "keepKeyTwo02");
    EXPECT_TRUE(co_await h.stop());
  });
}

// The hook runs after every reconnection, never after the first connection: the stream had a gap.
TEST_F(UserStreamTest, ReconnectHookAfterEveryReconnectButTheFirst) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    int calls = 0;
    UserStreamOptions opts;
    opts.onReconnect = [&] { ++calls; };
    StreamHarness h(ex, 10, 40, opts);
    h.start();
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    co_await sleepFor(h.root, 20ms);
    EXPECT_EQ(calls, 0);
    for (int n = 1; n <= 2; ++n) {
      EXPECT_TRUE(co_await h.endpoint.send(h.endpoint.conns.size() - 1, R"({"e":"listenKeyExpired","E":1})"));
      EXPECT_TRUE(co_await waitUntil(h.root, [&] { return calls == n; }));
    }
    EXPECT_EQ(h.endpoint.conns.size(), 3u);
    EXPECT_TRUE(co_await h.stop());
    EXPECT_EQ(calls, 2);
  });
}

// The answer that the key no longer exists, or three failed keepalives in a row, end the
// connection so that a new key is made; a failure in between is tried again sooner; a refusal
// because the account must wait is no failure.
TEST_F(UserStreamTest, KeepAliveRulesEndTheConnectionWhenTheKeyIsLost) {
  auto gone = [] {
    Error e("aster: PUT /fapi/v3/listenKey: 400 This listenKey does not exist. (code -1125)", ErrorKind::exchange, 400);
    e.code = -1125;
    return e;
  };
  auto down = [] { return Error("aster: PUT /fapi/v3/listenKey: status 500: down", ErrorKind::http, 500); };
  auto wait = [] { return Error("aster: PUT /fapi/v3/listenKey: rate limited until 10:00:00 (429)", ErrorKind::rateLimited, 429); };
  struct Case {
    std::string name;
    std::vector<Status> results;  // of the keepalives, in order; success afterwards
    std::string ending;           // the reconnect line's error, "" when the connection stays
  };
  const std::vector<Case> cases = {
      {"key gone", {gone()}, "keepalive: listen key no longer exists: " + gone().text},
      {"three failures in a row", {down(), down(), down()}, "keepalive failed 3 times in a row: " + down().text},
      {"a success in between", {down(), down(), Status{}, down(), down()}, ""},
      {"rate limited", {wait(), wait(), wait(), wait()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    runIo([&](Executor ex) -> asio::awaitable<void> {
      UserStreamOptions opts;
      opts.keepAlivePeriod = 40ms;
      opts.keepAliveRetry = 5ms;
      opts.rateLimitedRetry = 5ms;
      StreamHarness h(ex, 10, 40, opts);
      h.keys->keys = {std::string("keepKeyOne01"), std::string("keepKeyTwo02")};
      for (const auto& r : c.results) h.keys->keepAliveResults.push_back(r);
      h.start();
      if (!c.ending.empty()) {
        CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));
        EXPECT_EQ(linesContaining("reconnecting"),
                  std::vector<std::string>{"aster_userdata: account=acct-1 " + c.ending + " — reconnecting in 10ms"});
        CO_ASSERT_TRUE(h.keys->keepAlives.size() >= c.results.size());
        // The failures came sooner than the period, one after the other.
        for (size_t i = 1; i < c.results.size(); ++i)
          EXPECT_LT(h.keys->keepAlives[i].at - h.keys->keepAlives[i - 1].at, 40ms);
      } else {
        CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.keys->keepAlives.size() >= c.results.size() + 1; }));
        EXPECT_TRUE(linesContaining("reconnecting").empty());
        EXPECT_EQ(h.endpoint.conns.size(), 1u);
        for (const auto& k : h.keys->keepAlives) EXPECT_EQ(k.key, "keepKeyOne01");
      }
      size_t failures = 0, logged = 0;
      for (const auto& r : c.results) failures += !r.ok();
      for (const auto& l : linesContaining("aster_userdata: account=acct-1 keepalive: ")) logged += l.find("reconnecting") == std::string::npos;
      EXPECT_EQ(logged, failures);
      EXPECT_TRUE(co_await h.stop());
    });
  }
}

TEST(UserStreamOptionsTest, KeepAlivePeriodComesFromTheConfiguration) {
  Config cfg;
  EXPECT_EQ(newUserDataConn(cfg, "a", std::shared_ptr<ListenKeyAPI>(), nullptr, nullptr, nullptr)->keepAlivePeriod(),
            std::chrono::minutes(30));
  cfg.ListenKeyKeepaliveSeconds = 90;
  EXPECT_EQ(newUserDataConn(cfg, "a", std::shared_ptr<ListenKeyAPI>(), nullptr, nullptr, nullptr)->keepAlivePeriod(),
            std::chrono::seconds(90));
  UserStreamOptions opts;
  opts.keepAlivePeriod = 40ms;
  EXPECT_EQ(newUserDataConn(cfg, "a", std::shared_ptr<ListenKeyAPI>(), nullptr, nullptr, nullptr, opts)->keepAlivePeriod(),
            40ms);
}

// Pings from the exchange move the read deadline; silence ends the connection with a read
// time-out and a reconnection.
TEST_F(UserStreamTest, PingsKeepQuietStreamAliveSilenceEndsIt) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    UserStreamOptions opts;
    opts.readTimeout = 400ms;
    StreamHarness h(ex, 10, 40, opts);
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    const auto pingUntil = Clock::now() + 1200ms;  // three read time-outs' worth of pings
    while (Clock::now() < pingUntil) {
      EXPECT_TRUE((co_await h.endpoint.conns[0]->ping("hb", Clock::now() + 1s)).ok());
      co_await sleepFor(h.root, 50ms);
    }
    EXPECT_TRUE(linesContaining("reconnecting").empty());
    EXPECT_EQ(h.endpoint.conns.size(), 1u);
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));
    auto failed = linesContaining("reconnecting in");
    CO_ASSERT_TRUE(failed.size() == 1u);
    EXPECT_EQ(failed[0].rfind("aster_userdata: account=acct-1 read: ", 0), 0u) << failed[0];
    EXPECT_TRUE(co_await h.stop());
  });
}

// A message over the read limit ends the connection (with a new key next time); smaller
// ones pass.
TEST_F(UserStreamTest, OversizedMessageEndsTheConnection) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    UserStreamOptions opts;
    opts.readLimit = 2048;
    StreamHarness h(ex, 10, 40, opts);
    h.start();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 1; }));
    std::string padded = orderEventFor("small");
    padded.insert(padded.size() - 1, R"(,"pad":")" + std::string(1500, 'x') + "\"");
    EXPECT_TRUE(co_await h.endpoint.send(0, padded));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.orders->size() == 1; }));
    std::string big = orderEventFor("big");
    big.insert(big.size() - 1, R"(,"pad":")" + std::string(4096, 'x') + "\"");
    EXPECT_TRUE(co_await h.endpoint.send(0, big));
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return h.endpoint.conns.size() == 2; }));
    EXPECT_EQ(h.orders->size(), 1u);
    auto failed = linesContaining("reconnecting in");
    CO_ASSERT_TRUE(failed.size() == 1u);
    EXPECT_EQ(failed[0].rfind("aster_userdata: account=acct-1 read: ", 0), 0u) << failed[0];
    EXPECT_EQ(h.endpoint.paths.size(), 2u);
    EXPECT_NE(h.endpoint.paths[0], h.endpoint.paths[1]);
    EXPECT_TRUE(co_await h.stop());
  });
}

}  // namespace
}  // namespace aster
