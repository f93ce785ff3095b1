#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <random>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/backoff.hpp"
#include "core/closer.hpp"
#include "core/context.hpp"
#include "core/queue.hpp"
#include "core/select.hpp"
#include "core/ticker.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using aster::testing::runCo;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  asio::io_context io;
  auto root = Context::background(io.get_executor()).withCancel();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  auto sibling = root.withCancel();
  int fired = 0;
  auto reg = grandchild.onDone([&] { ++fired; });
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(grandchild.err().text, "context canceled");
  root.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(fired, 1);  // callbacks run once
}

TEST(Context, DeadlineEndsTheChildWithItsOwnError) {
  asio::io_context io;
  auto root = Context::background(io.get_executor()).withCancel();
  auto child = root.withTimeout(20ms);
  auto inner = child.withTimeout(1h);
  EXPECT_EQ(inner.deadline(), child.deadline());  // the earlier deadline wins
  runCo(io, inner.wait());
  EXPECT_TRUE(child.deadlineExceeded());
  EXPECT_EQ(inner.err().text, "context deadline exceeded");
  EXPECT_FALSE(root.done());
}

TEST(Context, OnDoneAfterEndRunsAtOnceAndRegistrationUnregisters) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor()).withCancel();
  int n = 0;
  {
    auto reg = ctx.onDone([&] { ++n; });
  }  // released before the end: never runs
  ctx.cancel();
  EXPECT_EQ(n, 0);
  auto reg = ctx.onDone([&] { ++n; });
  EXPECT_EQ(n, 1);
}

TEST(Context, SleepReturnsFalseWhenCancelled) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor()).withCancel();
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { ctx.cancel(); });
  EXPECT_FALSE(runCo(io, sleepFor(ctx, 1h)));
  auto ctx2 = Context::background(io.get_executor());
  EXPECT_TRUE(runCo(io, sleepFor(ctx2, 1ms)));
}

TEST(Queue, OfferAndDropRefusesWhenFull) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(4));
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 4);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

// The ring keeps the order across its growth and its wrap-around, whatever the mix of
// operations.
TEST(Queue, OrderKeptAcrossGrowthAndWrapAround) {
  Queue<int> q(10);
  std::vector<int> got;
  int next = 0;
  // Pushes then pops in rounds of different sizes: the ring grows (4, 8, 10), fills and wraps.
  const std::vector<std::pair<int, int>> rounds = {{3, 2}, {7, 6}, {8, 8}, {5, 5}, {8, 3}, {3, 9}, {9, 9}};
  for (auto [pushes, pops] : rounds) {
    for (int i = 0; i < pushes; ++i) EXPECT_TRUE(q.tryPush(next++));
    if (q.size() == 10) EXPECT_FALSE(q.tryPush(-1));
    for (int i = 0; i < pops; ++i) got.push_back(*q.tryPop());
  }
  while (auto v = q.tryPop()) got.push_back(*v);
  std::vector<int> want(static_cast<size_t>(next));
  for (int i = 0; i < next; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(got, want);
}

// A copy offered goes into a slot that holds memory the consumer handed back, and a value
// swapped in brings that memory back to the producer: once warm (a buffer per slot, the
// producer's and the consumer's own), a steady flow allocates nothing either way.
TEST(Queue, HandOversReuseTheMemoryHandedBack) {
  for (bool swapIn : {false, true}) {
    SCOPED_TRACE(swapIn ? "swapped in" : "copied in");
    Queue<std::vector<int>> q(2);
    std::vector<int> produced, consumed;
    std::set<const int*> warm;
    for (int round = 0; round < 40; ++round) {
      produced.assign(static_cast<size_t>(100 - round), round);
      const std::vector<int> sent = produced;
      ASSERT_TRUE(swapIn ? q.tryPushSwap(produced) : q.tryPushCopy(produced));
      ASSERT_TRUE(q.tryPopInto(consumed));
      EXPECT_EQ(consumed, sent);
      if (round < 5) {
        warm.insert(consumed.data());
      } else {
        EXPECT_TRUE(warm.count(consumed.data())) << "a new buffer in round " << round;
      }
    }
    EXPECT_EQ(warm.size(), swapIn ? 4u : 3u);  // the producer's own buffer circulates too
    EXPECT_FALSE(q.tryPopInto(consumed));
    // Full: nothing is taken, and the producer keeps its value.
    std::vector<int> v{1}, w{2}, x{3};
    ASSERT_TRUE(q.tryPushSwap(v));
    ASSERT_TRUE(q.tryPushSwap(w));
    EXPECT_FALSE(q.tryPushSwap(x));
    EXPECT_EQ(x, std::vector<int>{3});
  }
}

TEST(Queue, WaitingHandOverGivesUpWhenTheContextEnds) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor()).withTimeout(20ms);
  Queue<int> q(1);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_FALSE(runCo(io, q.push(2, ctx)));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.tryPop(), 1);
}

