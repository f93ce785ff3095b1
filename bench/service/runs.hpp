/*
 * Drives one measured run at a time and adds its numbers as a row to a Table. Work on the load
 * generator's side goes through lg.call or lg.co; the service's CPU, read from /proc before and
 * after, is subtracted to get what the run cost. Market runs pump depth events and count the
 * envelopes the hub receives. Order runs send commands, wait for the counters to settle, then
 * compare /metrics scrapes taken before and after. Order runs share three globals: a price range,
 * a run counter and the last way system calls were counted, so each run depends on the runs before
 * it.
 */
#pragma once
// One measured run of bench_service: market data at a rate, or order commands at a rate, with
// the service's CPU, what crossed the sockets and the service's own order-path histogram, as a
// row of a table.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "figures.hpp"
#include "net/http.hpp"
#include "options.hpp"
#include "peers.hpp"
#include "proc.hpp"
#include "syscalls.hpp"
#include "undertest.hpp"

namespace aster::bench {

using namespace std::chrono_literals;

// ---- market ----------------------------------------------------------------------------------

inline Table marketTable(const std::string& title) {
  // The column order here must match the order of values that marketRun passes to table.add.
  return Table(title,
               {{"sent/s", 0}, {"delivered/s", 0}, {"env dropped", 0}, {"dropped %", 2}, {"svc us/ev", 2},
                {"kernel %", 1}, {"svc cpu %", 1}, {"gen us/ev", 2}},
               "  (sent/s: depth events the exchange wrote per second; delivered/s: snapshot+ticker envelopes\n"
               "   the hub read, halved, per second from the first to the last; env dropped: 2 x sent - received;\n"
               "   svc us/ev: the program's utime+stime over the run / events sent, kernel %: stime's share,\n"
               "   svc cpu %: of one core over the run; gen us/ev: the load generator's own CPU per event)\n");
}

inline void marketRun(const Options& o, LoadGen& lg, UnderTest& ut, const DepthCycle& cycle, double rate, double seconds,
               Table& table, const std::string& label, const std::filesystem::path& dir) {
  auto& p = lg.peers();
  // Counters are reset on the load generator's side, so hub counts and first/last times cover this
  // run only.
  lg.call([&] { p.resetCounts(); });
  Attached attached(o, ut.child().pid(), dir);
  // A failed /proc read counts as zero times, so the CPU difference can come out wrong rather than
  // fail.
  const auto c0 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const auto g0 = cpuOf(getpid()).value_or(CpuTimes{});
  const auto t0 = Clock::now();
  // Blocks until the pump ends; pr.seconds is the pump's own duration, which the sent/s column
  // uses.
  auto pr = lg.co<Peers::PumpResult>([&] {
    return p.pump(cycle, rate, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                  std::chrono::microseconds(o.tickUs));
  });
  // The service may still be working through what the sockets hold: wait until the hub has
  // heard nothing for a while.
  for (auto giveUp = Clock::now() + 60s; Clock::now() < giveUp; std::this_thread::sleep_for(50ms)) {
    // lastMarket is empty until the hub receives a market envelope, so quiet time is then measured
    // from t0. The loop stops after 400 ms of quiet, or after 60 s even if envelopes still arrive.
    auto last = lg.call([&] { return p.counts().lastMarket; });
    auto quietFor = last ? Clock::now() - *last : Clock::now() - t0;
    if (quietFor > 400ms) break;
  }
  const auto c1 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const auto g1 = cpuOf(getpid()).value_or(CpuTimes{});
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const HubCounts k = lg.call([&] { return p.counts(); });
  const double envelopes = static_cast<double>(k.snapshot + k.ticker);
  // The delivery window runs from the first market envelope to the last; with none it is 0, and
  // delivered/s is then 0.
  const double window = k.firstMarket ? std::chrono::duration<double>(*k.lastMarket - *k.firstMarket).count() : 0;
  const double sent = static_cast<double>(pr.sent);
  const auto svc = c1 - c0;
  const auto gen = g1 - g0;
  // Each event should produce two envelopes. For example, 10000 events sent and 19990 envelopes
  // read give 10 dropped, 0.05 %. Over a 5 s window that is 19990 / 2 / 5 = 1999 delivered per
  // second.
  table.add(label, {sent / std::max(pr.seconds, 1e-9), window > 0 ? envelopes / 2 / window : 0,
                    2 * sent - envelopes, sent > 0 ? 100 * (2 * sent - envelopes) / (2 * sent) : NAN,
                    sent > 0 ? 1e6 * svc.total() / sent : NAN, svc.total() > 0 ? 100 * svc.system / svc.total() : NAN,
                    100 * svc.total() / wall, sent > 0 ? 1e6 * gen.total() / sent : NAN});
  if (pr.failed) std::printf("  %s: the market connection failed during the run\n", label.c_str());
}

inline std::string rateLabel(double r) {
  // A rate of 0 or less labels an unpaced run; 5000 becomes "5k/s" and 2500 stays "2500/s".
  if (r <= 0) return "flat out";
  if (r >= 1000 && std::fmod(r, 1000) == 0) return fmt::format("{}k/s", r / 1000);
  return fmt::format("{}/s", r);
}

// ---- orders ----------------------------------------------------------------------------------

struct HistogramBuckets {
  // The map is ordered by bound, so +Inf is the last entry and holds the total count.
  std::map<double, double> cumulative;  // upper bound (s) -> count
};

// The service's /metrics text; nullopt while it serves none.
inline std::optional<std::string> scrapeMetrics(LoadGen& lg, const std::string& addr) {
  // An empty address means no metrics endpoint, so no request is made.
  if (addr.empty()) return std::nullopt;
  // The request runs as a coroutine on the load generator with a 2 s timeout. A transport failure
  // or a non-200 status gives nullopt.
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
  return std::move(r->body);
}

// One histogram of a /metrics text (Prometheus text: NAME_bucket{...,le="x"} lines), of the
// series whose labels hold `having` (a label="value" pair; empty: all of them, summed);
// nullopt when there is none.
inline std::optional<HistogramBuckets> histogramOf(const std::optional<std::string>& text, const std::string& name,
                                                   const std::string& having = "") {
  if (!text) return std::nullopt;
  HistogramBuckets h;
  std::istringstream in(*text);
  const std::string prefix = name + "_bucket{";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    auto le = line.find("le=\"");
    auto close = line.find('}');
    if (le == std::string::npos || close == std::string::npos) continue;
    // The `having` filter is checked only in the label part, before '}', so the sample value
    // cannot match it.
    if (!having.empty() && line.substr(0, close).find(having) == std::string::npos) continue;
    std::string bound = line.substr(le + 4, line.find('"', le + 4) - le - 4);
    double b = bound == "+Inf" ? INFINITY : std::strtod(bound.c_str(), nullptr);
    // The sample value follows '}'. Series with the same le are summed: two series at le="0.001"
    // with 3 and 5 give 8.
    h.cumulative[b] += std::strtod(line.c_str() + close + 1, nullptr);
  }
  if (h.cumulative.empty()) return std::nullopt;
  return h;
}

