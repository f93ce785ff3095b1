#pragma once
// System calls a process makes during one measured run. `perf stat -e raw_syscalls:sys_enter`
// attached to it counts every one (every thread); where perf is missing or cannot count (no
// tracepoint access), /proc/<pid>/io's syscr + syscw count the read and write calls only (the
// reads and writes of sockets through read/write/send/recv families, not epoll_wait,
// timerfd or futex), and the figure says which it is.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace aster::bench {

// syscr + syscw of /proc/<pid>/io; nullopt when unreadable.
inline std::optional<double> readWriteCalls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double v = 0, sum = 0;
  int seen = 0;
  while (in >> key >> v) {
    if (key == "syscr:" || key == "syscw:") {
      sum += v;
      ++seen;
    }
  }
  if (seen != 2) return std::nullopt;
  return sum;
}

class SyscallCount {
 public:
  enum class Source { perf, readWrite, none };

  // Starts counting the calls of pid; `perf` false goes straight to /proc/<pid>/io.
  SyscallCount(pid_t pid, const std::filesystem::path& dir, bool perf) : pid_(pid) {
    start_ = readWriteCalls(pid_);
    if (!perf || access("/usr/bin/perf", X_OK) != 0) return;
    out_ = dir / "perf-stat.csv";
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    perf_ = std::make_unique<testing::Process>(
        "/usr/bin/perf",
        testing::Process::Options{.args = {"stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", std::to_string(pid_),
                                           "-o", out_.string()},
                                  .stderrFile = (dir / "perf.log").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached before the load starts
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;
  ~SyscallCount() { (void)stop(); }

  // Ends the count: the calls made since the start, and how they were counted.
  std::pair<double, Source> stop() {
    if (done_) return result_;
    done_ = true;
    const auto end = readWriteCalls(pid_);
    if (perf_) {
      perf_->signal(SIGINT);
      for (int i = 0; i < 300 && perf_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      perf_->stop();
      if (auto n = perfCount()) return result_ = {*n, Source::perf};
    }
    if (start_ && end) return result_ = {*end - *start_, Source::readWrite};
    return result_ = {0, Source::none};
  }

  static const char* name(Source s) {
    switch (s) {
      case Source::perf: return "perf stat -e raw_syscalls:sys_enter (every system call)";
      case Source::readWrite: return "/proc/<pid>/io syscr+syscw (read and write calls only: perf could not count)";
      case Source::none: return "nothing (neither perf nor /proc/<pid>/io)";
    }
    return "?";
  }

 private:
  // "<count>,,raw_syscalls:sys_enter,..." from perf's CSV; nullopt for "<not counted>" or none.
  std::optional<double> perfCount() const {
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      const std::string first = line.substr(0, line.find(','));
      char* endp = nullptr;
      const double v = std::strtod(first.c_str(), &endp);
      if (endp == first.c_str()) return std::nullopt;
      return v;
    }
    return std::nullopt;
  }

  pid_t pid_;
  std::optional<double> start_;
  std::filesystem::path out_;
  std::unique_ptr<testing::Process> perf_;
  bool done_ = false;
  std::pair<double, Source> result_{0, Source::none};
};

}  // namespace aster::bench
