/*
 * Turns bench_service's command line into an Options value and decides which phases run. parseArgs
 * walks argv once: each flag's value is taken with value(), numeric values go through number(),
 * and lists through splitList(). After the loop it checks the phase names and gives --quick's
 * shorter lengths to any length not set explicitly. It then turns the service path into an
 * absolute, executable one. Any bad input ends the program through usage() with status 2; wanted()
 * is what the phases consult afterwards.
 */
#pragma once
// bench_service's flags: every option, its default, its --quick value and its help line, in one
// place.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace aster::bench {

// Defaults are the full-length figures. Lengths are in seconds, rates in events or commands per
// second, delays in milliseconds. rt 0 means no real-time class.
struct Options {
  std::string aster;
  // Filled from /proc/self/exe. If that link cannot be read it stays empty, and the default
  // service path then becomes bin/aster relative to the working folder.
  std::string self;
  bool quick = false;
  bool pin = true;
  int niceness = -20;
  int rt = 0;
  int repeat = 1;
  // Empty means every phase runs (see wanted).
  std::set<std::string> only;
  int symbols = 10;
  int accounts = 4;
  std::vector<double> rates = {10000, 50000, 100000, 150000};
  double seconds = 5;
  double flatSeconds = 5;
  int tickUs = 200;
  std::vector<double> orderRates = {100, 1000, 5000};
  double orderSeconds = 4;
  int minOrders = 500;
  std::vector<int> delaysMs = {0, 20};
  double inflightSeconds = 5;
  int inflightDelayMs = 20;
  std::vector<int> inflight = {1, 8};
  int window = 32;
  double memorySeconds = 60;
  double memoryRate = 10000;
  std::string t2tMetric = "aster_order_path_seconds";
  bool metricsOff = false;  // the order runs without metrics_addr (to weigh what metrics cost)
  int busyPollUs = 0;       // the service's busy_poll_us in the order and inflight runs
  bool perf = true;         // count system calls with perf (else /proc/<pid>/io)
  // Split on single spaces with empty pieces dropped, so an argument cannot itself contain a
  // space.
  std::vector<std::string> wrap;
  std::string attach;
};

// Prints the reason only when one is given. -h passes an empty reason, so help also exits with
// status 2.
[[noreturn]] inline void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "bench_service: %s\n", why.c_str());
  std::fprintf(stderr, R"(usage: bench_service [flags]
  --aster PATH            the service binary (default: ../bin/aster beside this program's folder)
  --quick                 short runs: a smoke check, not figures
  --repeat N              run everything N times and print the median of each figure (default 1)
  --only LIST             phases to run, of floor,market,memory,orders,inflight (default all)
  --no-pin                leave both processes free to run on any CPU
  --nice N                the nice value of the scheduling group of both processes (default -20,
                          when allowed: other work on the machine then takes little from their
                          cores; 0 leaves the scheduling as it is)
  --rt N                  run both processes in the real-time class (SCHED_FIFO, priority N): a
                          wake-up no longer waits for other work on the core, which is what
                          latency percentiles on a busy machine need (off by default)
  --symbols N --accounts N   configured instruments (max 10) and accounts (default 10 and 4)
  --rates LIST            depth events per second over all symbols (default 10000,50000,100000,150000)
  --seconds S             length of each market run (default 5); --flat-seconds S for flat out
  --tick-us N             least time between two wake-ups of the market sender (default 200)
  --order-rates LIST      order commands per second (default 100,1000,5000)
  --order-seconds S       length of each order run (default 4; at least --min-orders commands, 500)
  --delays LIST           the exchange's answer delays in ms (default 0,20)
  --inflight LIST         max_inflight_commands values to compare (default 1,8)
  --inflight-seconds S    length of each closed-loop run (default 5); --inflight-delay MS (default 20)
  --window N              commands kept unanswered in the closed loop (default 32)
  --memory-seconds S      market data before the memory figure (default 60; the target is an hour)
  --memory-rate R         depth events per second during it (default 10000)
  --t2t-metric NAME       the service's own order-path histogram on /metrics, once it has one
  --metrics-off           order runs without metrics_addr (compare the medians with and without)
  --busy-poll-us N        run the service with busy_poll_us: N in the order and inflight phases (its
                          low-latency mode; default 0, off)
  --no-perf               count the service's system calls from /proc/<pid>/io (read and write calls
                          only) instead of with perf stat -e raw_syscalls:sys_enter
  --wrap "CMD ARGS"       start the service under CMD (e.g. valgrind --tool=callgrind); figures
                          of CPU then include the wrapper
  --attach "CMD {pid}"    run CMD against the service during each measured run, ended with
                          SIGINT after it; {n} numbers the runs (warm-ups included), e.g.
                          "strace -c -f -p {pid} -o /tmp/strace-{n}.txt"
)");
  std::exit(2);
}

// Pieces between separators, with empty ones dropped: "a,,b," gives {"a","b"}, and an empty string
// gives an empty vector. When the last separator is found, p becomes e + 1 and passes the end,
// which stops the loop.
inline std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= s.size()) {
    size_t e = s.find(sep, p);
    if (e == std::string_view::npos) e = s.size();
    if (e > p) out.emplace_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// The whole token must parse as a non-negative double: "1e3" gives 1000, while "5s" and "-1" exit.
// Integer flags truncate the result, so "2.9" becomes 2.
inline double number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) usage("not a number: " + std::string(s));
  return v;
}

