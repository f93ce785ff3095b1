// Market data path: one depth event from exchange text to hub frames, in pieces and whole, and
// a loopback run where a scripted exchange pushes depth frames as fast as the stream client,
// the publisher and a consumer of the outbound queue take them.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "market/market.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

// The benchmark targets link the base libraries and the exchange area only; the publisher's
// single unit is compiled into this program.

namespace {

using namespace aster;
using namespace std::chrono_literals;

// A 20-level depth event as the exchange sends it.
std::string depthEventText(int64_t t = 1718000000123) {
  std::string s = R"({"e":"depthUpdate","E":)" + std::to_string(t) + R"(,"T":)" + std::to_string(t - 3) +
                  R"(,"s":"BTCUSDT","U":5130000001,"u":5130000042,"pu":5130000000,"b":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += "[\"" + std::to_string(67250 - i) + "." + std::to_string(10 + i) + "\",\"" + std::to_string(i % 7) + "." +
         std::to_string(100 + 37 * i) + "\"]";
  }
  s += "],\"a\":[";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += "[\"" + std::to_string(67251 + i) + "." + std::to_string(20 + i) + "\",\"" + std::to_string(i % 5) + "." +
         std::to_string(200 + 13 * i) + "\"]";
  }
  s += "]}";
  return s;
}

