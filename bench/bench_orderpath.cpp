// Order-path latency on loopback: from the local hub publishing a new-order command to the
// simulated exchange having parsed the signed POST /fapi/v3/order, through the real service
// binary, at fixed command rates; with the signing floor measured in the same process.
//
// Both ends live in this process on one io_context thread, so one steady clock stamps both:
//   t0  just before LocalHub::publish() of the command (the hub then queues it for the service's
//       connection and its writer sends it; that queueing is inside the figure),
//   t1  in SimExchange::onRequest, once the request is parsed and before its signature is
//       checked or it is answered.
// The service's client order id is its own, so commands are matched to requests by price: every
// command of a run has a price of its own (one cent apart, far below the market, so each order
// rests and nothing fills).
//
// A plain program, not a Google Benchmark: the figures are percentiles of an open-loop run at a
// fixed rate, not the mean of a tight loop. Its main() takes precedence over benchmark_main's.
//
// Usage: bench_orderpath [--quick] [--keep-nagle] [--aster PATH] [--n100 N] [--n1000 N] [--sign N]
// Without --aster the binary is looked up as ../bin/aster next to this program's folder.

#if __has_include("localhub/hub.hpp") && __has_include("exchangesim/sim.hpp")

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exchange/aster_signing.hpp"
#include "exchangesim/sim.hpp"
#include "hub/wire.hpp"
#include "json/writer.hpp"
#include "localhub/hub.hpp"
#include "service/figures.hpp"
#include "service/proc.hpp"
#include "support/commands.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace std::chrono_literals;
using aster::bench::loadAverage;
using aster::bench::percentile;
using aster::bench::SchedSample;
using aster::bench::schedOf;
using aster::testing::kTestAddress;
using aster::testing::kTestKey;
using aster::testing::Process;
using World = aster::testing::Stack;

namespace {

constexpr const char* kOrderPath = "/fapi/v3/order";

struct Options {
  std::string aster;
  bool quick = false;
  bool keepNagle = false;
  int warmup = 200;
  int n100 = 2000;
  int n1000 = 10000;
  int signIters = 20000;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_orderpath: %s\nusage: bench_orderpath [--quick] [--keep-nagle] [--aster PATH] [--n100 N] [--n1000 N] [--sign N]\n",
               why);
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  bool n100 = false, n1000 = false, sign = false;
  auto number = [&](int& i) {
    if (i + 1 >= argc) usage("missing value");
    int v = 0;
    std::string_view s = argv[++i];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v <= 0) usage("not a positive number");
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") o.quick = true;
    else if (a == "--keep-nagle") o.keepNagle = true;
    else if (a == "--aster" && i + 1 < argc) o.aster = argv[++i];
    else if (a == "--n100") o.n100 = number(i), n100 = true;
    else if (a == "--n1000") o.n1000 = number(i), n1000 = true;
    else if (a == "--sign") o.signIters = number(i), sign = true;
    else if (!a.empty() && a[0] != '-' && o.aster.empty()) o.aster = argv[i];
    else usage("unknown argument");
  }
  if (o.quick) {
    o.warmup = 50;
    if (!n100) o.n100 = 300;
    if (!n1000) o.n1000 = 2000;
    if (!sign) o.signIters = 3000;
  }
  if (o.aster.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) usage("cannot find this program's path; pass --aster");
    o.aster = (self.parent_path().parent_path() / "bin" / "aster").string();
  }
  if (access(o.aster.c_str(), X_OK) != 0) usage(("no service binary at " + o.aster).c_str());
  return o;
}

// The loopback server under the hub and the exchange leaves Nagle's algorithm on for the
// connections it accepts, and a small write queued behind an unacknowledged one then waits for
// the peer's delayed ACK (tens of ms). That belongs to the fixtures, not to the service's path:
// by default the run turns TCP_NODELAY on for this process's sockets (the ones the service has
// opened by then). Returns how many sockets had it off.
int noDelayAll() {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    int on = 0;
    len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on) continue;
    ++n;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return n;
}

// The hub and the exchange with nothing running of their own: no depth, mark or trade timers
// competing with the path, margin for thousands of resting orders, no record of what the hub
// published.
aster::testing::StackOptions worldOptions() {
  aster::testing::StackOptions o;
  o.exchange.startingBalance = 1e12;
  o.exchange.marketPaused = true;
  o.exchange.randomWalk = false;
  o.exchange.randomTradeChance = 0;
  o.hub.recordPublished = false;
  return o;
}

// ---- matching commands to requests (io thread only) ------------------------------------------

