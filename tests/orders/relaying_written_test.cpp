// The order manager wired to the real hub link on loopback, with the scripted exchange: a
// placement's relaying envelope (it carries the client order id) is on the hub connection before
// the order request leaves, so a process killed in between still leaves the hub what claims the
// order.
#include <tuple>

#include "support/hub_link_fixture.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

std::string cloidOf(const Envelope& env) {
  auto p = payloadOf(env);
  auto it = p.Meta.find("cloid");
  std::string s;
  if (it == p.Meta.end() || !json::decodeRaw(it->second, s).ok()) return "<absent>";
  return s;
}

// The manager's harness with its outbound queue written by the real hub link to a scripted hub
// that records what it receives.
struct Linked {
  explicit Linked(Executor ex)
      : h(ex),
        hub(ex,
            [this](std::shared_ptr<net::WsConn> c, net::HttpServerRequest, int) -> asio::awaitable<void> {
              (void)co_await conntest::handshake(c, "x");
              co_await conntest::readPublished(c, [this](const Envelope& env) { atHub.push_back(env); });
            }),
        conn(h.out, changes, conntest::fastOptions()),
        loop(ex),
        cfg(conntest::testConfig(hub.wsURL())) {
    loop.start(conn, cfg);
  }
  std::tuple<FakeHarness&, std::vector<Envelope>&, HubLink&, conntest::Loop&> parts() {
    return {h, atHub, conn, loop};
  }

  FakeHarness h;
  std::vector<Envelope> atHub;
  testing::ScriptedHub hub;
  EnvelopeQueue changes{kChangesQueueCapacity};
  HubLink conn;
  conntest::Loop loop;
  Config cfg;
};

TEST(RelayingWritten, RelayingIsOnTheHubConnectionBeforeThePlaceRequest) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Linked l(ex);
    auto [h, atHub, conn, loop] = l.parts();
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.out.linkUp() && conn.linkCounters().messagesWritten == 3; }));

    // Frames written to the hub connection when the exchange is called: the subscriptions and
    // the relaying.
    std::optional<uint64_t> writtenAtPlace;
    h.fake->hold = [&]() -> asio::awaitable<void> {
      writtenAtPlace = conn.linkCounters().messagesWritten;
      co_return;
    };
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 99));
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return atHub.size() >= 2; }));
    EXPECT_TRUE(co_await loop.stop());

    EXPECT_EQ(writtenAtPlace, 4u);
    CO_ASSERT_TRUE(h.fake->calls.size() == 1u);
    EXPECT_EQ(atHub[0].Topic, "order.aster.r1.relaying");
    EXPECT_EQ(cloidOf(atHub[0]), h.fake->calls[0].place.clientOrderID);
    EXPECT_EQ(atHub[1].Topic, "order.aster.r1.open");
  });
}

// A reprice's relaying carries the client order id its replacement goes out under, and is on the
// hub connection before the cancel leg (and so the replacement) leaves.
TEST(RelayingWritten, ReplaceRelayingCarriesTheReplacementsCloidBeforeTheCancelLeg) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Linked l(ex);
    auto [h, atHub, conn, loop] = l.parts();
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return h.out.linkUp() && conn.linkCounters().messagesWritten == 3; }));
    co_await h.handle("order.aster.r1", Harness::placePayload("h1", 1, 99));
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return atHub.size() >= 2; }));

    // Frames written to the hub connection at each exchange call of the reprice: the
    // subscriptions, the placement's relaying and "open", and the reprice's relaying.
    std::vector<std::pair<std::string, uint64_t>> writtenAt;
    h.fake->hold = [&]() -> asio::awaitable<void> {
      writtenAt.emplace_back(h.fake->calls.back().op, conn.linkCounters().messagesWritten);
      co_return;
    };
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":100}})");
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return atHub.size() >= 4; }));
    EXPECT_TRUE(co_await loop.stop());

    EXPECT_EQ(writtenAt, (std::vector<std::pair<std::string, uint64_t>>{{"cancel", 6}, {"place", 6}}));
    CO_ASSERT_TRUE(h.fake->calls.size() == 3u);
    EXPECT_EQ(atHub[2].Topic, "order.aster.r1.relaying");
    EXPECT_EQ(metaOf(atHub[2]), fmt::format(R"({{"action":"reprice","cloid":"{}","venue_oid":1001}})",
                                            h.fake->calls[2].place.clientOrderID));
    EXPECT_NE(h.fake->calls[2].place.clientOrderID, h.fake->calls[0].place.clientOrderID);
    EXPECT_EQ(atHub[3].Topic, "order.aster.r1.open");
  });
}

}  // namespace
}  // namespace aster
