#include "core/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace aster {

void onTaskEnd(std::exception_ptr ep) {
  if (!ep) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error("aster: task failed: {}", what);
  std::exit(1);
}

void spawnTask(const Context& ctx, asio::awaitable<void> task) {
  asio::co_spawn(ctx.executor(), std::move(task), [](std::exception_ptr ep) { onTaskEnd(ep); });
}

}  // namespace aster