struct Probe {
  std::unordered_map<int64_t, Clock::time_point> pending;  // price in cents -> t0
  std::vector<double> latencyUs;                           // arrival order
  size_t unmatched = 0;
  std::vector<KV> firstOrderParams;  // as signed, for the signing floor

  void onRequest(const sim::ReceivedRequest& r) {
    if (r.method != "POST" || r.path != kOrderPath) return;
    const auto t1 = Clock::now();
    if (firstOrderParams.empty()) firstOrderParams = r.params;
    auto it = pending.find(cents(r.param("price")));
    if (it == pending.end()) {
      ++unmatched;
      return;
    }
    latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - it->second).count());
    pending.erase(it);
  }
  static int64_t cents(const std::string& text) {
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc()) return -1;
    return std::llround(v * 100);
  }
};

// Publishes n new-order commands at `rate` per second, open loop: each at its slot of a fixed
// schedule, however late the previous ones are answered.
asio::awaitable<void> sendCommands(World& w, Probe& probe, int rate, int n, int64_t baseCents, std::string idPrefix) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
  const auto start = Clock::now() + 20ms;
  for (int i = 0; i < n; ++i) {
    const std::string id = idPrefix + std::to_string(i);
    Envelope env = aster::testing::publishedCommand(
        "order.aster.bench." + id, aster::testing::newOrder(id, "buy", 0.001, static_cast<double>(baseCents + i) / 100),
        "order", "bench");
    timer.expires_at(start + i * period);
    co_await timer.async_wait(asio::use_awaitable);
    auto& t0 = probe.pending[baseCents + i];
    t0 = Clock::now();
    (void)w.hub().publish(std::move(env));
  }
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? NAN : s / static_cast<double>(v.size());
}

struct RunResult {
  int rate = 0;
  int sent = 0;
  std::vector<double> latencyUs;
  size_t unmatched = 0;
  double seconds = 0;
  SchedSample service, bench;  // deltas over the run, idle consumption taken out
  int nagleSockets = 0;
};

