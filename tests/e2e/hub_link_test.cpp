// The real service binary against the local hub and the simulated exchange on loopback: how it
// connects, subscribes, publishes and reconnects.
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

std::string header(const localhub::ConnectionInfo& c, std::string_view name) { return net::headerValue(c.headers, name); }

bool isVenueStatus(const Envelope& e) { return e.Topic == "changes.service.aster.venue_status"; }

}  // namespace

TEST(HubLink, ConnectsWithHeadersSubscribesAndPublishesVenueStatus) {
  StackOptions so;
  so.hub.apiKey = "hub-secret";
  Stack stack(so);
  TempConfig cfg(stack.config());
  auto svc = startService(cfg, {{"ZENTORY_API_KEY", "hub-secret"}});
  // The log line follows the writes; wait until the hub has read all three subscriptions.
  ASSERT_TRUE(stack.serviceReady(*svc)) << svc->stderrText();

  auto conns = stack.call([&] { return stack.hub().connections(); });
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].name, "aster-e2e");
  EXPECT_EQ(header(conns[0], "Authorization"), "Bearer hub-secret");
  EXPECT_EQ(header(conns[0], "X-Protocol-Version"), "1.1");
  EXPECT_EQ(header(conns[0], "X-Service-Cid"), "");  // nothing to present on the first dial
  EXPECT_EQ(conns[0].subscriptions, (std::vector<std::string>{"order.aster.>", "changes.aster.>", "expiry.aster.>"}));

  // The venue status published during start-up reaches the hub with its exact form.
  auto st = stack.waitForEnvelope(isVenueStatus);
  ASSERT_TRUE(st) << svc->stderrText();
  EXPECT_EQ(st->Type, "changes");
  EXPECT_EQ(st->Version, "1.1");
  EXPECT_EQ(st->Source, "aster-e2e");
  EXPECT_EQ(st->ID.size(), 20u);
  EXPECT_FALSE(st->Durable);
  EXPECT_NE(st->Payload.text.find(R"({"data":{"status":"reconnecting","since":)"), std::string::npos)
      << st->Payload.text;

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

