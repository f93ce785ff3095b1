// What the metrics add to one order and to one market event: the same calls the service makes
// on those paths, with a registry installed (metrics_addr set) and without (every handle empty).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/context.hpp"
#include "core/metrics.hpp"

using namespace aster;

namespace {

struct Handles {
  metrics::Counter command;
  metrics::AccountOrders account;
  metrics::Histogram signing, rest, lag;
  metrics::OrderStages stages;
  metrics::SymbolMarket market;
  explicit Handles(bool on, metrics::Registry& reg) {
    metrics::install(on ? &reg : nullptr);
    account = metrics::account("acc-1");
    signing = metrics::signing();
    rest = metrics::rest("POST", "/fapi/v3/order");
    stages = metrics::orderStages();
    lag = metrics::streamLag("market");
    market = metrics::market("BTC-USDT");
  }
  ~Handles() { metrics::install(nullptr); }
};

// One placed order: the frame's read stamp and the stages' stamps, the command count, the
// stamped context, signing timed, the request's write observed on the order path and its stages,
// its latency, the placement, the reply, and the relaying and open envelopes written to the hub
// (the open one answering the reply).
void BM_OrderPathMetrics(benchmark::State& state) {
  metrics::Registry reg;
  Handles h(state.range(0) != 0, reg);
  Context root;
  for (auto _ : state) {
    const auto readAt = metrics::frameReadAt();
    const auto routedAt = metrics::nowIfStamped(readAt);
    const auto takenAt = metrics::nowIfStamped(readAt);
    metrics::command("place").inc();
    Context ctx = metrics::stamped(root, readAt, routedAt, takenAt);
    const auto signStart = h.signing ? Clock::now() : Clock::time_point{};
    if (h.signing) h.signing.observe(Clock::now() - signStart);
    metrics::requestSigned(ctx.commandStamp());
    const auto sentAt = h.rest ? Clock::now() : Clock::time_point{};
    if (auto* s = ctx.commandStamp()) metrics::requestWritten(h.stages, *s, Clock::now());
    h.rest.observe(Clock::now() - sentAt);
    metrics::replyRead(ctx.commandStamp());
    h.account.placed.inc();
    metrics::envelopePublished("order");
    if (auto replyAt = metrics::takeReply(ctx); replyAt != Clock::time_point{})
      h.stages[metrics::OrderStage::answered].observe(Clock::now() - replyAt);
    metrics::envelopePublished("order");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_OrderPathMetrics)->Arg(0)->Arg(1)->ArgNames({"on"});

// One depth event: received, its lag, the snapshot and ticker handed over and written.
void BM_MarketEventMetrics(benchmark::State& state) {
  metrics::Registry reg;
  Handles h(state.range(0) != 0, reg);
  const int64_t eventMs = 1'700'000'000'000;
  for (auto _ : state) {
    h.market.depth.inc();
    metrics::observeLagMs(h.lag, eventMs);
    h.market.published.inc();
    h.market.published.inc();
    metrics::envelopePublished("snapshot");
    metrics::envelopePublished("ticker");
  }
}
BENCHMARK(BM_MarketEventMetrics)->Arg(0)->Arg(1)->ArgNames({"on"});

}  // namespace
