// A command the hub link decoded to route it comes with its payload: the manager takes that one
// and does not read the text again.
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

TEST(CarriedPayload, TheManagerTakesThePayloadTheLinkDecoded) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeHarness h(ex);
    // Text that would be refused as "payload does not decode" if it were read.
    Envelope env = commandEnvelope("order.aster.r1", "{not json");
    auto decoded = json::decodeAs<OrderPayload>(Harness::placePayload("h1", 1, 99));
    CO_ASSERT_TRUE(decoded.ok());
    env.Order = std::move(decoded.value());
    co_await h.om->handle(h.root, std::move(env));
    auto out = co_await h.take(2);

    CO_ASSERT_TRUE(h.fake->calls.size() == 1u);
    EXPECT_EQ(h.fake->calls[0].place.symbol, "BTCUSDT");
    EXPECT_EQ(h.fake->calls[0].place.side, "BUY");
    CO_ASSERT_TRUE(out.size() == 2u);
    EXPECT_EQ(out[0].Topic, "order.aster.r1.relaying");
    EXPECT_EQ(out[1].Topic, "order.aster.r1.open");
    EXPECT_EQ(payloadOf(out[1]).OrderID, "h1");
  });
}

}  // namespace
}  // namespace aster
