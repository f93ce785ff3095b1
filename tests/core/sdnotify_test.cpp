// Notifications to the service manager: what arrives on a datagram socket bound where
// NOTIFY_SOCKET points (a path, or a name in the abstract namespace), the watchdog interval
// read from the environment, and the watchdog's pings on the event loop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/sdnotify.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A datagram socket bound at a path, or at "@name" in the abstract namespace.
struct NotifySocket {
  int fd = -1;
  std::string where;
  explicit NotifySocket(std::string at) : where(std::move(at)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.data(), where.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + where.size();
    if (where[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ::unlink(where.c_str());
      ++len;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd);
    if (where[0] == '/') ::unlink(where.c_str());
  }
  // The next datagram within the wait, or nothing.
  std::optional<std::string> next(int waitMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

// Sets (or, with nullptr, unsets) an environment variable for the test's scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    v ? ::setenv(n, v, 1) : ::unsetenv(n);
  }
  ~EnvVar() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

std::string tempSocketPath() { return "/tmp/aster-notify-test-" + std::to_string(::getpid()) + ".sock"; }

}  // namespace

TEST(SdNotify, SendsOneDatagramToAPathOrAnAbstractName) {
  for (std::string at : {tempSocketPath(), "@aster-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(at);
    NotifySocket sock(at);
    EnvVar env("NOTIFY_SOCKET", at.c_str());
    ASSERT_TRUE(sdnotify::notify("READY=1").ok());
    ASSERT_TRUE(sdnotify::notify("STOPPING=1").ok());
    EXPECT_EQ(sock.next(), "READY=1");
    EXPECT_EQ(sock.next(), "STOPPING=1");
  }
}

TEST(SdNotify, WithoutNotifySocketNothingIsSentAndNothingFails) {
  EnvVar env("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(sdnotify::notify("READY=1").ok());
  EnvVar empty("NOTIFY_SOCKET", "");
  EXPECT_TRUE(sdnotify::notify("READY=1").ok());
}

TEST(SdNotify, FailuresNameTheSocket) {
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string missing = tempSocketPath() + ".missing";
  const Case cases[] = {
      {missing, "notify " + missing + ": No such file or directory"},
      {"relative.sock", "notify relative.sock: not a socket path"},
      {"@", "notify @: not a socket path"},
      {"/" + std::string(200, 'x'), "notify /" + std::string(200, 'x') + ": not a socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = sdnotify::send(c.path, "READY=1");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
  }
}

TEST(SdNotify, WatchdogIntervalFromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    const char* pid;
    Clock::duration want;
  };
  const Case cases[] = {
      {nullptr, nullptr, Clock::duration::zero()},
      {"30000000", nullptr, std::chrono::seconds(30)},
      {"30000000", self.c_str(), std::chrono::seconds(30)},
      {"30000000", "1", Clock::duration::zero()},  // meant for another process
      {"0", nullptr, Clock::duration::zero()},
      {"30s", nullptr, Clock::duration::zero()},
      {"", nullptr, Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    EnvVar usec("WATCHDOG_USEC", c.usec);
    EnvVar pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(sdnotify::watchdogInterval(), c.want);
  }
}

TEST(SdNotify, WatchdogPingsAtOnceThenEveryHalfIntervalUntilTheContextEnds) {
  const std::string at = tempSocketPath();
  NotifySocket sock(at);
  EnvVar env("NOTIFY_SOCKET", at.c_str());
  asio::io_context io;
  // Taken before the deadline is set, which counts from its own reading of the clock.
  const auto start = Clock::now();
  auto ctx = Context::background(io.get_executor()).withTimeout(250ms);
  aster::testing::runCo(io, sdnotify::runWatchdog(ctx, 200ms));
  EXPECT_GE(Clock::now() - start, 250ms);
  // At 0, 100 and 200 ms; none after the context ended.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.next(0), "WATCHDOG=1") << i;
  EXPECT_EQ(sock.next(0), std::nullopt);
}
