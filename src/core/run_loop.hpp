#pragma once
// The service's event loop: the one io_context thread runs handlers until the service has
// finished. Optionally it polls for a while after its last handler instead of sleeping in the
// kernel, so that work arriving meanwhile (a command on the hub socket) is taken without the
// wake-up of a sleeping thread; that keeps one core busy for as long as work keeps coming.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

#include "core/context.hpp"

namespace aster {

// Runs io's handlers until finished() is true after one, or io runs out of work. busyPoll: how
// long after the last handler ran to keep polling before blocking; zero or less blocks at once.
// Returns the handlers run.
std::size_t runLoop(asio::io_context& io, const std::function<bool()>& finished, Clock::duration busyPoll);

}  // namespace aster
