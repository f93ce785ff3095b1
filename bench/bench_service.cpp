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
//            read whole by the exchange (p50, p99, p99.9), commands lost, CPU per order;
//   inflight commands per second on one account with the exchange a round trip away, with one
//            command in flight and with max_inflight_commands: 8 (closed loop);
//   memory   resident memory with 10 symbols and 4 accounts after a run of market data;
//   floor    the same load with a trivial relay (bench/service/relay.hpp) in the service's place:
//            the figures the load generator itself can reach.
//
// A plain program, not a Google Benchmark: its main() takes precedence over benchmark_main's.
// Run `bench_service --help` for the flags; `bench_service relay ...` is the relay (started by
// the floor phase).

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "service/frames.hpp"
#include "service/peers.hpp"
#include "service/proc.hpp"
#include "service/relay.hpp"

using namespace aster;
using namespace aster::bench;
using namespace std::chrono_literals;

namespace {

// A throwaway signing key and its address (the end-to-end tests' own); never a real account.
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

struct Options {
  std::string aster;
  std::string self;
  bool quick = false;
  bool pin = true;
  int niceness = -20;
  int rt = 0;
  int repeat = 1;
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
  std::vector<std::string> wrap;
  std::string attach;
};

[[noreturn]] void usage(const std::string& why) {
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
  --wrap "CMD ARGS"       start the service under CMD (e.g. valgrind --tool=callgrind); figures
                          of CPU then include the wrapper
  --attach "CMD {pid}"    run CMD against the service during each measured run, ended with
                          SIGINT after it; {n} numbers the runs (warm-ups included), e.g.
                          "strace -c -f -p {pid} -o /tmp/strace-{n}.txt"
)");
  std::exit(2);
}

std::vector<std::string> splitList(std::string_view s, char sep) {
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

double number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) usage("not a number: " + std::string(s));
  return v;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::error_code ec;
  o.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto value = [&](int& i) -> std::string_view {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  auto numbers = [&](int& i) {
    std::vector<double> v;
    for (auto& t : splitList(value(i), ',')) v.push_back(number(t));
    return v;
  };
  bool orderSecondsSet = false, memorySet = false, secondsSet = false, flatSet = false, inflightSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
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
      o.delaysMs.clear();
      for (double d : numbers(i)) o.delaysMs.push_back(static_cast<int>(d));
    } else if (a == "--inflight") {
      o.inflight.clear();
      for (double d : numbers(i)) o.inflight.push_back(std::max(1, static_cast<int>(d)));
    } else if (a == "--inflight-seconds") o.inflightSeconds = number(value(i)), inflightSet = true;
    else if (a == "--inflight-delay") o.inflightDelayMs = static_cast<int>(number(value(i)));
    else if (a == "--window") o.window = std::max(1, static_cast<int>(number(value(i))));
    else if (a == "--memory-seconds") o.memorySeconds = number(value(i)), memorySet = true;
    else if (a == "--memory-rate") o.memoryRate = number(value(i));
    else if (a == "--t2t-metric") o.t2tMetric = value(i);
    else if (a == "--metrics-off") o.metricsOff = true;
    else if (a == "--wrap") o.wrap = splitList(value(i), ' ');
    else if (a == "--attach") o.attach = value(i);
    else if (a == "-h" || a == "--help") usage("");
    else usage("unknown argument " + std::string(a));
  }
  for (const auto& p : o.only)
    if (p != "floor" && p != "market" && p != "memory" && p != "orders" && p != "inflight") usage("unknown phase " + p);
  if (o.quick) {
    if (!secondsSet) o.seconds = 1.5;
    if (!flatSet) o.flatSeconds = 1.5;
    if (!orderSecondsSet) o.orderSeconds = 1;
    o.minOrders = std::min(o.minOrders, 100);
    if (!memorySet) o.memorySeconds = 5;
    if (!inflightSet) o.inflightSeconds = 2;
  }
  if (o.aster.empty()) o.aster = (std::filesystem::path(o.self).parent_path().parent_path() / "bin" / "aster").string();
  o.aster = std::filesystem::absolute(o.aster).string();  // the child runs in a folder of its own
  if (access(o.aster.c_str(), X_OK) != 0) usage("no service binary at " + o.aster);
  return o;
}

