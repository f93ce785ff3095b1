#pragma once
// Telling the service manager how the service is: READY=1 once start-up has finished,
// WATCHDOG=1 from the event loop while it turns, STOPPING=1 when a stop begins. systemd's
// notification protocol is one datagram on the AF_UNIX socket NOTIFY_SOCKET names (a leading
// "@" for the abstract namespace): a few lines written here rather than a dependency on
// libsystemd for them. Without NOTIFY_SOCKET (not started by systemd) nothing is sent.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace aster::sdnotify {

// Sends state ("READY=1", lines separated by "\n") to the socket at socketPath. Errors read
// "notify <path>: <reason>".
Status send(std::string_view socketPath, std::string_view state);

// Sends state to NOTIFY_SOCKET; success, and nothing sent, when it is unset or empty.
Status notify(std::string_view state);

// The watchdog interval systemd expects WATCHDOG=1 within: WATCHDOG_USEC, when it is set and
// WATCHDOG_PID is unset or names this process; zero (no watchdog) otherwise.
Clock::duration watchdogInterval();

// Sends WATCHDOG=1 at once and then every half interval until ctx ends. It runs on the event
// loop: a loop that stalls stops the pings, and systemd restarts the service.
asio::awaitable<void> runWatchdog(Context ctx, Clock::duration interval);

}  // namespace aster::sdnotify
