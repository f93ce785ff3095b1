// Queue hand-over and select round on one io_context thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/context.hpp"
#include "core/queue.hpp"

using namespace aster;
namespace asio = boost::asio;

// One value handed from a producer to a consumer that is parked waiting for it: the consumer
// is woken and resumed for every value (the latency path of a queue).
static void BM_QueueHandOverParked(benchmark::State& state) {
  asio::io_context io(1);
  auto ctx = Context::background(io.get_executor()).withCancel();
  Queue<int> q(256);
  int64_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await q.pop(ctx)) ++received;
      },
      asio::detached);
  io.poll();
  int64_t sent = 0;
  for (auto _ : state) {
    q.tryPush(1);
    ++sent;
    while (received < sent) io.run_one();
  }
  ctx.cancel();
  io.run();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_QueueHandOverParked);

// Waiting hand-over into a queue that has room, drained in batches (the throughput path).
static void BM_QueueHandOverBatched(benchmark::State& state) {
  asio::io_context io(1);
  auto ctx = Context::background(io.get_executor());
  Queue<int> q(256);
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) q.tryPush(i);
    while (auto v = q.tryPop()) benchmark::DoNotOptimize(*v), ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_QueueHandOverBatched);

// One select round: the consumer waits on three queues, a ticker deadline and the
// cancellation; a value arrives on one of the queues; the consumer wakes, polls all sources,
// takes it and waits again.
static void BM_SelectRound(benchmark::State& state) {
  asio::io_context io(1);
  auto ctx = Context::background(io.get_executor()).withCancel();
  Queue<int> a(16), b(16), c(64);
  Waker w;
  a.setListener(&w);
  b.setListener(&w);
  c.setListener(&w);
  int64_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tick = Clock::now() + std::chrono::seconds(1);
        for (;;) {
          bool any = false;
          if (a.tryPop()) ++received, any = true;
          if (b.tryPop()) ++received, any = true;
          if (c.tryPop()) ++received, any = true;
          if (Clock::now() >= tick) tick += std::chrono::seconds(1), any = true;
          if (any) continue;
          if (co_await w.wait(ctx, tick) == Waker::Wake::done) co_return;
        }
      },
      asio::detached);
  io.poll();
  int64_t sent = 0;
  Queue<int>* qs[] = {&a, &b, &c};
  for (auto _ : state) {
    qs[sent % 3]->tryPush(1);
    ++sent;
    while (received < sent) io.run_one();
  }
  ctx.cancel();
  io.run();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_SelectRound);