// The service's own order-path histogram from /metrics, summed over other labels; nullopt while
// the service exposes none.
inline std::optional<HistogramBuckets> scrapeHistogram(LoadGen& lg, const std::string& addr, const std::string& name) {
  return histogramOf(scrapeMetrics(lg, addr), name);
}

// The stages of the service's order path (aster_order_stage_seconds{stage}), in path order.
inline constexpr std::array<const char*, 5> kStages{"routed", "taken", "signed", "written", "answered"};

// A quantile (in µs) of the difference of two scrapes, interpolated within its bucket.
inline double histogramQuantile(const HistogramBuckets& before, const HistogramBuckets& after, double q) {
  // Per-bucket counts of this run are after minus before. A bound missing from `before` counts as
  // 0; bounds only in `before` are ignored.
  std::vector<std::pair<double, double>> d;
  for (const auto& [b, c] : after.cumulative) {
    auto it = before.cumulative.find(b);
    d.emplace_back(b, c - (it == before.cumulative.end() ? 0 : it->second));
  }
  // No observations between the two scrapes gives NAN.
  if (d.empty() || d.back().second <= 0) return NAN;
  const double target = q * d.back().second;
  double prevBound = 0, prevCount = 0;
  for (const auto& [b, c] : d) {
    // Interpolates linearly from the previous bound; the first bucket starts at 0. For example, d
    // = {0.001:10, 0.002:30, +Inf:30} with q=0.5 gives target 15, f=(15-10)/(30-10)=0.25, so
    // 1e6×(0.001+0.25×0.001) = 1250 µs.
    if (c >= target) {
      // A target inside the +Inf bucket has no upper bound, so the last finite bound is returned.
      if (std::isinf(b)) return 1e6 * prevBound;
      double f = c > prevCount ? (target - prevCount) / (c - prevCount) : 0;
      return 1e6 * (prevBound + f * (b - prevBound));
    }
    prevBound = b;
    prevCount = c;
  }
  return NAN;
}

