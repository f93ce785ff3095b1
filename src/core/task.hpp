#pragma once
// Long-lived tasks of the service. A task that ends with an exception has left its part of the
// service dead (an order manager, a stream): the process logs it ("aster: task failed: <what>")
// and exits with status 1, so that its supervisor starts it afresh, instead of running on with
// that part silently gone.
#include <boost/asio/awaitable.hpp>

#include <exception>

#include "core/context.hpp"

namespace aster {

// Starts task on ctx's executor; its end goes to onTaskEnd.
void spawnTask(const Context& ctx, asio::awaitable<void> task);

// The end of a task: nothing on a normal end; on an exception, the log line and exit(1).
void onTaskEnd(std::exception_ptr ep);

}  // namespace aster