bool wanted(const Options& o, const std::string& phase) { return o.only.empty() || o.only.count(phase); }

// ---- tables ----------------------------------------------------------------------------------

// Rows of figures; with repeats each cell is the median of its samples.
class Table {
 public:
  struct Column {
    std::string name;
    int decimals;
  };
  Table(std::string title, std::vector<Column> cols, std::string legend = "")
      : title_(std::move(title)), cols_(std::move(cols)), legend_(std::move(legend)) {}

  void add(const std::string& label, std::vector<double> values) {
    if (!samples_.count(label)) order_.push_back(label);
    samples_[label].push_back(std::move(values));
  }
  bool empty() const { return order_.empty(); }

  void print() const {
    if (empty()) return;
    std::printf("\n%s\n", title_.c_str());
    size_t labelWidth = 4;
    for (const auto& l : order_) labelWidth = std::max(labelWidth, l.size());
    std::vector<size_t> widths;
    for (const auto& c : cols_) widths.push_back(std::max<size_t>(c.name.size(), 9));
    std::printf("  %-*s", static_cast<int>(labelWidth), "");
    for (size_t i = 0; i < cols_.size(); ++i) std::printf("  %*s", static_cast<int>(widths[i]), cols_[i].name.c_str());
    std::printf("\n");
    for (const auto& l : order_) {
      const auto& rows = samples_.at(l);
      std::printf("  %-*s", static_cast<int>(labelWidth), l.c_str());
      for (size_t i = 0; i < cols_.size(); ++i) {
        std::vector<double> v;
        for (const auto& r : rows)
          if (i < r.size() && !std::isnan(r[i])) v.push_back(r[i]);
        if (v.empty()) {
          std::printf("  %*s", static_cast<int>(widths[i]), "-");
          continue;
        }
        std::sort(v.begin(), v.end());
        double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("  %*.*f", static_cast<int>(widths[i]), cols_[i].decimals, med);
      }
      std::printf("\n");
    }
    if (!legend_.empty()) std::printf("%s", legend_.c_str());
  }