inline Table orderTable(const std::string& title) {
  // As with marketTable, the columns must stay in the order orderRun adds its values.
  return Table(title,
               {{"sent", 0}, {"reached", 0}, {"lost", 0}, {"exceptions", 0}, {"p50 us", 1}, {"p99 us", 1}, {"p99.9 us", 1},
                {"max us", 1}, {"svc us/order", 1}, {"kernel %", 1}, {"syscalls/order", 1}, {"svc p50", 1}, {"svc p99", 1},
                {"svc p99.9", 1}},
               "  (latency: command frame written on the hub socket -> signed POST read whole by the exchange;\n"
               "   lost: commands whose POST never came (the service's order queue was full); exceptions:\n"
               "   exception updates the hub got for the run's orders; svc us/order: the program's CPU time\n"
               "   over the run and its drain (/proc/<pid>/task/*/schedstat: a run of a few hundred orders is\n"
               "   a few ticks of /proc/<pid>/stat), less its idle rate, / orders that reached the exchange\n"
               "   (the dropped commands' handling is in it too); kernel %: stime's share from /proc/<pid>/stat;\n"
               "   syscalls/order: the program's system calls over the run and its drain / orders that reached\n"
               "   the exchange (how they were counted is printed before the tables);\n"
               "   svc p50..p99.9: the service's own tick-to-trade histogram from /metrics, '-' while it\n"
               "   exposes none)\n");
}

inline Table stageTable(const std::string& title) {
  return Table(title, {{"count", 0}, {"p50 us", 1}, {"p99 us", 1}, {"p99.9 us", 1}},
               "  (the service's aster_order_stage_seconds over the run, from /metrics: routed = frame read ->\n"
               "   account queue, taken -> taken up by the manager, signed -> first request signed (the relaying\n"
               "   notice is written to the hub before), written -> request on the exchange socket; answered =\n"
               "   exchange reply read -> its update written to the hub; 'tick-to-trade' = aster_order_path_seconds,\n"
               "   the first four together)\n");
}

// How each run's system calls were counted (the last run's way).
inline SyscallCount::Source gSyscallSource = SyscallCount::Source::none;

struct Idle {
  // CPU seconds the service burns per wall second while no load is sent.
  double cpuPerS = 0;
};