TEST(Queue, WaitingHandOverWaitsForRoom) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  Queue<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto v = co_await q.pop(ctx);
          got.push_back(*v);
        }
      },
      asio::detached);
  EXPECT_TRUE(runCo(io, q.push(2, ctx)));
  EXPECT_TRUE(runCo(io, q.push(3, ctx)));
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Several producers, both hand-over rules, one consumer selecting over two queues (and an
// absent third), a ticker and the cancellation: every value accepted by a queue is seen
// exactly once, in each producer's order.
TEST(Select, MixedProducersLoseNothing) {
  asio::io_context io;
  auto root = Context::background(io.get_executor()).withCancel();
  Queue<std::pair<int, int>> a(4), b(3);

  constexpr int kProducers = 6, kPerProducer = 400;
  std::vector<int> accepted(kProducers, 0);
  std::vector<std::vector<int>> seen(kProducers);
  int producersLeft = kProducers;
  int ticks = 0;

  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        io,
        [&, p]() -> asio::awaitable<void> {
          std::mt19937 rng(p);
          auto& q = (p % 2) ? a : b;
          for (int i = 0; i < kPerProducer; ++i) {
            if (p < 3) {  // waiting hand-over: never drops
              if (co_await q.push({p, i}, root)) ++accepted[p];
            } else if (q.tryPush({p, i})) {  // offer and drop
              ++accepted[p];
            }
            if (rng() % 4 == 0) co_await sleepFor(root, std::chrono::microseconds(rng() % 200));
          }
          --producersLeft;
        },
        asio::detached);
  }

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        QueueSelect sources(&a, &b, static_cast<Queue<int>*>(nullptr));
        auto nextTick = Clock::now() + 1ms;
        for (;;) {
          bool any = false;
          while (auto v = a.tryPop()) seen[v->first].push_back(v->second), any = true;
          while (auto v = b.tryPop()) seen[v->first].push_back(v->second), any = true;
          if (Clock::now() >= nextTick) {
            ++ticks;
            nextTick += 1ms;
            any = true;
          }
          if (producersLeft == 0 && a.empty() && b.empty()) root.cancel();
          if (any) continue;
          if (co_await sources.wait(root, nextTick) == Waker::Wake::done) co_return;
        }
      },
      asio::detached);
  io.run();

  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(static_cast<int>(seen[p].size()), accepted[p]) << "producer " << p;
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
    EXPECT_EQ(std::set<int>(seen[p].begin(), seen[p].end()).size(), seen[p].size());
    if (p < 3) {
      EXPECT_EQ(accepted[p], kPerProducer);
    }
  }
  EXPECT_GT(ticks, 0);
  // The select has ended: the queues no longer point at it (the sanitizers see a push that
  // would wake it).
  EXPECT_TRUE(a.tryPush({0, 0}));
  EXPECT_TRUE(b.tryPush({0, 0}));
}

// Ticks on the grid start + k·period: a late take drops the missed ticks and stays on the grid.
TEST(PhaseTicker, KeepsItsPhase) {
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  struct Step {
    Clock::duration at;    // now, from t0
    bool take;             // take(now), else advance(now)
    bool want;             // take's answer
    Clock::duration next;  // next() afterwards, from t0
  };
  const std::vector<Step> steps = {
      {0s, true, false, 10s},        // before the first tick
      {9999ms, true, false, 10s},
      {10s, true, true, 20s},        // exactly on the tick
      {20s + 1ms, true, true, 30s},  // late: still on the grid
      {65s, true, true, 70s},        // three ticks missed: one taken, the rest dropped
      {65s, true, false, 70s},       // only one pending
      {66s, false, false, 80s},      // advance before the tick: one period on
      {95s, false, false, 100s},     // advance after it: the first tick after now
  };
  PhaseTicker t(10s, t0);
  EXPECT_EQ(t.next(), t0 + 10s);
  EXPECT_EQ(t.period(), 10s);
  for (const auto& s : steps) {
    if (s.take) {
      EXPECT_EQ(t.take(t0 + s.at), s.want) << s.at.count();
    } else {
      t.advance(t0 + s.at);
    }
    EXPECT_EQ(t.next(), t0 + s.next) << s.at.count();
  }
  t.resetTo(t0 + 103s);  // a retry: the grid follows the new tick
  EXPECT_TRUE(t.take(t0 + 104s));
  EXPECT_EQ(t.next(), t0 + 113s);
}

