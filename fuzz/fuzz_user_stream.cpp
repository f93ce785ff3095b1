// Frames of an account's user-data stream, as the stream reads them: each input line is one
// frame, dispatched by the stream to its order and account queues; order events then reach a
// real order manager that tracks a resting order (exchange id 1001, client id of its
// placement), and account updates become position payloads as the publisher builds them.
// Nothing a stream sends may crash, hang or break a tracker rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/user_stream.hpp"
#include "order_rig.hpp"
#include "positions/payloads.hpp"

using namespace aster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzing::textOf(data, size);
  fuzzing::OrderRig rig;
  rig.placeResting();
  auto orderCh = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
  auto accountCh = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
  auto conn = newUserDataConn(*fuzzing::rigConfig(), fuzzing::OrderRig::kAccount, std::shared_ptr<ListenKeyAPI>(),
                              orderCh, accountCh, [](bool) {});
  for (std::string_view frame : fuzzing::linesOf(in, 16)) {
    rig.step([&](OrderManager&, const Context& ctx) -> asio::awaitable<void> {
      (void)co_await conn->dispatch(ctx, std::string(frame));
    });
    while (auto ev = orderCh->tryPop()) rig.stream(std::move(*ev));
    while (auto ev = accountCh->tryPop())
      for (const auto& pos : ev->A.Positions)
        if (auto p = buildPositionPayloadFromAccountUpdate("BTC-USDT", pos)) (void)encodePositionPayload(*p);
  }
  return 0;
}
