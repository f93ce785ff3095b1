// The order manager wired to the real hub link on loopback, with the scripted exchange: a
// placement's relaying envelope (it carries the client order id) is on the hub connection before
// the order request leaves, so a process killed in between still leaves the hub what claims the
// order.
#include "hub/conn_fixture.hpp"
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

TEST(RelayingWritten, RelayingIsOnTheHubConnectionBeforeThePlaceRequest) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    std::vector<Envelope> atHub;
    testing::ScriptedHub hub(ex, [&](std::shared_ptr<net::WsConn> c, net::HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await conntest::handshake(c, "x");
      co_await conntest::readPublished(c, [&](const Envelope& env) { atHub.push_back(env); });
    });
    EnvelopeQueue changes(kChangesQueueCapacity);
    asterConn conn(h.out, changes, conntest::fastOptions());
    conntest::Loop loop(ex);
    auto cfg = conntest::testConfig(hub.wsURL());
    loop.start(conn, cfg);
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

}  // namespace
}  // namespace aster