 private:
  std::string title_;
  std::vector<Column> cols_;
  std::string legend_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::vector<double>>> samples_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---- the program under test ------------------------------------------------------------------

struct Setup {
  int symbols = 10;
  int accounts = 4;
  int inflight = 1;
  std::string metricsAddr;  // host:port, empty for none
};

std::string serviceConfig(Peers& p, const Setup& s) {
  std::string c = "name: aster-bench\nvenue: " + std::string(kBenchVenue) + "\naster_rest_url: " + p.exchangeREST() +
                  "\naster_ws_url: " + p.exchangeWS() + "\nzentory_ws_url: " + p.hubWS() +
                  "\nbook_depth: 20\nreconnect_base_ms: 200\nreconnect_max_ms: 2000\n" +
                  "max_inflight_commands: " + std::to_string(s.inflight) + "\n";
  if (!s.metricsAddr.empty()) c += "metrics_addr: " + s.metricsAddr + "\n";
  c += "symbols:\n";
  for (const auto& sym : benchSymbols(s.symbols)) c += "  - {aster_symbol: " + sym.aster + ", symbol: " + sym.hub + "}\n";
  c += "accounts:\n";
  for (int a = 1; a <= s.accounts; ++a) {
    c += "  - account_id: a" + std::to_string(a) + "\n    user_address: " + kAddress + "\n    signer_address: " +
         kAddress + "\n    private_key_hex: ${ASTER_PRIVATE_KEY}\n";
  }
  return c;
}

// A free loopback port (taken and given back at once).
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Machine {
  int serviceCpu = -1, benchCpu = -1;
  int niceness = 0;
  int rt = 0;  // SCHED_FIFO priority, 0 when not in the real-time class
};

// The service (or the relay) started and connected to both peers.
class UnderTest {
 public:
  UnderTest(const Options& o, const Machine& m, LoadGen& lg, const std::filesystem::path& dir, const Setup& s,
            bool relay)
      : accounts_(relay ? 0 : s.accounts) {
    std::filesystem::create_directories(dir);
    auto& p = lg.peers();
    std::vector<std::string> args;
    std::string path;
    if (relay) {
      path = o.self;
      args = {"relay", "--hub", p.hubWS(), "--exchange-rest", p.exchangeREST(), "--exchange-ws", p.exchangeWS(),
              "--symbols", std::to_string(s.symbols)};
    } else {
      std::ofstream((dir / "config.yml").string()) << lg.call([&] { return serviceConfig(p, s); });
      path = o.aster;
      args = {"-config", (dir / "config.yml").string()};
      if (!o.wrap.empty()) {
        args.insert(args.begin(), path);
        args.insert(args.begin(), o.wrap.begin() + 1, o.wrap.end());
        path = o.wrap.front();
        if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
      }
    }
    child_ = std::make_unique<Child>(path, args,
                                     std::vector<std::string>{std::string("ASTER_PRIVATE_KEY=") + kKey, "TZ=UTC",
                                                              "ZENTORY_API_KEY="},
                                     dir.string(), (dir / (relay ? "relay.log" : "service.log")).string(), m.serviceCpu);
    for (auto end = Clock::now() + 120s;; std::this_thread::sleep_for(20ms)) {
      if (lg.call([&] { return p.ready(accounts_); })) break;
      if (Clock::now() > end || !child_->running())
        throw std::runtime_error("the program under test did not connect; its log:\n" + child_->logText());
    }
    std::this_thread::sleep_for(500ms);  // start-up requests settle
  }
  ~UnderTest() { stop(); }
  int stop() { return child_->stop(); }
  Child& child() { return *child_; }

