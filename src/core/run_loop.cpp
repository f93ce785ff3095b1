#include "core/run_loop.hpp"

namespace aster {

std::size_t runLoop(asio::io_context& io, const std::function<bool()>& finished, Clock::duration busyPoll) {
  std::size_t ran = 0;
  if (busyPoll <= Clock::duration::zero()) {
    while (!finished() && io.run_one() > 0) ++ran;
    return ran;
  }
  Clock::time_point lastWork = Clock::now();
  while (!finished()) {
    // A handler ready now, or a look at the sockets and timers without waiting.
    if (io.poll_one() > 0) {
      ++ran;
      lastWork = Clock::now();
      continue;
    }
    if (io.stopped()) break;  // out of work
    if (Clock::now() - lastWork < busyPoll) continue;
    // Idle for long enough: sleep until the next handler.
    if (io.run_one() == 0) break;
    ++ran;
    lastWork = Clock::now();
  }
  return ran;
}

}  // namespace aster
