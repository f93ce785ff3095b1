#pragma once
// What /proc says about a process for the out-of-process benchmarks (CPU split into user and
// kernel time, resident memory), the machine's load, and pinning to a core. The program under
// test runs as a tests/support Process.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace aster::bench {

// CPU time of a whole process (every thread, live or ended) as /proc/<pid>/stat gives it: utime
// and stime, in clock ticks (10 ms here), converted to seconds.
struct CpuTimes {
  double user = 0, system = 0;
  double total() const { return user + system; }
  CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, system - o.system}; }
};

inline std::optional<CpuTimes> cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields are counted after it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  long long ut = 0, st = 0;
  if (!(rest >> ut >> st)) return std::nullopt;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return CpuTimes{static_cast<double>(ut) / hz, static_cast<double>(st) / hz};
}

// CPU time and time spent runnable but waiting for a CPU, summed over a process's live threads,
// in nanoseconds (/proc/<pid>/task/*/schedstat): exact, where /proc/<pid>/stat counts in ticks of
// 10 ms; for runs whose total is a few ticks.
struct SchedSample {
  int64_t cpuNs = 0;
  int64_t waitNs = 0;
};
inline SchedSample schedOf(pid_t pid) {
  SchedSample s;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    int64_t cpu = 0, wait = 0;
    if (in >> cpu >> wait) {
      s.cpuNs += cpu;
      s.waitNs += wait;
    }
  }
  return s;
}

// The CPU time of schedOf alone, in nanoseconds.
inline double cpuNsOf(pid_t pid) { return static_cast<double>(schedOf(pid).cpuNs); }

// Resident set now and at its peak, in KiB (VmRSS, VmHWM).
struct Memory {
  long rssKiB = 0, peakKiB = 0;
};
inline Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.peakKiB = std::stol(line.substr(6));
  }
  return m;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The CPUs this process may run on, in order.
inline std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

inline bool pinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

}  // namespace aster::bench
