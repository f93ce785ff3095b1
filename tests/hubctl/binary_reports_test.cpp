// The aster-hubctl reports against an in-process local hub and a fake service /healthz: open
// orders, positions and status.
#include "binary_support.hpp"

using namespace aster;
using namespace aster::hubctl_testing;
using namespace std::chrono_literals;

namespace {

// The service's /healthz on loopback, from a thread of its own, with the answer the test sets.
class HealthServer {
 public:
  HealthServer() {
    // Any path other than /healthz gets 404. The lock guards status_ and body_, which the test
    // thread changes through answer while the server's thread reads them.
    server_.setHandler([this](const net::HttpServerRequest& req) -> asio::awaitable<net::HttpServerResponse> {
      net::HttpServerResponse r;
      if (req.path != "/healthz") {
        r.status = 404;
        co_return r;
      }
      std::lock_guard lock(mu_);
      r.status = status_;
      r.body = body_;
      r.headers.emplace_back("Content-Type", "application/json");
      co_return r;
    });
    // listen(0) lets the system choose a free port; it runs on the io thread, and its result is
    // stored in port_ before the constructor returns.
    port_ = io_.call([this] { return server_.listen(0).value(); });
  }
  ~HealthServer() {
    // The server is stopped on its own thread before the join, so the join does not wait on a
    // server that is still running.
    io_.call([this] { server_.stop(); });
    io_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  aster::testing::IoThread io_;
  net::HttpServer server_{io_.executor()};
  uint16_t port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// A durable new-order command from a strategy for the given topic and ID, with the same symbol,
// side, quantity and price in every order.
Envelope command(const std::string& topic, const std::string& id) {
  Envelope e = newEnvelope("strategy", "order", topic,
                           R"({"order_id":")" + id + R"(","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"new"})");
  e.Durable = true;
  return e;
}

}  // namespace

// The hub's open orders of a route, each shown by the last envelope of its history; closed
// orders and other routes' orders are not listed.
TEST(HubctlBinary, OrdersListsTheRoutesOpenOrdersWithTheirLatestState) {
  HubThread h;
  // h1 is relayed and then opened, h2 stays new, h3 is filled and so closed, and h4 is under
  // another route.
  const std::vector<Envelope> envs = {
      command("order.aster.demo", "h1"),
      serviceUpdate("order.aster.demo.relaying",
                    R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"relaying","meta":{"action":"place"}})"),
      command("order.aster.demo", "h2"),
      command("order.aster.demo", "h3"),
      serviceUpdate("order.aster.demo.filled",
                    R"({"order_id":"h3","symbol":"BTC-USDT","side":"buy","qty":1,"filled_qty":1,"price":100,"status":"filled"})"),
      serviceUpdate("order.aster.demo.open",
                    R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"open","meta":{"cloid":"c1"}})"),
      command("order.aster.other", "h4"),
  };
  for (const auto& e : envs) ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());

  auto r = run(withHub(h, {"orders"}));
  EXPECT_EQ(r.code, 0) << r.err;
  // Expected in this order: h1 shown by its open update (envs[5]), then h2 by its command
  // (envs[2]); h3 is missing because it filled, and h4 because it is under order.aster.other.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"2 open orders under order.aster.demo:",
                                                     hubctl::formatEnvelopeLine(envs[5], {}),
                                                     hubctl::formatEnvelopeLine(envs[2], {})}));

  // With -json each line is the encoded envelope itself, here h4's only history entry.
  auto raw = run(withHub(h, {"orders", "-route", "other", "-json"}));
  EXPECT_EQ(raw.code, 0) << raw.err;
  auto history = h.call([&] { return h.hub().orderHistory("h4"); });
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(raw.out, encodeEnvelope(history[0]) + "\n");

  auto none = run(withHub(h, {"orders", "-topic", "order.aster.quiet"}));
  EXPECT_EQ(none.code, 0) << none.err;
  // A topic with no orders still exits 0, with an explanatory line.
  EXPECT_EQ(none.out, "no open orders under order.aster.quiet\n");
}