inline Options parseArgs(int argc, char** argv) {
  Options o;
  std::error_code ec;
  o.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Consumes the next argument by advancing the caller's index, so the loop skips it. A flag at
  // the end of argv has no value and exits.
  auto value = [&](int& i) -> std::string_view {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  auto numbers = [&](int& i) {
    std::vector<double> v;
    for (auto& t : splitList(value(i), ',')) v.push_back(number(t));
    return v;
  };
  // These record which lengths were given explicitly, so --quick leaves them alone whichever order
  // the flags come in.
  bool orderSecondsSet = false, memorySet = false, secondsSet = false, flatSet = false, inflightSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // --nice alone goes through std::stoi, so it takes negative values, which number() rejects.
    // --repeat, --accounts and --window are raised to at least 1, and --symbols is clamped to
    // 1..10.
    if (a == "--aster") o.aster = value(i);
    else if (a == "--quick") o.quick = true;
    else if (a == "--repeat") o.repeat = std::max(1, static_cast<int>(number(value(i))));
    else if (a == "--only") for (auto& p : splitList(value(i), ',')) o.only.insert(p);
    else if (a == "--no-pin") o.pin = false;
    else if (a == "--nice") o.niceness = std::stoi(std::string(value(i)));
    else if (a == "--rt") o.rt = static_cast<int>(number(value(i)));
    else if (a == "--symbols") o.symbols = std::clamp(static_cast<int>(number(value(i))), 1, 10);
    else if (a == "--accounts") o.accounts = std::max(1, static_cast<int>(number(value(i))));
    else if (a == "--rates") o.rates = numbers(i);
    else if (a == "--seconds") o.seconds = number(value(i)), secondsSet = true;
    else if (a == "--flat-seconds") o.flatSeconds = number(value(i)), flatSet = true;
    else if (a == "--tick-us") o.tickUs = static_cast<int>(number(value(i)));
    else if (a == "--order-rates") o.orderRates = numbers(i);
    else if (a == "--order-seconds") o.orderSeconds = number(value(i)), orderSecondsSet = true;
    else if (a == "--min-orders") o.minOrders = static_cast<int>(number(value(i)));
    else if (a == "--delays") {
      // The defaults are cleared first, so the list replaces them rather than adding to them.
      o.delaysMs.clear();
      for (double d : numbers(i)) o.delaysMs.push_back(static_cast<int>(d));
    } else if (a == "--inflight") {
      o.inflight.clear();
      // Each max_inflight value is raised to at least 1: "0,4" gives {1,4}.
      for (double d : numbers(i)) o.inflight.push_back(std::max(1, static_cast<int>(d)));
    } else if (a == "--inflight-seconds") o.inflightSeconds = number(value(i)), inflightSet = true;
    else if (a == "--inflight-delay") o.inflightDelayMs = static_cast<int>(number(value(i)));
    else if (a == "--window") o.window = std::max(1, static_cast<int>(number(value(i))));
    else if (a == "--memory-seconds") o.memorySeconds = number(value(i)), memorySet = true;
    else if (a == "--memory-rate") o.memoryRate = number(value(i));
    else if (a == "--t2t-metric") o.t2tMetric = value(i);
    else if (a == "--metrics-off") o.metricsOff = true;
    else if (a == "--busy-poll-us") o.busyPollUs = static_cast<int>(number(value(i)));
    else if (a == "--no-perf") o.perf = false;
    else if (a == "--wrap") o.wrap = splitList(value(i), ' ');
    else if (a == "--attach") o.attach = value(i);
    else if (a == "-h" || a == "--help") usage("");
    else usage("unknown argument " + std::string(a));
  }
  // Checked after the loop, so an unknown phase is caught wherever --only appears.
  for (const auto& p : o.only)
    if (p != "floor" && p != "market" && p != "memory" && p != "orders" && p != "inflight") usage("unknown phase " + p);
  // Unset lengths shrink to smoke-test values. The minOrders cap applies even when --min-orders
  // was given: --quick --min-orders 500 gives 100.
  if (o.quick) {
    if (!secondsSet) o.seconds = 1.5;
    if (!flatSet) o.flatSeconds = 1.5;
    if (!orderSecondsSet) o.orderSeconds = 1;
    o.minOrders = std::min(o.minOrders, 100);
    if (!memorySet) o.memorySeconds = 5;
    if (!inflightSet) o.inflightSeconds = 2;
  }
  // Two levels above this program, then bin/aster: /x/bench/bench_service gives /x/bin/aster.
  if (o.aster.empty()) o.aster = (std::filesystem::path(o.self).parent_path().parent_path() / "bin" / "aster").string();
  // Relative paths resolve against the benchmark's own working folder, before the child changes to
  // another.
  o.aster = std::filesystem::absolute(o.aster).string();  // the child runs in a folder of its own
  // The file must exist and be executable by this process, or the program exits here before any
  // phase starts.
  if (access(o.aster.c_str(), X_OK) != 0) usage("no service binary at " + o.aster);
  return o;
}

// A phase runs when --only named it or when --only was not given.
inline bool wanted(const Options& o, const std::string& phase) { return o.only.empty() || o.only.count(phase); }

}  // namespace aster::bench
