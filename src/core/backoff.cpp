#include "core/backoff.hpp"

#include <algorithm>

namespace aster {

Backoff::Backoff(int64_t baseMs, int64_t maxMs, Rand rand, Now now)
    : base_(baseMs), max_(maxMs), cur_(baseMs), rand_(std::move(rand)), now_(std::move(now)) {
  if (!rand_) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    rand_ = [gen] { return std::uniform_real_distribution<double>(0.9, 1.1)(*gen); };
  }
  if (!now_) now_ = [] { return Clock::now(); };
}

int64_t Backoff::jitteredMs() {
  double w = static_cast<double>(cur_) * rand_();
  return w <= 0 ? 0 : static_cast<int64_t>(w);
}

void Backoff::floorAt(int64_t ms) {
  base_ = std::max(base_, ms);
  max_ = std::max(max_, base_);
  cur_ = std::clamp(cur_, base_, max_);
}

asio::awaitable<void> reconnectLoop(const Context& ctx, Backoff& backoff, ReconnectHooks hooks) {
  backoff.floorAt(kMinReconnectMs);
  for (;;) {
    if (ctx.done()) co_return;
    auto start = backoff.now();
    Status st = co_await hooks.attempt();
    if (!st.ok() && !ctx.done() && hooks.onError) hooks.onError(st.error(), backoff.currentMs());
    if (ctx.done()) co_return;
    backoff.afterAttempt(backoff.now() - start);
    const int64_t waitMs = std::max(backoff.jitteredMs(), kMinReconnectMs);
    if (!co_await sleepFor(ctx, std::chrono::milliseconds(waitMs))) co_return;
    backoff.advance();
  }
}

}  // namespace aster
