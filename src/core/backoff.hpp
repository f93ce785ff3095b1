#pragma once
// The one reconnect scheme of every long-lived connection: a back-off starting at the base,
// a wait of the back-off times a random factor in [0.9, 1.1) truncated to whole milliseconds,
// doubling after each wait up to the maximum, and a reset to the base when the last attempt
// lasted more than 10 s. The reconnect loops wait at least kMinReconnectMs, whatever is
// configured: a base of 0 would otherwise retry without pause.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "core/context.hpp"

namespace aster {

inline constexpr int64_t kMinReconnectMs = 10;

class Backoff {
 public:
  using Rand = std::function<double()>;  // uniform in [0.9, 1.1)
  using Now = std::function<Clock::time_point()>;

  Backoff(int64_t baseMs, int64_t maxMs, Rand rand = {}, Now now = {});

  int64_t currentMs() const { return cur_; }
  // The wait for the current back-off, jitter applied.
  int64_t jitteredMs();
  void afterAttempt(Clock::duration lasted) {
    if (lasted > std::chrono::seconds(10)) cur_ = base_;
  }
  void advance() { cur_ = cur_ > max_ / 2 ? max_ : cur_ * 2; }
  // Raises the base, the maximum and the current back-off to at least ms.
  void floorAt(int64_t ms);
  Clock::time_point now() const { return now_(); }

 private:
  int64_t base_, max_, cur_;
  Rand rand_;
  Now now_;
};

struct ReconnectHooks {
  // One connection's whole life: an error, or success when it ended because ctx ended.
  std::function<asio::awaitable<Status>()> attempt;
  // Called when an attempt failed and ctx has not ended, with the back-off before any reset.
  std::function<void(const Error&, int64_t backoffMs)> onError;
};

// Runs attempts until ctx ends, waiting between them as the scheme says, with the back-off
// floored at kMinReconnectMs.
asio::awaitable<void> reconnectLoop(const Context& ctx, Backoff& backoff, ReconnectHooks hooks);

}  // namespace aster