TEST(CloseOnExit, ClosesOnEveryWayOut) {
  struct Conn {
    int closed = 0;
    void close() { ++closed; }
  };
  auto shared = std::make_shared<Conn>();
  Conn plain;
  auto run = [&](bool fail) {
    const CloseOnExit a{shared};
    const CloseOnExit b{&plain};
    const CloseOnExit none{static_cast<Conn*>(nullptr)};  // skipped
    EXPECT_EQ(a.get(), shared);
    if (fail) throw std::runtime_error("out");
  };
  run(false);
  EXPECT_THROW(run(true), std::runtime_error);
  EXPECT_EQ(shared->closed, 2);
  EXPECT_EQ(plain.closed, 2);

  // A shared pointer keeps the connection alive until it is closed.
  std::weak_ptr<Conn> seen;
  {
    auto owned = std::make_shared<Conn>();
    seen = owned;
    const CloseOnExit guard{std::move(owned)};
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
}

TEST(Backoff, DoublesToTheMaxAndJitters) {
  double factor = 0.9;
  Backoff b(500, 3000, [&] { return factor; });
  std::vector<int64_t> cur, waits;
  for (int i = 0; i < 5; ++i) {
    cur.push_back(b.currentMs());
    waits.push_back(b.jitteredMs());
    b.advance();
  }
  EXPECT_EQ(cur, (std::vector<int64_t>{500, 1000, 2000, 3000, 3000}));
  EXPECT_EQ(waits, (std::vector<int64_t>{450, 900, 1800, 2700, 2700}));
  factor = 1.0999999;
  EXPECT_EQ(b.jitteredMs(), 3299);  // truncated to whole milliseconds
  b.afterAttempt(10s);
  EXPECT_EQ(b.currentMs(), 3000);  // exactly 10 s is not "more than"
  b.afterAttempt(10s + 1ms);
  EXPECT_EQ(b.currentMs(), 500);
}

TEST(Backoff, DefaultJitterStaysInRange) {
  Backoff b(1000, 1000);
  for (int i = 0; i < 1000; ++i) {
    auto w = b.jitteredMs();
    EXPECT_GE(w, 900);
    EXPECT_LT(w, 1100);
  }
}

// The loop logs the back-off held before a reset, resets after a long attempt, and stops on
// cancellation. The clock is injected: each attempt "lasts" as long as the script says.
TEST(Backoff, ReconnectLoopFollowsTheScheme) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor()).withCancel();
  Clock::time_point fake{};
  Backoff b(10, 80, [] { return 1.0; }, [&] { return fake; });
  std::vector<Clock::duration> lasts{1s, 1s, 1s, 12s, 1s};
  std::vector<int64_t> logged;
  size_t n = 0;
  ReconnectHooks hooks;
  hooks.attempt = [&]() -> asio::awaitable<Status> {
    fake += lasts[n++];
    if (n == lasts.size()) ctx.cancel();
    co_return Error("boom");
  };
  hooks.onError = [&](const Error& e, int64_t ms) {
    EXPECT_EQ(e.text, "boom");
    logged.push_back(ms);
  };
  runCo(io, reconnectLoop(ctx, b, hooks));
  EXPECT_EQ(n, lasts.size());
  // 10, 20, 40, then a 12 s attempt logs 80 and resets to 10; the last attempt was cancelled.
  EXPECT_EQ(logged, (std::vector<int64_t>{10, 20, 40, 80}));
}

// Whatever is configured, the loop waits at least 10 ms between attempts: a base of 0 (or less)
// no longer retries without pause, and the doubling starts from the floor.
TEST(Backoff, ReconnectLoopWaitsAtLeastTheFloor) {
  struct Case {
    int64_t base, max;
    std::vector<int64_t> logged;
  } cases[] = {
      {0, 0, {10, 10, 10}},
      {-5, -1, {10, 10, 10}},
      {0, 30, {10, 20, 30}},
      {1, 8, {10, 10, 10}},
      {15, 40, {15, 30, 40}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto ctx = Context::background(io.get_executor()).withCancel();
    Backoff b(c.base, c.max, [] { return 1.0; });
    std::vector<int64_t> logged;
    ReconnectHooks hooks;
    hooks.attempt = [&]() -> asio::awaitable<Status> {
      if (logged.size() == c.logged.size()) ctx.cancel();
      co_return Error("down");
    };
    hooks.onError = [&](const Error&, int64_t ms) { logged.push_back(ms); };
    runCo(io, reconnectLoop(ctx, b, hooks));
    EXPECT_EQ(logged, c.logged) << c.base << " " << c.max;
  }
}
