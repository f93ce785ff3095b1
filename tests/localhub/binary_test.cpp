// Runs the aster-hub program and talks to it over loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>

#include "helpers.hpp"
#include "support/process.hpp"

using namespace aster;
using namespace aster::localhub;
using namespace aster::localhub::testing;

namespace {

// Each call uses a fresh client; an empty key sends no Authorization header, which is how the 401
// check works. A transport failure throws with the path, while any HTTP status is returned for the
// caller to check.
asio::awaitable<net::HttpResponse> call(Executor ex, const std::string& base, const std::string& method,
                                        const std::string& path, const std::string& body, const std::string& key) {
  net::HttpClient client(ex);
  net::HttpRequest req{method, base + path, {}, body, std::nullopt};
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  auto r = co_await client.request(testCtx(ex), std::move(req));
  if (!r.ok()) throw std::runtime_error(path + ": " + r.error().text);
  co_return std::move(r.value());
}

}  // namespace

TEST(AsterHubBinary, ServesRoutesAdminAndWebSocketUntilSignalled) {
  // The hub loads this one-route file at start, and GET /routes must return the route verbatim
  // inside an array.
  const std::string routesFile = ::testing::TempDir() + "/aster_hub_routes.json";
  const std::string route = R"({"route_id":"r1","venue":"aster","symbol":"BTC-USDT","topics":{"order":"order.aster.r1"}})";
  std::ofstream(routesFile) << "[" << route << "]\n";

  // Port 0 lets the system choose the port; the environment variable supplies the bearer key k1
  // that every authorized call sends.
  aster::testing::Process hub(std::string(ASTER_BINARY_DIR) + "/bin/aster-hub",
                              {{"-addr", "127.0.0.1:0", "-routes", routesFile, "-v"}, {{"ZENTORY_API_KEY", "k1"}}, ""});
  // The port can only be learned from the log line, so the test waits for it before parsing
  // stderr.
  ASSERT_TRUE(hub.waitFor("localhub: listening on", std::chrono::seconds(20))) << hub.stderrText();
  std::smatch m;
  std::string err = hub.stderrText();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << err;
  const std::string base = "http://127.0.0.1:" + m[1].str();

  runHub([&](Executor ex) -> asio::awaitable<void> {
    EXPECT_EQ((co_await call(ex, base, "GET", "/routes", "", "")).status, 401);
    auto routes = co_await call(ex, base, "GET", "/routes", "", "k1");
    EXPECT_EQ(routes.status, 200);
    EXPECT_EQ(routes.body, "[" + route + "]");

    auto ws = co_await net::WsConn::dial(testCtx(ex), "ws://127.0.0.1:" + m[1].str() + "/ws",
                                         net::WsDialOptions{serviceHeaders("aster", "k1"), std::chrono::seconds(10)});
    LH_REQUIRE(ws.ok());
    // The control.ack frame comes first and is read before any subscription frame is sent.
    auto ack = co_await readEnvelope(*ws.value());
    EXPECT_EQ(ack.Type, "control.ack");
    LH_REQUIRE((co_await ws.value()->write(encodeSubFrame("changes.aster.>"))).ok());
    LH_REQUIRE((co_await ws.value()->write(encodeSubFrame("order.aster.>"))).ok());
    // The subscriptions are in once the hub lists them.
    for (int i = 0; i < 200; ++i) {
      auto c = co_await call(ex, base, "GET", "/admin/connections", "", "k1");
      if (c.body.find("order.aster.>") != std::string::npos) break;
      LH_REQUIRE(i < 199);
    }

    // A tool publishes a command; the service side receives it and the hub counts it open.
    auto pub = co_await call(ex, base, "POST", "/admin/publish",
                             R"({"type":"order","topic":"order.aster.r1","payload":{"order_id":"h1","status":"new"}})", "k1");
    EXPECT_EQ(pub.status, 200);
    auto cmd = co_await readEnvelope(*ws.value());
    EXPECT_EQ(cmd.Topic, "order.aster.r1");
    EXPECT_EQ(cmd.Version, "1.1");
    EXPECT_EQ(cmd.ID.size(), 20u);
    // The publish response names the 20-character id the hub assigned, which is matched against
    // the command the subscriber received.
    EXPECT_NE(pub.body.find(cmd.ID), std::string::npos);
    EXPECT_EQ((co_await call(ex, base, "POST", "/orders/open", R"({"topic":"order.aster.r1"})", "k1")).body, R"(["h1"])");

    // Route changes through the admin API reach the subscriber as changes envelopes.
    const std::string r2 = R"({"route_id":"r2","venue":"aster","symbol":"ETH-USDT"})";
    EXPECT_EQ((co_await call(ex, base, "POST", "/admin/routes", r2, "k1")).status, 200);
    auto added = co_await readEnvelope(*ws.value());
    EXPECT_EQ(added.Topic, "changes.aster.route.r2");
    // An added route arrives wrapped in "data"; its removal at 434 adds "deleted":true before the
    // same data.
    EXPECT_EQ(added.Payload.text, R"({"data":)" + r2 + "}");
    EXPECT_EQ((co_await call(ex, base, "DELETE", "/admin/routes/r2", "", "k1")).status, 200);
    auto removed = co_await readEnvelope(*ws.value());
    EXPECT_EQ(removed.Payload.text, R"({"deleted":true,"data":)" + r2 + "}");
    // The second delete of r2 finds nothing and gets 404.
    EXPECT_EQ((co_await call(ex, base, "DELETE", "/admin/routes/r2", "", "k1")).status, 404);

    // Fault switches: the next dial is refused, then the HTTP queries fail.
    EXPECT_EQ((co_await call(ex, base, "POST", "/admin/faults", R"({"refuse_next_dial":409,"http_fail_status":502})", "k1")).status, 200);
    auto refused = co_await net::WsConn::dial(testCtx(ex), "ws://127.0.0.1:" + m[1].str() + "/ws",
                                              net::WsDialOptions{serviceHeaders("other", "k1"), std::chrono::seconds(10)});
    LH_REQUIRE(!refused.ok());
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ((co_await call(ex, base, "GET", "/routes", "", "k1")).status, 502);
    // Setting http_fail_status to 0 clears the failure, and drop closes the one "aster"
    // connection, which the failed read at 447 confirms.
    EXPECT_EQ((co_await call(ex, base, "POST", "/admin/faults", R"({"http_fail_status":0,"drop":"aster"})", "k1")).body,
              R"({"dropped":1})");
    EXPECT_EQ((co_await call(ex, base, "GET", "/routes", "", "k1")).status, 200);
    EXPECT_FALSE((co_await readText(*ws.value())).ok());
  });

  // These log lines are checked after the client work ends, against the stderr the process has
  // collected.
  EXPECT_TRUE(hub.waitFor("localhub: connected name=\"aster\"", std::chrono::seconds(5)));
  EXPECT_TRUE(hub.waitFor("topic=order.aster.r1 type=order", std::chrono::seconds(5)));
  // SIGTERM must give a clean exit code 0 and a "stopped" log line before the temporary routes
  // file is removed.
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(std::chrono::seconds(20)), 0);
  EXPECT_NE(hub.stderrText().find("localhub: stopped"), std::string::npos);
  std::remove(routesFile.c_str());
}