TEST(HubctlBinary, OrdersReportsAHubThatRefuses) {
  localhub::LocalHubOptions opts;
  opts.apiKey = "secret";
  HubThread h(opts);
  // A wrong key gets HTTP 401 from the hub; the tool exits 1, writes nothing to stdout and names
  // the request in its error.
  auto r = run(withHub(h, {"-api-key", "wrong", "orders"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("aster-hubctl: asking the hub for the open orders: orders/open order.aster.demo: status 401"),
            std::string::npos)
      << r.err;
  auto ok = run(withHub(h, {"-api-key", "secret", "orders"}));
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// The latest envelope of each position and account topic of the venue, positions first.
TEST(HubctlBinary, PositionsPrintsTheLatestOfEachTopic) {
  HubThread h;
  Child child(withHub(h, {"-name", "p", "positions", "-window", "3s"}));
  // Publishing waits until client p holds two subscriptions, the position and account patterns, so
  // the child misses no envelope.
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "p", 2); }));
  auto position = [](const std::string& symbol, double size) {
    return newEnvelope("aster", "position", "position.aster.r1." + symbol,
                       R"({"symbol":")" + symbol + R"(","side":"long","size":)" + formatJSONNumber(size) + "}");
  };
  auto account = [](double balance) {
    return newEnvelope("aster", "account", "account.aster.acc-1",
                       R"({"account_id":"acc-1","venue":"aster","balance":)" + formatJSONNumber(balance) + "}");
  };
  // Only the latest per topic on venue aster counts: BTC at size 1.5 replaces size 1 and balance
  // 101 replaces 100. The other venue's position and the ticker are ignored.
  const std::vector<Envelope> envs = {
      account(100),
      position("ETH-USDT", 2),
      position("BTC-USDT", 1),
      newEnvelope("aster", "position", "position.other.r1.BTC-USDT", R"({"symbol":"BTC-USDT","side":"long","size":9})"),
      newEnvelope("aster", "ticker", "market.aster.BTC-USDT", R"({"symbol":"BTC-USDT","price":1,"best_bid":1,"best_ask":1})"),
      position("BTC-USDT", 1.5),
      account(101),
  };
  for (const auto& e : envs) ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // Positions are printed before the account line, with the BTC line ahead of the ETH line.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{hubctl::formatEnvelopeLine(envs[5], {}),
                                                     hubctl::formatEnvelopeLine(envs[1], {}),
                                                     hubctl::formatEnvelopeLine(envs[6], {})}));
  EXPECT_NE(r.err.find("listening on [position.aster.> account.aster.>] for 3s"), std::string::npos) << r.err;

  // With nothing published inside the window, the report exits 1 and prints a hint on stderr.
  auto quiet = run(withHub(h, {"positions", "-window", "200ms"}));
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(quiet.err.find("no position or account envelopes within 200ms (is the service running?)"),
            std::string::npos)
      << quiet.err;
}

// The venue status from the hub and the service's /healthz, readably; a health that is not
// HTTP 200 or a status that never comes makes the exit status 1.
TEST(HubctlBinary, StatusPrintsTheVenueStatusAndTheServiceHealth) {
  HubThread h;
  HealthServer health;
  const std::string up =
      R"({"status":"up","hub":{"up":true,"since":"2026-12-16T10:00:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
      R"("user_streams":{"acc-1":{"up":true,"since":"2026-12-16T10:00:02Z"}},"venue_status":{"status":"connected","since":"2026-12-16T10:00:02Z"}})";
  const std::string down =
      R"({"status":"down","hub":{"up":false,"since":"2026-12-16T10:09:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
      R"("user_streams":{"acc-1":{"up":true,"since":"2026-12-16T10:00:02Z"}},"venue_status":{"status":"connected","since":"2026-12-16T10:00:02Z"}})";
  struct Case {
    const char* name;
    int httpStatus;
    std::string body;
    int code;
    std::vector<std::string> out;
  };
  const std::string url = "http://" + health.addr() + "/healthz";
  // The venue status's nanosecond since is printed as a local time with milliseconds; the child
  // gets TZ=UTC, so the text is fixed.
  const std::string venue = "venue aster: connected since 2024-01-02 03:04:05.678 (from \"aster\")";
  const std::vector<Case> cases = {
      {"up", 200, up, 0,
       {venue, "service health " + url + ": up (HTTP 200)", "  hub: up since 2026-12-16T10:00:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"acc-1\": up since 2026-12-16T10:00:02Z",
        "  venue status: connected since 2026-12-16T10:00:02Z"}},
      {"hub link down", 503, down, 1,
       {venue, "service health " + url + ": down (HTTP 503)", "  hub: down since 2026-12-16T10:09:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"acc-1\": up since 2026-12-16T10:00:02Z",
        "  venue status: connected since 2026-12-16T10:00:02Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health.answer(c.httpStatus, c.body);
    // Each case uses its own client name, so the subscription wait below only counts this child's
    // subscriptions.
    const std::string name = std::string("s-") + c.name[0];
    Child child(withHub(h, {"-name", name, "status", "-health", health.addr()}), {{"TZ", "UTC"}});
    ASSERT_TRUE(h.waitUntil([&](localhub::LocalHub& hub) { return subscribed(hub, name, 1); }));
    // A route change on the venue's changes topics is not the venue status.
    for (const auto& e : {newEnvelope("aster", "changes", "changes.service.aster.other", R"({"data":{"x":1}})"),
                          newEnvelope("aster", "changes", "changes.service.aster.venue_status",
                                      R"({"data":{"status":"connected","since":1704164645678000000}})")})
      ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());
    auto r = child.finish();
    // A 503 health makes the exit code 1 even though the venue status arrived, and the health body
    // is still printed in the same shape.
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(lines(r.out), c.out);
  }
}

TEST(HubctlBinary, StatusWithoutAServiceFails) {
  HubThread h;
  // Nothing publishes a venue status and nothing listens where the health is asked for.
  auto r = Child(withHub(h, {"status", "-timeout", "300ms", "-health", "127.0.0.1:1"}), {{"TZ", "UTC"}}).finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("aster-hubctl: no venue status on changes.service.aster.venue_status within 300ms (is the "
                       "service running?)"),
            std::string::npos)
      << r.err;
  // Only the prefix is checked, because the text after it is the connection error from the system.
  EXPECT_NE(r.err.find("aster-hubctl: service health http://127.0.0.1:1/healthz: "), std::string::npos) << r.err;
}
