// The service as its own process, its peers in another: this program plays the hub and the
// exchange (bench/service/peers.hpp) on one core and runs the real service binary as a child on
// the other, with a configuration it writes, and measures what crosses the sockets:
//
//   market   depth events (20 levels a side, several symbols) at fixed rates and flat out:
//            events sent, events delivered per second (a snapshot and a ticker envelope each,
//            counted as the hub reads them), envelopes dropped, the service's CPU per event
//            (utime + stime from /proc/<pid>/stat over the run) and its kernel share;
//   orders   new-order commands at fixed rates with the exchange answering at once or after a
//            delay: latency from the command frame written on the hub socket to the signed POST
//            read whole by the exchange (p50, p99, p99.9), commands lost, CPU per order, system
//            calls per order (perf stat attached to the service), and the service's own
//            tick-to-trade and its stages from /metrics (p50, p99, p99.9 of each);
//   inflight commands per second on one account with the exchange a round trip away, with one
//            command in flight and with max_inflight_commands: 8 (closed loop);
//   memory   resident memory with 10 symbols and 4 accounts after a run of market data;
//   floor    the same load with a trivial relay (bench/service/relay.hpp) in the service's place:
//            the figures the load generator itself can reach.
//
// A plain program, not a Google Benchmark: its main() takes precedence over benchmark_main's.
// Run `bench_service --help` for the flags; `bench_service relay ...` is the relay (started by
// the floor phase).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "service/figures.hpp"
#include "service/frames.hpp"
#include "service/options.hpp"
#include "service/peers.hpp"
#include "service/proc.hpp"
#include "service/relay.hpp"
#include "service/runs.hpp"
#include "service/undertest.hpp"

using namespace aster;
using namespace aster::bench;
using namespace std::chrono_literals;