inline Idle measureIdle(UnderTest& ut, Clock::duration d) {
  // Sleeps for d and divides the CPU nanoseconds spent by the measured wall time. orderRun
  // subtracts this rate times its own duration.
  const double c0 = cpuNsOf(ut.child().pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(d);
  const double c1 = cpuNsOf(ut.child().pid());
  return {(c1 - c0) / 1e9 / std::chrono::duration<double>(Clock::now() - t0).count()};
}

// Waits until the order run's counters stop moving for `quiet` (the last commands are on their
// way or queued behind a slow exchange).
inline void drainOrders(LoadGen& lg, const std::shared_ptr<OrderRun>& run, Clock::duration quiet) {
  // Starts at a pair no real count reaches, so the first sample always counts as movement and
  // restarts the quiet clock.
  std::pair<uint64_t, uint64_t> seen{~0ull, ~0ull};
  auto still = Clock::now();
  // Polls every 20 ms and returns after `quiet` with neither posts nor completed changing. After
  // 120 s it gives up even while they still move.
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

// Each run moves the base up by its order count plus 1000, so no two runs use the same prices.
// gRun numbers the tags r1, r2, and so on.
inline int64_t gCents = 100000;  // each order run prices from its own range
inline int gRun = 0;

inline void orderRun(const Options& o, LoadGen& lg, UnderTest& ut, const Idle& idle, int delayMs, double rate, Table& table,
              const std::string& label, const std::string& metricsAddr, const std::filesystem::path& dir,
              Table* stages = nullptr) {
  auto& p = lg.peers();
  // At least minOrders commands: rate 200 over orderSeconds 5 gives 1000 unless minOrders is
  // larger.
  const size_t n = static_cast<size_t>(std::max<double>(o.minOrders, rate * o.orderSeconds));
  const std::string tag = "r" + std::to_string(++gRun);
  auto run = lg.call([&] {
    // The exchange's delay is set before the run is created, inside the same call.
    p.setOrderDelay(std::chrono::milliseconds(delayMs));
    return p.newOrderRun(tag, gCents, n, "a1");
  });
  gCents += static_cast<int64_t>(n) + 1000;
  // The whole scraped text is kept so that stage histograms can be read from the same scrape
  // later.
  const auto beforeText = scrapeMetrics(lg, metricsAddr);
  const auto before = histogramOf(beforeText, o.t2tMetric);
  Attached attached(o, ut.child().pid(), dir);
  SyscallCount calls(ut.child().pid(), dir, o.perf);
  const auto c0 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const double ns0 = cpuNsOf(ut.child().pid());
  const auto t0 = Clock::now();
  (void)lg.co<bool>([&] { return p.sendOrders(run, rate); });
  // The quiet window grows with the exchange delay: 40 ms gives max(500, 1000) = 1000 ms.
  drainOrders(lg, run, std::chrono::milliseconds(std::max(500, 25 * delayMs)));
  const auto c1 = cpuOf(ut.child().pid()).value_or(CpuTimes{});
  const double ns1 = cpuNsOf(ut.child().pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Counting stops only after the drain, so system calls made while handling queued commands are
  // included.
  const auto [syscalls, syscallSource] = calls.stop();
  gSyscallSource = syscallSource;
  const auto afterText = scrapeMetrics(lg, metricsAddr);
  const auto after = histogramOf(afterText, o.t2tMetric);

  std::vector<double> lat;
  uint64_t outOfOrder = 0, unmatched = 0, posts = 0, exceptions = 0;
  lg.call([&] {
    // Only orders with a recorded t1 count as reached; every other order is counted as lost.
    for (size_t i = 0; i < run->t0.size(); ++i)
      if (run->t1[i] != Clock::time_point{})
        lat.push_back(std::chrono::duration<double, std::micro>(run->t1[i] - run->t0[i]).count());
    outOfOrder = run->outOfOrder;
    unmatched = run->unmatched;
    posts = run->posts;
    exceptions = run->exceptions;
  });
  const auto svc = c1 - c0;
  // CPU minus the idle rate over the same wall time, floored at 0. For example, 0.3 s used in 2 s
  // with an idle rate of 0.05 gives 0.2 s busy; spread over 400 reached orders that is 500 µs per
  // order.
  const double busy = std::max(0.0, (ns1 - ns0) / 1e9 - idle.cpuPerS * wall);
  double s50 = NAN, s99 = NAN, s999 = NAN;
  // Service quantiles need the histogram in both scrapes; otherwise they stay NAN and show as '-'.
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
                    svc.total() > 0 ? 100 * svc.system / svc.total() : NAN,
                    syscallSource != SyscallCount::Source::none && !lat.empty()
                        ? syscalls / static_cast<double>(lat.size())
                        : NAN,
                    s50, s99, s999});
  if (stages) {
    auto quantiles = [&](const std::string& lbl, const std::optional<HistogramBuckets>& b,
                         const std::optional<HistogramBuckets>& a) {
      if (!b || !a) return;
      // The last map entry is +Inf, so its difference is the number of observations during the
      // run.
      const double count = a->cumulative.rbegin()->second - b->cumulative.rbegin()->second;
      stages->add(lbl, {count, histogramQuantile(*b, *a, 0.5), histogramQuantile(*b, *a, 0.99),
                        histogramQuantile(*b, *a, 0.999)});
    };
    quantiles(label + " tick-to-trade", before, after);
    for (const char* st : kStages) {
      // Each stage is read by filtering the series on its stage label, from the same two texts as
      // tick-to-trade.
      const std::string having = std::string("stage=\"") + st + "\"";
      quantiles(label + " " + st, histogramOf(beforeText, "aster_order_stage_seconds", having),
                histogramOf(afterText, "aster_order_stage_seconds", having));
    }
  }
  // Ordering and matching problems are printed only when they occurred, below the table.
  if (outOfOrder || unmatched)
    std::printf("  %s: %llu order(s) whose update came before their relaying notice, %llu unmatched POST(s) of %llu\n",
                label.c_str(), static_cast<unsigned long long>(outOfOrder), static_cast<unsigned long long>(unmatched),
                static_cast<unsigned long long>(posts));
}

}  // namespace aster::bench
