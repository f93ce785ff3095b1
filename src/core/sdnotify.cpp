#include "core/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"

namespace aster::sdnotify {

Status send(std::string_view socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // "@name" is "\0name" in the abstract namespace, whose address length counts the name alone.
  if (socketPath.size() < 2 || (socketPath[0] != '/' && socketPath[0] != '@') ||
      socketPath.size() > sizeof addr.sun_path - (socketPath[0] == '/' ? 1 : 0)) {
    return Error(fmt::format("notify {}: not a socket path", socketPath));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                                          (socketPath[0] == '/' ? 1 : 0));

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("notify {}: socket: {}", socketPath, std::strerror(errno)));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  int err = errno;
  ::close(fd);
  if (n < 0) return Error(fmt::format("notify {}: {}", socketPath, std::strerror(err)));
  if (static_cast<size_t>(n) != state.size()) return Error(fmt::format("notify {}: short write", socketPath));
  return {};
}

Status notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  return send(path, state);
}

Clock::duration watchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    char* end = nullptr;
    long long p = std::strtoll(pid, &end, 10);
    if (*end != '\0' || p != static_cast<long long>(::getpid())) return {};
  }
  char* end = nullptr;
  unsigned long long us = std::strtoull(usec, &end, 10);
  if (*end != '\0' || us == 0) return {};
  return std::chrono::microseconds(us);
}

asio::awaitable<void> runWatchdog(Context ctx, Clock::duration interval) {
  const Clock::duration every = interval / 2;
  log::info("systemd: watchdog: WATCHDOG=1 every {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(every).count());
  bool failing = false;
  do {
    // One line when the pings start failing and one when they work again, not one per ping.
    Status st = notify("WATCHDOG=1");
    if (!st.ok() && !failing) log::error("systemd: watchdog: {}", st.error().text);
    if (st.ok() && failing) log::line(log::Level::info, "systemd: watchdog: notifications sent again");
    failing = !st.ok();
  } while (co_await sleepFor(ctx, every));
}

}  // namespace aster::sdnotify