Config benchConfig(std::string wsURL = "ws://127.0.0.1:1") {
  Config c = defaults();
  c.AsterWSURL = std::move(wsURL);
  c.Name = "aster-connector";
  c.Venue = "aster";
  c.ReconnectBaseMs = 100;
  c.ReconnectMaxMs = 1000;
  return c;
}
const SymbolConfig kBTC{"BTCUSDT", "BTC-USDT"};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Exchange text in, queued depth event out: type peek, typed decode into the reused record,
// the copy handed to the queue.
void BM_DispatchDepthEvent(benchmark::State& state) {
  const std::string msg = depthEventText();
  MarketStream ws(benchConfig(), 20, nullptr);
  DepthEventQueue q(kDepthQueueCapacity);
  ws.subscribeDepth("BTCUSDT", q);
  for (auto _ : state) {
    ws.dispatch(msg);
    auto ev = q.tryPop();
    if (!ev) state.SkipWithError("not dispatched");
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_DispatchDepthEvent);

// A decoded event to the snapshot and ticker pub frames the hub writer sends.
void BM_BuildAndEncodeSnapshotTicker(benchmark::State& state) {
  AsterDepthEvent ev;
  if (!json::decode(depthEventText(), ev).ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  const Config cfg = benchConfig();
  for (auto _ : state) {
    auto built = buildDepthEnvelopes(cfg, kBTC, ev);
    std::string f1 = encodePubFrame(built.snapshot), f2 = encodePubFrame(built.ticker);
    benchmark::DoNotOptimize(f1);
    benchmark::DoNotOptimize(f2);
  }
}
BENCHMARK(BM_BuildAndEncodeSnapshotTicker);

// The whole per-event work without the network: dispatch, build, encode both frames.
void BM_DepthEventToFrames(benchmark::State& state) {
  const std::string msg = depthEventText();
  const Config cfg = benchConfig();
  MarketStream ws(cfg, 20, nullptr);
  DepthEventQueue q(kDepthQueueCapacity);
  ws.subscribeDepth("BTCUSDT", q);
  for (auto _ : state) {
    ws.dispatch(msg);
    auto ev = q.tryPop();
    auto built = buildDepthEnvelopes(cfg, kBTC, *ev);
    std::string f1 = encodePubFrame(built.snapshot), f2 = encodePubFrame(built.ticker);
    benchmark::DoNotOptimize(f1);
    benchmark::DoNotOptimize(f2);
  }
}
BENCHMARK(BM_DepthEventToFrames);

// Loopback: the exchange (its own thread) writes `events` depth frames back to back; this
// thread runs the stream client, the symbol's publisher and a consumer that turns every
// envelope of the outbound queue into its pub frame. Counters: events/s from the first frame
// read to the last envelope consumed, and every event or envelope dropped on the way.
void BM_LoopbackThroughput(benchmark::State& state) {
  const int64_t events = state.range(0);
  log::setSink([](std::string_view) {});
  for (auto _ : state) {
    asio::io_context exIo;
    net::HttpServer exchange(exIo.get_executor());
    const std::string frame = depthEventText();
    std::atomic<int64_t> sent{0};
    exchange.setWebSocketHandler(nullptr, [&](std::shared_ptr<net::WsConn> c, net::HttpServerRequest) -> asio::awaitable<void> {
      auto sub = co_await c->read();  // the SUBSCRIBE message
      if (!sub.ok()) co_return;
      for (int64_t i = 0; i < events; ++i) {
        if (!(co_await c->write(frame)).ok()) co_return;
        sent.fetch_add(1, std::memory_order_relaxed);
      }
      (void)co_await c->read();  // until the client goes away
    });
    auto port = exchange.listen(0);
    if (!port.ok()) {
      state.SkipWithError("listen failed");
      break;
    }
    std::thread exThread([&] { exIo.run(); });

    asio::io_context io;
    auto root = Context::background(io.get_executor());
    auto ctx = root.withCancel();
    const Config cfg = benchConfig(exchange.url("ws"));
    DepthEventQueue depth(kDepthQueueCapacity);
    AggTradeQueue trades(kAggTradeQueueCapacity);
    OutboundQueue out(256);
    out.setLinkUp(true);  // as while the hub link runs: nothing conflated
    auto live = std::make_shared<LivePriceState>();
    MarketStream ws(cfg, 20, nullptr);
    ws.subscribeDepth("BTCUSDT", depth);
    ws.subscribeAggTrade("BTCUSDT", trades);

    int64_t envelopes = 0, frameBytes = 0;
    std::vector<Envelope> batch;
    Clock::time_point first{}, last{};
    asio::co_spawn(io, ws.run(ctx), asio::detached);
    asio::co_spawn(io, runMarket(ctx, cfg, kBTC, depth, trades, live, out), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            // Stop when every event came through, or when nothing arrives for a second.
            auto w = co_await out.waitReady(ctx, Clock::now() + 1s);
            if (w != Waker::Wake::notified) break;
            batch.clear();
            out.take(batch, out.size());
            for (const auto& env : batch) {
              if (envelopes == 0) first = Clock::now();
              std::string f = encodePubFrame(env);
              frameBytes += static_cast<int64_t>(f.size());
              ++envelopes;
            }
            last = Clock::now();
            if (envelopes >= 2 * events) break;
          }
          ctx.cancel();
        },
        asio::detached);
    const double cpu0 = threadCpuSeconds();
    io.run();
    const double cpu = threadCpuSeconds() - cpu0;
    exIo.stop();
    exThread.join();

    const double secs = std::chrono::duration<double>(last - first).count();
    const int64_t depthDrops = static_cast<int64_t>(ws.dropped());
    state.SetIterationTime(secs);
    state.counters["events_per_s"] = secs > 0 ? static_cast<double>(envelopes / 2) / secs : 0;
    // The service's own core: events per second of this thread's CPU time (the figure that holds
    // when other processes share the machine).
    state.counters["events_per_cpu_s"] = cpu > 0 ? static_cast<double>(envelopes / 2) / cpu : 0;
    state.counters["events_sent"] = static_cast<double>(sent.load());
    state.counters["depth_drops"] = static_cast<double>(depthDrops);
    state.counters["envelope_drops"] = static_cast<double>(2 * (events - depthDrops) - envelopes);
    state.counters["frame_MB"] = static_cast<double>(frameBytes) / 1e6;
  }
  log::setSink(nullptr);
}
BENCHMARK(BM_LoopbackThroughput)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