 private:
  int accounts_;
  std::unique_ptr<Child> child_;
};

// A profiler or tracer attached to the service for the length of one measured run.
class Attached {
 public:
  Attached(const Options& o, pid_t pid, const std::filesystem::path& dir) {
    if (o.attach.empty()) return;
    static int runs = 0;
    ++runs;
    std::string cmd = o.attach;
    for (size_t p; (p = cmd.find("{pid}")) != std::string::npos;) cmd.replace(p, 5, std::to_string(pid));
    for (size_t p; (p = cmd.find("{n}")) != std::string::npos;) cmd.replace(p, 3, std::to_string(runs));
    auto words = splitList(cmd, ' ');
    std::string path = words.front();
    if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
    child_ = std::make_unique<Child>(path, std::vector<std::string>(words.begin() + 1, words.end()),
                                     std::vector<std::string>{}, dir.string(), (dir / "attached.log").string(), -1);
    std::this_thread::sleep_for(1s);  // let it attach before the load starts
  }
  ~Attached() {
    if (!child_) return;
    kill(child_->pid(), SIGINT);
    for (int i = 0; i < 500 && child_->running(); ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  std::unique_ptr<Child> child_;
};

// ---- market ----------------------------------------------------------------------------------

Table marketTable(const std::string& title) {
  return Table(title,
               {{"sent/s", 0}, {"delivered/s", 0}, {"env dropped", 0}, {"dropped %", 2}, {"svc us/ev", 2},
                {"kernel %", 1}, {"svc cpu %", 1}, {"gen us/ev", 2}},
               "  (sent/s: depth events the exchange wrote per second; delivered/s: snapshot+ticker envelopes\n"
               "   the hub read, halved, per second from the first to the last; env dropped: 2 x sent - received;\n"
               "   svc us/ev: the program's utime+stime over the run / events sent, kernel %: stime's share,\n"
               "   svc cpu %: of one core over the run; gen us/ev: the load generator's own CPU per event)\n");
}

void marketRun(const Options& o, LoadGen& lg, UnderTest& ut, const DepthCycle& cycle, double rate, double seconds,
               Table& table, const std::string& label, const std::filesystem::path& dir) {
  auto& p = lg.peers();
  lg.call([&] { p.resetCounts(); });
  Attached attached(o, ut.child().pid(), dir);
  const auto c0 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const auto g0 = cpuOf(getpid()).value_or(CpuTimes{});
  const auto t0 = Clock::now();
  auto pr = lg.co<Peers::PumpResult>([&] {
    return p.pump(cycle, rate, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                  std::chrono::microseconds(o.tickUs));
  });
  // The service may still be working through what the sockets hold: wait until the hub has
  // heard nothing for a while.
  for (auto giveUp = Clock::now() + 60s; Clock::now() < giveUp; std::this_thread::sleep_for(50ms)) {
    auto last = lg.call([&] { return p.counts().lastMarket; });
    auto quietFor = last ? Clock::now() - *last : Clock::now() - t0;
    if (quietFor > 400ms) break;
  }
  const auto c1 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const auto g1 = cpuOf(getpid()).value_or(CpuTimes{});
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const HubCounts k = lg.call([&] { return p.counts(); });
  const double envelopes = static_cast<double>(k.snapshot + k.ticker);
  const double window = k.firstMarket ? std::chrono::duration<double>(*k.lastMarket - *k.firstMarket).count() : 0;
  const double sent = static_cast<double>(pr.sent);
  const auto svc = c1 - c0;
  const auto gen = g1 - g0;
  table.add(label, {sent / std::max(pr.seconds, 1e-9), window > 0 ? envelopes / 2 / window : 0,
                    2 * sent - envelopes, sent > 0 ? 100 * (2 * sent - envelopes) / (2 * sent) : NAN,
                    sent > 0 ? 1e6 * svc.total() / sent : NAN, svc.total() > 0 ? 100 * svc.system / svc.total() : NAN,
                    100 * svc.total() / wall, sent > 0 ? 1e6 * gen.total() / sent : NAN});
  if (pr.failed) std::printf("  %s: the market connection failed during the run\n", label.c_str());
}

std::string rateLabel(double r) {
  if (r <= 0) return "flat out";
  if (r >= 1000 && std::fmod(r, 1000) == 0) return fmt::format("{}k/s", r / 1000);
  return fmt::format("{}/s", r);
}

// ---- orders ----------------------------------------------------------------------------------

struct HistogramBuckets {
  std::map<double, double> cumulative;  // upper bound (s) -> count
};

// The service's own order-path histogram from /metrics (Prometheus text: NAME_bucket{...,le="x"}
// lines, summed over other labels); nullopt while the service exposes none.
std::optional<HistogramBuckets> scrapeHistogram(LoadGen& lg, const std::string& addr, const std::string& name) {
  if (addr.empty()) return std::nullopt;
  auto r = lg.co<std::optional<net::HttpResponse>>([&]() -> asio::awaitable<std::optional<net::HttpResponse>> {
    auto ex = co_await asio::this_coro::executor;
    net::HttpClient client(ex);
    net::HttpRequest req;
    req.url = "http://" + addr + "/metrics";
    req.timeout = 2s;
    auto got = co_await client.request(Context::background(ex), std::move(req));
    if (!got.ok()) co_return std::nullopt;
    co_return std::move(got.value());
  });
  if (!r || r->status != 200) return std::nullopt;
  HistogramBuckets h;
  std::istringstream in(r->body);
  const std::string prefix = name + "_bucket{";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    auto le = line.find("le=\"");
    auto close = line.find('}');
    if (le == std::string::npos || close == std::string::npos) continue;
    std::string bound = line.substr(le + 4, line.find('"', le + 4) - le - 4);
    double b = bound == "+Inf" ? INFINITY : std::strtod(bound.c_str(), nullptr);
    h.cumulative[b] += std::strtod(line.c_str() + close + 1, nullptr);
  }
  if (h.cumulative.empty()) return std::nullopt;
  return h;
}

// A quantile (in µs) of the difference of two scrapes, interpolated within its bucket.
double histogramQuantile(const HistogramBuckets& before, const HistogramBuckets& after, double q) {
  std::vector<std::pair<double, double>> d;
  for (const auto& [b, c] : after.cumulative) {
    auto it = before.cumulative.find(b);
    d.emplace_back(b, c - (it == before.cumulative.end() ? 0 : it->second));
  }
  if (d.empty() || d.back().second <= 0) return NAN;
  const double target = q * d.back().second;
  double prevBound = 0, prevCount = 0;
  for (const auto& [b, c] : d) {
    if (c >= target) {
      if (std::isinf(b)) return 1e6 * prevBound;
      double f = c > prevCount ? (target - prevCount) / (c - prevCount) : 0;
      return 1e6 * (prevBound + f * (b - prevBound));
    }
    prevBound = b;
    prevCount = c;
  }
  return NAN;
}

Table orderTable(const std::string& title) {
  return Table(title,
               {{"sent", 0}, {"reached", 0}, {"lost", 0}, {"exceptions", 0}, {"p50 us", 1}, {"p99 us", 1}, {"p99.9 us", 1},
                {"max us", 1}, {"svc us/order", 1}, {"kernel %", 1}, {"svc p50", 1}, {"svc p99", 1}, {"svc p99.9", 1}},
               "  (latency: command frame written on the hub socket -> signed POST read whole by the exchange;\n"
               "   lost: commands whose POST never came (the service's order queue was full); exceptions:\n"
               "   exception updates the hub got for the run's orders; svc us/order: the program's CPU time\n"
               "   over the run and its drain (/proc/<pid>/task/*/schedstat: a run of a few hundred orders is\n"
               "   a few ticks of /proc/<pid>/stat), less its idle rate, / orders that reached the exchange\n"
               "   (the dropped commands' handling is in it too); kernel %: stime's share from /proc/<pid>/stat;\n"
               "   svc p50..p99.9: the service's own tick-to-trade histogram from /metrics, '-' while it\n"
               "   exposes none)\n");
}

struct Idle {
  double cpuPerS = 0;
};

Idle measureIdle(UnderTest& ut, Clock::duration d) {
  const double c0 = cpuNsOf(ut.child().pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(d);
  const double c1 = cpuNsOf(ut.child().pid());
  return {(c1 - c0) / 1e9 / std::chrono::duration<double>(Clock::now() - t0).count()};
}

// Waits until the order run's counters stop moving for `quiet` (the last commands are on their
// way or queued behind a slow exchange).
void drainOrders(LoadGen& lg, const std::shared_ptr<OrderRun>& run, Clock::duration quiet) {
  std::pair<uint64_t, uint64_t> seen{~0ull, ~0ull};
  auto still = Clock::now();
  for (auto giveUp = Clock::now() + 120s; Clock::now() < giveUp; std::this_thread::sleep_for(20ms)) {
    auto now = lg.call([&] { return std::pair(run->posts, run->completed); });
    if (now != seen) {
      seen = now;
      still = Clock::now();
    } else if (Clock::now() - still > quiet) {
      return;
    }
  }
}

int64_t gCents = 100000;  // each order run prices from its own range
int gRun = 0;

void orderRun(const Options& o, LoadGen& lg, UnderTest& ut, const Idle& idle, int delayMs, double rate, Table& table,
              const std::string& label, const std::string& metricsAddr, const std::filesystem::path& dir) {
  auto& p = lg.peers();
  const size_t n = static_cast<size_t>(std::max<double>(o.minOrders, rate * o.orderSeconds));
  const std::string tag = "r" + std::to_string(++gRun);
  auto run = lg.call([&] {
    p.setOrderDelay(std::chrono::milliseconds(delayMs));
    return p.newOrderRun(tag, gCents, n, "a1");
  });
  gCents += static_cast<int64_t>(n) + 1000;
  const auto before = scrapeHistogram(lg, metricsAddr, o.t2tMetric);
  Attached attached(o, ut.child().pid(), dir);
  const auto c0 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const double ns0 = cpuNsOf(ut.child().pid());
  const auto t0 = Clock::now();
  (void)lg.co<bool>([&] { return p.sendOrders(run, rate); });
  drainOrders(lg, run, std::chrono::milliseconds(std::max(500, 25 * delayMs)));
  const auto c1 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const double ns1 = cpuNsOf(ut.child().pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = scrapeHistogram(lg, metricsAddr, o.t2tMetric);

  std::vector<double> lat;
  uint64_t outOfOrder = 0, unmatched = 0, posts = 0, exceptions = 0;
  lg.call([&] {
    for (size_t i = 0; i < run->t0.size(); ++i)
      if (run->t1[i] != Clock::time_point{})
        lat.push_back(std::chrono::duration<double, std::micro>(run->t1[i] - run->t0[i]).count());
    outOfOrder = run->outOfOrder;
    unmatched = run->unmatched;
    posts = run->posts;
    exceptions = run->exceptions;
  });
  const auto svc = c1 - c0;
  const double busy = std::max(0.0, (ns1 - ns0) / 1e9 - idle.cpuPerS * wall);
  double s50 = NAN, s99 = NAN, s999 = NAN;
  if (before && after) {
    s50 = histogramQuantile(*before, *after, 0.5);
    s99 = histogramQuantile(*before, *after, 0.99);
    s999 = histogramQuantile(*before, *after, 0.999);
  }
  table.add(label, {static_cast<double>(n), static_cast<double>(lat.size()), static_cast<double>(n - lat.size()),
                    static_cast<double>(exceptions),
                    percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 0.999),
                    lat.empty() ? NAN : *std::max_element(lat.begin(), lat.end()),
                    lat.empty() ? NAN : 1e6 * busy / static_cast<double>(lat.size()),
                    svc.total() > 0 ? 100 * svc.system / svc.total() : NAN, s50, s99, s999});
  if (outOfOrder || unmatched)
    std::printf("  %s: %llu order(s) whose update came before their relaying notice, %llu unmatched POST(s) of %llu\n",
                label.c_str(), static_cast<unsigned long long>(outOfOrder), static_cast<unsigned long long>(unmatched),
                static_cast<unsigned long long>(posts));
}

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
  const std::string metricsAddr = o.metricsOff ? "" : "127.0.0.1:" + std::to_string(freePort());
  UnderTest svc(o, m, lg, dir / "orders", Setup{o.symbols, o.accounts, 1, metricsAddr}, false);
  // Warm-up at a gentle rate, then the idle rate to take out of the figures.
  Table warm = orderTable("");
  Idle none;
  lg.call([&] { lg.peers().setOrderDelay({}); });
  orderRun(o, lg, svc, none, 0, 200, warm, "warm-up", metricsAddr, dir / "orders");
  const Idle idle = measureIdle(svc, o.quick ? 1s : 3s);
  for (int d : o.delaysMs)
    for (double r : o.orderRates)
      orderRun(o, lg, svc, idle, d, r, t.orders, fmt::format("{} ms, {}", d, rateLabel(r)), metricsAddr, dir / "orders");
  const size_t dropped = svc.child().logCount("orders queue full");
  if (dropped) std::printf("  orders: the service logged %zu command(s) dropped on a full orders queue\n", dropped);
  svc.stop();
}

void phaseInflight(const Options& o, const Machine& m, LoadGen& lg, Tables& t, const std::filesystem::path& dir) {
  std::optional<double> one;
  for (int n : o.inflight) {
    UnderTest svc(o, m, lg, dir / ("inflight-" + std::to_string(n)), Setup{o.symbols, o.accounts, n, ""}, false);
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
  std::printf("bench_service: service %s; %zu CPUs allowed; %s; scheduling group nice %d%s; load average %s\n",
              o.aster.c_str(), cpus.size(),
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
  t.inflight.print();
  std::printf("\ntargets: >= 100,000 depth events/s without drops at <= 8 us of service CPU each; order path\n"
              "p50 <= 40 us, p99 <= 100 us at 1,000/s, <= 80 us CPU per order; >= 7x commands/s with 8 in flight\n"
              "at a 20 ms round trip; <= 30 MB resident with 10 symbols and 4 accounts after an hour.\n");
  std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
  return status;
}