namespace {

// ---- the phases ------------------------------------------------------------------------------

struct Tables {
  Table floorMarket = marketTable("harness floor: market data through a trivial relay in the service's place");
  Table floorOrders = orderTable("harness floor: order path through the trivial relay (one command at a time)");
  Table market = marketTable("market data through the service");
  Table memory{"resident memory of the service after market data",
               {{"symbols", 0}, {"accounts", 0}, {"seconds", 0}, {"events/s", 0}, {"start MiB", 1}, {"end MiB", 1},
                {"peak MiB", 1}},
               "  (VmRSS after start-up and after the run, VmHWM at the end, from /proc/<pid>/status)\n"};
  Table orders = orderTable("order path through the service");
  Table stages = stageTable("order path through the service, stage by stage");
  Table inflight{"commands per second on one account (closed loop)",
                 {{"exchange ms", 0}, {"window", 0}, {"done", 0}, {"cmds/s", 1}, {"x of 1", 2}, {"out of order", 0}},
                 "  (window: commands kept unanswered; done: open or exception updates back at the hub within the\n"
                 "   run; out of order: orders whose update reached the hub before their relaying notice)\n"};
};

void phaseFloor(const Options& o, const Machine& m, LoadGen& lg, const DepthCycle& cycle, Tables& t,
                const std::filesystem::path& dir) {
  UnderTest relay(o, m, lg, dir / "floor", Setup{o.symbols, 0, 1, ""}, true);
  double top = o.rates.empty() ? 0 : *std::max_element(o.rates.begin(), o.rates.end());
  if (top > 0) marketRun(o, lg, relay, cycle, top, o.seconds, t.floorMarket, rateLabel(top), dir / "floor");
  marketRun(o, lg, relay, cycle, 0, o.flatSeconds, t.floorMarket, "flat out", dir / "floor");
  Idle idle = measureIdle(relay, 1s);
  orderRun(o, lg, relay, idle, 0, 1000, t.floorOrders, "0 ms, 1k/s", "", dir / "floor");
  relay.stop();
}

void phaseMarket(const Options& o, const Machine& m, LoadGen& lg, const DepthCycle& cycle, Tables& t,
                 const std::filesystem::path& dir) {
  UnderTest svc(o, m, lg, dir / "market", Setup{o.symbols, o.accounts, 1, ""}, false);
  // Warm-up: connections, allocator, caches.
  Table warm = marketTable("");
  marketRun(o, lg, svc, cycle, 10000, 1, warm, "warm-up", dir / "market");
  for (double r : o.rates) marketRun(o, lg, svc, cycle, r, o.seconds, t.market, rateLabel(r), dir / "market");
  marketRun(o, lg, svc, cycle, 0, o.flatSeconds, t.market, "flat out", dir / "market");
  if (svc.stop() != 0) std::printf("  market: the service did not stop cleanly\n");
}

void phaseMemory(const Options& o, const Machine& m, LoadGen& lg, const DepthCycle& cycle, Tables& t,
                 const std::filesystem::path& dir) {
  UnderTest svc(o, m, lg, dir / "memory", Setup{o.symbols, o.accounts, 1, ""}, false);
  const Memory start = memoryOf(svc.child().pid());
  Table scratch = marketTable("");
  marketRun(o, lg, svc, cycle, o.memoryRate, o.memorySeconds, scratch, "memory", dir / "memory");
  const Memory end = memoryOf(svc.child().pid());
  t.memory.add(fmt::format("{} s at {}", o.memorySeconds, rateLabel(o.memoryRate)),
               {static_cast<double>(o.symbols), static_cast<double>(o.accounts), o.memorySeconds, o.memoryRate,
                start.rssKiB / 1024.0, end.rssKiB / 1024.0, end.peakKiB / 1024.0});
  svc.stop();
}

void phaseOrders(const Options& o, const Machine& m, LoadGen& lg, Tables& t, const std::filesystem::path& dir) {
  const std::string metricsAddr = o.metricsOff ? "" : "127.0.0.1:" + std::to_string(testing::freePort());
  UnderTest svc(o, m, lg, dir / "orders", Setup{o.symbols, o.accounts, 1, metricsAddr, o.busyPollUs}, false);
  // Warm-up at a gentle rate, then the idle rate to take out of the figures.
  Table warm = orderTable("");
  Idle none;
  lg.call([&] { lg.peers().setOrderDelay({}); });
  orderRun(o, lg, svc, none, 0, 200, warm, "warm-up", metricsAddr, dir / "orders");
  const Idle idle = measureIdle(svc, o.quick ? 1s : 3s);
  for (int d : o.delaysMs)
    for (double r : o.orderRates)
      orderRun(o, lg, svc, idle, d, r, t.orders, fmt::format("{} ms, {}", d, rateLabel(r)), metricsAddr, dir / "orders",
               &t.stages);
  const size_t dropped = svc.child().stderrCount("orders queue full");
  if (dropped) std::printf("  orders: the service logged %zu command(s) dropped on a full orders queue\n", dropped);
  svc.stop();
}

void phaseInflight(const Options& o, const Machine& m, LoadGen& lg, Tables& t, const std::filesystem::path& dir) {
  std::optional<double> one;
  for (int n : o.inflight) {
    UnderTest svc(o, m, lg, dir / ("inflight-" + std::to_string(n)), Setup{o.symbols, o.accounts, n, "", o.busyPollUs},
                  false);
    const std::string tag = "f" + std::to_string(++gRun);
    const size_t cap = static_cast<size_t>(o.inflightSeconds * 2000) + static_cast<size_t>(o.window);
    auto run = lg.call([&] {
      lg.peers().setOrderDelay(std::chrono::milliseconds(o.inflightDelayMs));
      return lg.peers().newOrderRun(tag, gCents, cap, "a1");
    });
    gCents += static_cast<int64_t>(cap) + 1000;
    const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.inflightSeconds));
    (void)lg.co<bool>([&] { return lg.peers().closedLoop(run, static_cast<size_t>(o.window), d); });
    auto [done, outOfOrder] = lg.call([&] { return std::pair(run->completed, run->outOfOrder); });
    const double rate = static_cast<double>(done) / o.inflightSeconds;
    if (n == 1) one = rate;
    t.inflight.add(fmt::format("max_inflight_commands: {}", n),
                   {static_cast<double>(o.inflightDelayMs), static_cast<double>(o.window), static_cast<double>(done),
                    rate, one && *one > 0 ? rate / *one : NAN, static_cast<double>(outOfOrder)});
    svc.stop();
  }
}

}  // namespace

