#include "core/procstats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/version.hpp"

namespace aster::metrics {

namespace {

// The fields after the name's ")": field 3 (state) is the first. proc(5) numbers them from 1.
constexpr size_t kUtime = 14, kStime = 15, kStartTime = 22, kRss = 24;

bool toNumber(std::string_view s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

double secondsOf(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

}  // namespace

Result<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageBytes,
                                   double bootUnixSeconds) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Error("process stat: no \")\" after the name");
  std::vector<std::string_view> fields;  // fields[0] is field 3
  for (size_t i = close + 1; i < stat.size();) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    size_t end = i;
    while (end < stat.size() && stat[end] != ' ' && stat[end] != '\n') ++end;
    if (end > i) fields.push_back(stat.substr(i, end - i));
    i = end;
  }
  if (fields.size() < kRss - 2) return Error(fmt::format("process stat: {} fields, want at least {}", fields.size() + 2, kRss));
  long long utime = 0, stime = 0, start = 0, rss = 0;
  if (!toNumber(fields[kUtime - 3], utime) || !toNumber(fields[kStime - 3], stime) ||
      !toNumber(fields[kStartTime - 3], start) || !toNumber(fields[kRss - 3], rss)) {
    return Error("process stat: a field is not a number");
  }
  const double tick = 1.0 / static_cast<double>(ticksPerSecond);
  ProcessStats s;
  s.cpuSeconds = static_cast<double>(utime + stime) * tick;
  s.startTimeSeconds = bootUnixSeconds + static_cast<double>(start) * tick;
  s.residentBytes = static_cast<double>(rss) * static_cast<double>(pageBytes);
  return s;
}

Result<ProcessStats> readProcessStats() {
  std::ifstream in("/proc/self/stat");
  if (!in) return Error("open /proc/self/stat failed");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The start time in /proc counts from boot on the boot-time clock: the boot's Unix time is
  // the difference of the two clocks now.
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  auto s = parseProcStat(text, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), secondsOf(real) - secondsOf(boot));
  if (!s.ok()) return s;

  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return Error("open /proc/self/fd failed");
  double fds = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++fds;
  }
  ::closedir(dir);
  s->openFds = fds - 1;  // the directory's own descriptor
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s->maxFds = static_cast<double>(lim.rlim_cur);
  return s;
}

void exposeProcess(Registry& reg) {
  using prometheus::BuildCounter;
  using prometheus::BuildGauge;
  auto& families = reg.families();
  auto& rss = BuildGauge().Name("process_resident_memory_bytes").Help("Resident memory size in bytes").Register(families).Add({});
  auto& cpu = BuildCounter()
                  .Name("process_cpu_seconds_total")
                  .Help("Total user and system CPU time spent in seconds")
                  .Register(families)
                  .Add({});
  auto& open = BuildGauge().Name("process_open_fds").Help("Number of open file descriptors").Register(families).Add({});
  auto& max = BuildGauge().Name("process_max_fds").Help("Maximum number of open file descriptors").Register(families).Add({});
  auto& start = BuildGauge()
                    .Name("process_start_time_seconds")
                    .Help("Start time of the process since unix epoch in seconds")
                    .Register(families)
                    .Add({});
  BuildGauge()
      .Name("aster_build_info")
      .Help("1, labelled with the version and the commit the binary was built from")
      .Register(families)
      .Add({{"version", std::string(buildVersion())}, {"commit", std::string(buildCommit())}})
      .Set(1);
  auto sample = [&rss, &cpu, &open, &max, &start] {
    auto s = readProcessStats();
    if (!s.ok()) return;
    rss.Set(s->residentBytes);
    // A counter only grows: it takes the CPU time added since the last scrape.
    if (s->cpuSeconds > cpu.Value()) cpu.Increment(s->cpuSeconds - cpu.Value());
    open.Set(s->openFds);
    max.Set(s->maxFds);
    start.Set(s->startTimeSeconds);
  };
  sample();
  reg.onScrape(sample);
}

}  // namespace aster::metrics