TEST(HubLink, EnvelopesWaitWhileTheHubIsDownAndTheCidIsPresentedAgain) {
  Stack stack;
  stack.call([&] { stack.hub().refuseNextDial(503); });
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  // The first dial is refused: the reconnect line with the base back-off, no REJECTED line.
  ASSERT_TRUE(svc->waitFor("zentory: dial: ", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("— reconnecting in 50ms", 5s)) << svc->stderrText();
  EXPECT_EQ(svc->stderrText().find("REJECTED"), std::string::npos);
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  // What was published while the hub was unreachable went out on the first connection.
  ASSERT_TRUE(stack.waitForEnvelope(isVenueStatus)) << svc->stderrText();

  auto first = stack.call([&] { return stack.hub().connections(); });
  ASSERT_EQ(first.size(), 1u);
  std::string cid = first[0].cid;
  ASSERT_FALSE(cid.empty());

  // Dropped by the hub: the service reconnects and presents the connection id it was given.
  stack.call([&] { return stack.hub().dropConnections(""); });
  ASSERT_TRUE(svc->waitFor("zentory: read: ", 20s)) << svc->stderrText();
  bool back = stack.co<bool>([&]() -> asio::awaitable<bool> {
    co_return co_await stack.hub().waitUntil(
        [&] {
          auto c = stack.hub().connections();
          return c.size() == 1 && c[0].id != first[0].id && c[0].subscriptions.size() == 3;
        },
        20s);
  });
  ASSERT_TRUE(back) << svc->stderrText();
  auto second = stack.call([&] { return stack.hub().connections(); });
  EXPECT_EQ(header(second[0], "X-Service-Cid"), cid);

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

TEST(HubLink, DuplicateServiceIsRejectedAndRetried) {
  Stack stack;
  stack.call([&] { stack.hub().refuseNextDial(409); });
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("zentory: REJECTED (409): dial refused for service \"aster-e2e\" — check for a duplicate "
                           "process or a misconfigured name; will keep retrying",
                           20s))
      << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  svc->signal(SIGINT);
  EXPECT_EQ(svc->wait(10s), 0);
}

TEST(HubLink, RoutesAreSeededForThisVenueAndAccountOnly) {
  StackOptions so;
  so.hub.routes = {
      R"({"route_id":"r1","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.04,"topics":{"order":"order.aster.r1"}})",
      R"({"route_id":"r2","symbol":"BTC-USDT","venue":"other","topics":{"order":"order.other.r2"}})",
      R"({"route_id":"r3","account_id":"account-1","symbol":"BTC-USDT","venue":"aster"})",
  };
  Stack stack(so);
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("positions: seeded route r1 → account \n", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  EXPECT_EQ(svc->stderrText().find("seeded route r2"), std::string::npos);
  EXPECT_EQ(svc->stderrText().find("seeded route r3"), std::string::npos);
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

TEST(HubLink, UnreachableRouteListOnlyLogs) {
  StackOptions so;
  Stack stack(so);
  stack.call([&] { stack.hub().httpFailStatus(500); });
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("aster: initial route seed: ", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

TEST(HubLink, VenueStatusTurnsConnectedWithBothStreamsUp) {
  Stack stack;
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  auto connected = stack.waitForEnvelope([](const Envelope& e) {
    return isVenueStatus(e) && e.Payload.text.find(R"("status":"connected")") != std::string::npos;
  }, 20s);
  ASSERT_TRUE(connected) << svc->stderrText();
  EXPECT_NE(svc->stderrText().find("aster_userdata: "), std::string::npos);

  // The user-data stream lost: back to reconnecting, then connected again.
  size_t from = stack.call([&] { return stack.hub().publishedCount(); });
  stack.call([&] { stack.exchange().dropUserStreams(); });
  auto down = stack.waitForEnvelope([](const Envelope& e) {
    return isVenueStatus(e) && e.Payload.text.find(R"("status":"reconnecting")") != std::string::npos;
  }, 20s, from);
  ASSERT_TRUE(down) << svc->stderrText();
  auto up = stack.waitForEnvelope([](const Envelope& e) {
    return isVenueStatus(e) && e.Payload.text.find(R"("status":"connected")") != std::string::npos;
  }, 20s, from);
  ASSERT_TRUE(up) << svc->stderrText();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

// A connection id the service cannot present again (huge, or with CR/LF) is ignored with a log
// line: the service neither dies nor sends it in the next opening request.
TEST(HubLink, UnusableConnectionIdIsIgnored) {
  Stack stack;
  const std::string huge(100 * 1024, 'h');
  stack.call([&] { stack.hub().ackReason(huge); });
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("zentory: control.ack connection id ignored (not printable text of at most 128 "
                           "characters): \"hhhh",
                           20s))
      << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=\n", 20s)) << svc->stderrText();

  auto reconnected = [&](uint64_t after) {
    return stack.co<bool>([&]() -> asio::awaitable<bool> {
      co_return co_await stack.hub().waitUntil(
          [&] {
            auto c = stack.hub().connections();
            return c.size() == 1 && c[0].id != after && c[0].subscriptions.size() == 3;
          },
          20s);
    });
  };
  auto first = stack.call([&] { return stack.hub().connections(); });
  ASSERT_EQ(first.size(), 1u);
  stack.call([&] { stack.hub().ackReason(std::string("evil\r\nX-Injected: 1")); });
  stack.call([&] { return stack.hub().dropConnections(""); });
  ASSERT_TRUE(reconnected(first[0].id)) << svc->stderrText();
  auto second = stack.call([&] { return stack.hub().connections(); });
  EXPECT_EQ(header(second[0], "X-Service-Cid"), "");  // the huge one was not kept
  ASSERT_TRUE(svc->waitFor(R"(characters): "evil\r\nX-Injected: 1")", 20s)) << svc->stderrText();

  stack.call([&] { stack.hub().ackReason(std::nullopt); });
  stack.call([&] { return stack.hub().dropConnections(""); });
  ASSERT_TRUE(reconnected(second[0].id)) << svc->stderrText();
  auto third = stack.call([&] { return stack.hub().connections(); });
  EXPECT_EQ(header(third[0], "X-Service-Cid"), "");
  EXPECT_EQ(header(third[0], "X-Injected"), "");
  EXPECT_FALSE(third[0].cid.empty());

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

// A hub that stops answering without closing the link (no frames, no pongs) is noticed after
// three hub_ping_seconds and reconnected to, as after a read failure.
TEST(HubLink, SilentHubIsNoticedAndReconnected) {
  Stack stack;
  stack.call([&] { stack.hub().silentAfterAck(true); });
  TempConfig cfg(stack.config("hub_ping_seconds: 1\n"));
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("zentory: read: i/o timeout — reconnecting in 50ms", 20s)) << svc->stderrText();
  stack.call([&] { stack.hub().silentAfterAck(false); });
  bool back = stack.co<bool>([&]() -> asio::awaitable<bool> {
    co_return co_await stack.hub().waitUntil(
        [&] {
          for (const auto& c : stack.hub().connections())
            if (!c.silent && c.subscriptions.size() == 3) return true;
          return false;
        },
        20s);
  });
  ASSERT_TRUE(back) << svc->stderrText();
  // The live link is pinged, and the hub's pongs keep it.
  bool pinged = stack.co<bool>([&]() -> asio::awaitable<bool> {
    co_return co_await stack.hub().waitUntil(
        [&] {
          for (const auto& c : stack.hub().connections())
            if (!c.silent && c.pings >= 1) return true;
          return false;
        },
        20s);
  });
  EXPECT_TRUE(pinged);
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}

// When the route list cannot be fetched at start, the routes manager keeps trying, and the open
// orders of the routes it then learns are reconciled as at start.
TEST(HubLink, RoutesLearntLateAreReconciled) {
  StackOptions so;
  so.hub.routes = {
      R"({"route_id":"r1","symbol":"BTC-USDT","venue":"aster","topics":{"order":"order.aster.r1"}})"};
  Stack stack(so);
  // An order the hub holds open from an earlier run of the service.
  for (const auto& [suffix, status] : std::vector<std::pair<std::string, std::string>>{
           {"", "new"}, {".relaying", "relaying"}, {".open", "open"}}) {
    std::string meta = status == "new" ? "" : R"(,"meta":{"cloid":"k1cloidnotknown00000"})";
    Envelope env = newEnvelope("aster-e2e", "order", "order.aster.r1" + suffix,
                               R"({"order_id":"k1","symbol":"BTC-USDT","side":"buy","qty":0.01,"price":49000,"status":")" +
                                   status + "\"" + meta + "}");
    env.Durable = true;
    ASSERT_TRUE(stack.call([&] { return stack.hub().publish(env); }).ok());
  }
  stack.call([&] { stack.hub().httpFailStatus(500); });
  TempConfig cfg(stack.config());
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("aster: initial route seed: ", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("positions: seed failed: ", 20s)) << svc->stderrText();
  stack.call([&] { stack.hub().httpFailStatus(0); });
  ASSERT_TRUE(svc->waitFor("positions: seeded route r1 → account \n", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("aster: reconcile order.aster.r1: 1 Zentory-open order(s) against 0 venue-open order(s)", 20s))
      << svc->stderrText();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
}