// Other work on the machine (builds, mostly) runs in scheduling groups of its own (one per
// session), and the kernel shares a core between groups, not processes: a nice value alone does
// not keep a compiler off the cores measured. This program and its children take a session, and
// so a group, of their own, with the given nice value. A process group leader (a job started by
// an interactive shell) cannot start a session: it runs the program in a child that can, passing
// SIGINT and SIGTERM on, and exits with its status. Returns the group's nice value (0 when the
// kernel refused it).
pid_t gChild = 0;
int ownSchedulingGroup(int niceness) {
  if (getpid() == getpgrp()) {
    gChild = fork();
    if (gChild > 0) {
      struct sigaction sa {};
      sa.sa_handler = [](int sig) { kill(gChild, sig); };
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);
      int st = 0;
      while (waitpid(gChild, &st, 0) < 0 && errno == EINTR) {
      }
      std::exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
  }
  if (setsid() < 0) return 0;
  std::ofstream ag("/proc/self/autogroup");
  ag << niceness << std::flush;
  return ag ? niceness : 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "relay") {
    RelayOptions ro;
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string_view k = argv[i];
      if (k == "--hub") ro.hubWS = argv[i + 1];
      else if (k == "--exchange-rest") ro.exchangeREST = argv[i + 1];
      else if (k == "--exchange-ws") ro.exchangeWS = argv[i + 1];
      else if (k == "--symbols") ro.symbols = std::atoi(argv[i + 1]);
    }
    return runRelay(std::move(ro));
  }

  const Options o = parseArgs(argc, argv);
  Machine m;
  const auto cpus = allowedCpus();
  if (o.pin && cpus.size() >= 2) {
    m.serviceCpu = cpus[0];
    m.benchCpu = cpus[1];
    pinTo(0, m.benchCpu);  // before any thread starts: they inherit it
  }
  if (o.niceness != 0) m.niceness = ownSchedulingGroup(o.niceness);
  if (o.rt > 0) {
    sched_param sp{};
    sp.sched_priority = o.rt;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::printf("bench_service: cannot use SCHED_FIFO %d\n", o.rt);
    else m.rt = o.rt;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string loadBefore = loadAverage();
  std::printf("bench_service: service %s%s; %zu CPUs allowed; %s; scheduling group nice %d%s; load average %s\n",
              o.aster.c_str(), o.busyPollUs > 0 ? fmt::format(" with busy_poll_us: {}", o.busyPollUs).c_str() : "",
              cpus.size(),
              m.serviceCpu >= 0 ? fmt::format("service on CPU {}, peers on CPU {}", m.serviceCpu, m.benchCpu).c_str()
                                : "not pinned",
              m.niceness, m.rt ? fmt::format(", SCHED_FIFO {}", m.rt).c_str() : "", loadBefore.c_str());

  auto dir = std::filesystem::temp_directory_path() / ("aster-bench-service-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  Tables t;
  int status = 0;
  try {
    LoadGen lg(Peers::Options{benchSymbols(o.symbols)});
    const DepthCycle cycle(benchSymbols(o.symbols), 16, 20);
    std::printf("depth events: %d symbols, 20 levels a side, %zu bytes on average\n", o.symbols,
                cycle.bytes() / cycle.cycle());
    for (int rep = 1; rep <= o.repeat; ++rep) {
      if (o.repeat > 1) std::printf("-- round %d of %d (load average %s)\n", rep, o.repeat, loadAverage().c_str());
      if (wanted(o, "floor")) phaseFloor(o, m, lg, cycle, t, dir);
      if (wanted(o, "market")) phaseMarket(o, m, lg, cycle, t, dir);
      if (wanted(o, "memory")) phaseMemory(o, m, lg, cycle, t, dir);
      if (wanted(o, "orders")) phaseOrders(o, m, lg, t, dir);
      if (wanted(o, "inflight")) phaseInflight(o, m, lg, t, dir);
    }
  } catch (const std::exception& e) {
    std::printf("bench_service: FAILED: %s\n", e.what());
    status = 1;
  }

  if (o.repeat > 1) std::printf("\nmedians of %d rounds\n", o.repeat);
  t.floorMarket.print();
  t.floorOrders.print();
  t.market.print();
  t.memory.print();
  t.orders.print();
  t.stages.print();
  t.inflight.print();
  if (!t.orders.empty() || !t.floorOrders.empty())
    std::printf("\nsystem calls counted by %s\n", SyscallCount::name(gSyscallSource));
  std::printf("\ntargets: >= 100,000 depth events/s without drops at <= 8 us of service CPU each; tick-to-trade at\n"
              "1,000/s p50 <= 60 us, p99 <= 150 us and <= 150 us CPU per order (with --busy-poll-us: p50 <= 40 us,\n"
              "p99 <= 100 us); >= 7x commands/s with 8 in flight at a 20 ms round trip; <= 30 MB resident with 10\n"
              "symbols and 4 accounts after an hour.\n");
  std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
  return status;
}