// CPU time the two processes spend with no command in flight (timers, keep-alives), per second.
struct Idle {
  double serviceNsPerS = 0, benchNsPerS = 0;
};
Idle measureIdle(Process& svc, Clock::duration d) {
  auto s0 = schedOf(svc.pid()), b0 = schedOf(getpid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(d);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto s1 = schedOf(svc.pid()), b1 = schedOf(getpid());
  return {static_cast<double>(s1.cpuNs - s0.cpuNs) / secs, static_cast<double>(b1.cpuNs - b0.cpuNs) / secs};
}

RunResult runRate(World& w, Probe& probe, Process& svc, const Idle& idle, bool keepNagle, int rate, int n, int64_t baseCents,
                  const std::string& prefix) {
  RunResult r;
  r.rate = rate;
  r.sent = n;
  w.call([&] {
    probe.latencyUs.clear();
    probe.pending.clear();
    probe.unmatched = 0;
  });
  if (!keepNagle) w.call([] { return noDelayAll(); });
  auto s0 = schedOf(svc.pid()), b0 = schedOf(getpid());
  auto start = Clock::now();
  (void)w.co<bool>([&]() -> asio::awaitable<bool> {
    co_await sendCommands(w, probe, rate, n, baseCents, prefix);
    co_return true;
  });
  // The last ones are still on their way: wait for them while they keep coming. The service
  // drops commands its order queue has no room for, and those never come.
  size_t seen = 0;
  for (auto quiet = Clock::now() + 3s; Clock::now() < quiet; std::this_thread::sleep_for(5ms)) {
    auto [left, got] = w.call([&] { return std::pair(probe.pending.size(), probe.latencyUs.size()); });
    if (left == 0) break;
    if (got != seen) seen = got, quiet = Clock::now() + 3s;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto s1 = schedOf(svc.pid()), b1 = schedOf(getpid());
  const auto idleNs = [&](double perS) { return static_cast<int64_t>(perS * r.seconds); };
  r.service = {s1.cpuNs - s0.cpuNs - idleNs(idle.serviceNsPerS), s1.waitNs - s0.waitNs};
  r.bench = {b1.cpuNs - b0.cpuNs - idleNs(idle.benchNsPerS), b1.waitNs - b0.waitNs};
  // Connections the service opened during the run came without TCP_NODELAY.
  if (!keepNagle) r.nagleSockets = w.call([] { return noDelayAll(); });
  w.call([&] {
    r.latencyUs = probe.latencyUs;
    r.unmatched = probe.unmatched;
  });
  return r;
}

struct SignResult {
  int iters = 0;
  std::vector<double> wallUs, cpuUs;
};

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// signParamsWithNonce over the parameter list the service sent, one call timed at a time.
SignResult signingFloor(const std::vector<KV>& sent, const EIP712Domain& domain, int iters) {
  std::vector<KV> params;
  for (const auto& p : sent)
    if (p.Key != "nonce" && p.Key != "user" && p.Key != "signer" && p.Key != "signature") params.push_back(p);
  auto key = keyFromHex(kTestKey);
  if (!key.ok()) throw std::runtime_error(key.error().text);
  const AccountConfig acct{"", kTestAddress, kTestAddress, ""};
  SignResult r;
  r.iters = iters;
  r.wallUs.reserve(static_cast<size_t>(iters));
  r.cpuUs.reserve(static_cast<size_t>(iters));
  int64_t nonce = nextNonce();
  for (int i = 0; i < iters; ++i) {
    double c0 = threadCpuUs();
    auto t0 = Clock::now();
    auto signedList = signParamsWithNonce(params, acct, key.value(), domain, nonce++);
    auto t1 = Clock::now();
    double c1 = threadCpuUs();
    if (!signedList.ok()) throw std::runtime_error(signedList.error().text);
    r.wallUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    r.cpuUs.push_back(c1 - c0);
  }
  return r;
}

void printRun(const RunResult& r) {
  const auto& v = r.latencyUs;
  if (v.empty()) {
    std::printf("%6d/s %7d %7d (nothing timed)\n", r.rate, r.sent, 0);
    return;
  }
  const double n = std::max<double>(1, static_cast<double>(v.size()));
  std::printf("%6d/s %7d %7zu %8.1f %8.1f %9.1f %8.1f %8.1f | %9.1f %9.1f %9.1f\n", r.rate, r.sent, v.size(),
              percentile(v, 0.50), percentile(v, 0.99), percentile(v, 0.999), *std::max_element(v.begin(), v.end()),
              mean(v), static_cast<double>(r.service.cpuNs) / 1e3 / n, static_cast<double>(r.service.waitNs) / 1e3 / n,
              static_cast<double>(r.bench.cpuNs) / 1e3 / n);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  const std::string loadBefore = loadAverage();

  const auto worldOpts = worldOptions();
  World world(worldOpts);
  const aster::testing::TempConfig cfg(world.config("", "aster-bench"), "aster-bench-orderpath");

  Probe probe;
  world.call([&] { world.exchange().onRequest([&](const sim::ReceivedRequest& r) { probe.onRequest(r); }); });

  // Standard error goes to a file rather than a pipe: the service logs a line per order.
  Process svc(opt.aster, {.args = {"-config", cfg.path()},
                          .env = aster::testing::serviceEnv(),
                          .cwd = cfg.dir(),
                          .stderrFile = cfg.dir() + "/service.log"});
  if (!svc.waitFor("zentory: connected cid=", 60s)) {
    std::fprintf(stderr, "bench_orderpath: the service did not connect to the hub\n%s", svc.stderrText().c_str());
    return 1;
  }
  // Commands reach the service only once its subscriptions are in.
  if (!world.serviceSubscribed(30s)) {
    std::fprintf(stderr, "bench_orderpath: the service did not subscribe\n%s", svc.stderrText().c_str());
    return 1;
  }

  // Each run prices from its own range so no command can match another run's request.
  RunResult warm = runRate(world, probe, svc, Idle{}, opt.keepNagle, 100, opt.warmup, 2000000, "w");
  const Idle idle = measureIdle(svc, opt.quick ? 1s : 2s);
  std::vector<RunResult> runs;
  // The fast run goes first: the simulated exchange scans every order it holds on each new one,
  // so it slows as orders pile up, and at 1,000/s that cost would otherwise be the figure.
  runs.push_back(runRate(world, probe, svc, idle, opt.keepNagle, 1000, opt.n1000, 2200000, "b"));
  runs.push_back(runRate(world, probe, svc, idle, opt.keepNagle, 100, opt.n100, 2100000, "a"));

  std::vector<KV> sentParams = world.call([&] { return probe.firstOrderParams; });
  if (sentParams.empty()) {
    std::fprintf(stderr, "bench_orderpath: no order request reached the exchange\n%s", svc.stderrText().c_str());
    return 1;
  }
  SignResult sign = signingFloor(sentParams, worldOpts.exchange.domain, opt.signIters);

  // Every order must have been accepted: a refused one would time a different path.
  size_t orders = 0, refused = 0;
  std::string firstRefusal;
  world.call([&] {
    for (const auto& r : world.exchange().requests()) {
      if (r.method != "POST" || r.path != kOrderPath) continue;
      ++orders;
      if (r.status != 200) {
        if (firstRefusal.empty()) firstRefusal = std::to_string(r.status) + " " + r.answer;
        ++refused;
      }
    }
  });
  const std::string loadAfter = loadAverage();
  const int exitStatus = svc.stop();

  std::printf("order-path latency, loopback: hub publish (t0) -> exchange parsed POST %s (t1), one steady clock\n",
              kOrderPath);
  std::printf("%8s %7s %7s %8s %8s %9s %8s %8s | %9s %9s %9s\n", "rate", "sent", "timed", "p50 us", "p99 us",
              "p99.9 us", "max us", "mean us", "svc cpu", "svc wait", "hub+ex cpu");
  for (const auto& r : runs) printRun(r);
  std::printf("  (svc cpu / svc wait: the service's CPU time, less its idle rate, and its time runnable but not\n"
              "   running, per order; hub+ex cpu: this process's CPU time per order, less its idle rate; all in us;\n"
              "   idle rates: service %.2f ms/s, hub+exchange %.2f ms/s; warm-up of %zu orders not shown)\n",
              idle.serviceNsPerS / 1e6, idle.benchNsPerS / 1e6, warm.latencyUs.size());
  for (const auto& r : runs)
    if (r.nagleSockets > 0)
      std::printf("  %d/s: %d connection(s) opened during the run had Nagle on\n", r.rate, r.nagleSockets);
  if (opt.keepNagle) std::printf("  --keep-nagle: the fixtures' sockets kept Nagle's algorithm on\n");
  const auto& fast = runs.front().latencyUs;
  if (fast.size() >= 2000) {
    std::vector<double> head(fast.begin(), fast.begin() + 1000), tail(fast.end() - 1000, fast.end());
    std::printf("  %d/s drift: p50 of the first 1000 %.1f us, of the last 1000 %.1f us\n", runs.front().rate,
                percentile(head, 0.5), percentile(tail, 0.5));
  }
  std::printf("signing floor, signParamsWithNonce of the same list, %d calls: wall p50 %.1f us p99 %.1f us; "
              "thread cpu p50 %.1f us p99 %.1f us\n",
              sign.iters, percentile(sign.wallUs, 0.5), percentile(sign.wallUs, 0.99), percentile(sign.cpuUs, 0.5),
              percentile(sign.cpuUs, 0.99));
  // A missed target is a figure to report, not a failure of the run.
  std::printf("targets: p50 <= 60 us, p99 <= 150 us:");
  for (const auto& r : runs) {
    bool ok = percentile(r.latencyUs, 0.5) <= 60 && percentile(r.latencyUs, 0.99) <= 150;
    std::printf(" %d/s %s", r.rate, ok ? "met" : "missed");
  }
  std::printf("\nload average before %s, after %s; %u CPUs\n", loadBefore.c_str(), loadAfter.c_str(),
              std::thread::hardware_concurrency());

  // Commands that never reached the exchange are a result (the service's order queue was full);
  // a refused order, a stray request or a failed service mean the run timed something else.
  for (const auto& r : runs)
    if (r.latencyUs.size() < static_cast<size_t>(r.sent))
      std::printf("LOST at %d/s: %zu of %d commands never reached the exchange (see the service's order queue)\n",
                  r.rate, static_cast<size_t>(r.sent) - r.latencyUs.size(), r.sent);
  bool sound = refused == 0 && exitStatus == 0;
  for (const auto& r : runs) sound = sound && r.unmatched == 0 && !r.latencyUs.empty();
  if (!sound) {
    std::printf("FAILED: %zu order requests, %zu refused%s%s; service exit %d\n", orders, refused,
                firstRefusal.empty() ? "" : ", first: ", firstRefusal.c_str(), exitStatus);
    for (const auto& r : runs) std::printf("  %d/s: %zu unmatched requests\n", r.rate, r.unmatched);
    return 1;
  }
  return 0;
}

#else

#include <cstdio>

// Built without the local hub and the simulated exchange on the include and link lines: the
// measurement needs both in this process.
int main() {
  std::fprintf(stderr,
               "bench_orderpath: built without the local hub and the simulated exchange; "
               "bench/CMakeLists.txt must link aster_localhub and aster_exchangesim\n");
  return 2;
}

#endif
