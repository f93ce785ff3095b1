// The real binary under a service manager's eyes: READY=1 once start-up has finished, WATCHDOG=1
// at half the watchdog interval from then on, STOPPING=1 on SIGTERM, all on the datagram socket
// NOTIFY_SOCKET names; and the exposition it serves on /metrics, as promtool reads it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "net/http.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

// The service manager's end: a datagram socket in the abstract namespace.
struct NotifySocket {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string name = "@aster-e2e-notify-" + std::to_string(::getpid());
  NotifySocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + name.size()), 0)
        << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd); }
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Systemd, ReadyAfterStartUpThenWatchdogPingsThenStoppingOnSigterm) {
  Stack stack;
  NotifySocket sock;
  TempConfig cfg(stack.config());
  // A 400 ms watchdog: pings every 200 ms.
  auto svc = startService(cfg, {{"NOTIFY_SOCKET", sock.name}, {"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", std::nullopt}});
  auto first = sock.next(20s);
  ASSERT_EQ(first, "READY=1") << svc->stderrText();
  // Start-up had finished: every phase before the hub link ran, and the watchdog starts now.
  EXPECT_TRUE(svc->waitFor("systemd: watchdog: WATCHDOG=1 every 200ms", 5s)) << svc->stderrText();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.next(2s), "WATCHDOG=1") << i;

  svc->signal(SIGTERM);
  // Pings already on their way may come first; STOPPING=1 follows them.
  std::optional<std::string> got;
  for (int i = 0; i < 5; ++i) {
    got = sock.next(5s);
    if (got != "WATCHDOG=1") break;
  }
  EXPECT_EQ(got, "STOPPING=1");
  EXPECT_EQ(svc->wait(10s), 0) << svc->stderrText();
}

TEST(Systemd, WatchdogMeantForAnotherProcessIsNotPinged) {
  Stack stack;
  NotifySocket sock;
  TempConfig cfg(stack.config());
  auto svc = startService(cfg, {{"NOTIFY_SOCKET", sock.name}, {"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "1"}});
  ASSERT_EQ(sock.next(20s), "READY=1") << svc->stderrText();
  EXPECT_EQ(sock.next(1s), std::nullopt);
  svc->signal(SIGTERM);
  EXPECT_EQ(sock.next(5s), "STOPPING=1");
  EXPECT_EQ(svc->wait(10s), 0) << svc->stderrText();
}

TEST(Systemd, ServedExpositionPassesPromtool) {
  if (!havePromtool()) GTEST_SKIP() << "promtool not installed (Debian package prometheus; scripts/bootstrap installs it)";
  Stack stack;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  TempConfig cfg(stack.config("metrics_addr: " + addr + "\n"));
  auto svc = startService(cfg);
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  auto r = stack.httpGet("http://" + addr + "/metrics");
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  for (const char* family : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds", "aster_build_info"}) {
    EXPECT_NE(r->body.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
  }
  const std::string file = cfg.dir() + "/metrics.txt";
  std::ofstream(file) << r->body;
  const std::string out = cfg.dir() + "/promtool.txt";
  const int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "") << r->body;
}
