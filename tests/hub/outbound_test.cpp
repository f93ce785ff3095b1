// The outbound queue step by step, without sockets: must-deliver envelopes wait and are never
// dropped, market data is conflated by (topic, type) while the queue is more than half full or
// the link is down, and the writer takes envelopes in delivery order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hub/outbound.hpp"
#include "support/run.hpp"

namespace aster {
namespace {

using namespace std::chrono_literals;
using aster::testing::runCo;

Envelope env(std::string id, std::string type = "order", std::string topic = "order.aster.r1.open") {
  Envelope e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.Topic = std::move(topic);
  return e;
}
Envelope ticker(std::string id, std::string symbol = "BTC-USDT") { return env(std::move(id), "ticker", "market.aster." + symbol); }
Envelope snapshot(std::string id, std::string symbol = "BTC-USDT") {
  return env(std::move(id), "snapshot", "market.aster." + symbol);
}

std::vector<std::string> ids(OutboundQueue& q, size_t max = SIZE_MAX) {
  std::vector<Envelope> got;
  q.take(got, max);
  std::vector<std::string> out;
  for (const auto& e : got) out.push_back(e.ID);
  return out;
}

struct Fixture {
  asio::io_context io;
  Context root = Context::background(io.get_executor());
  bool publish(OutboundQueue& q, Envelope e) { return runCo(io, q.publish(std::move(e), root)); }
  // Runs whatever is ready now.
  void poll() {
    if (io.stopped()) io.restart();
    io.poll();
  }
};

// Each case fills a queue of 8 by a script of steps and checks what the writer takes: "m:<id>"
// offers a ticker, "s:<id>" a snapshot (same topic), "e:<id>" an ETH ticker, "p:<id>"
// publishes a must-deliver envelope.
TEST(Outbound, ConflationTable) {
  struct Case {
    std::string name;
    bool linkUp;
    std::vector<std::string> steps;
    std::vector<std::string> want;
    uint64_t conflated, dropped;
  };
  const std::vector<Case> cases = {
      {"link up, at most half full: every market envelope waits",
       true, {"p:o1", "m:t1", "m:t2", "p:o2"}, {"o1", "t1", "t2", "o2"}, 0, 0},
      {"link down: only the newest ticker waits, in the place the first took",
       false, {"p:o1", "m:t1", "p:o2", "m:t2", "m:t3"}, {"o1", "t3", "o2"}, 2, 0},
      {"link down: a snapshot and a ticker of one topic are kept apart",
       false, {"m:t1", "s:s1", "m:t2", "s:s2"}, {"t2", "s2"}, 2, 0},
      {"link down: other topics are other keys",
       false, {"m:t1", "e:x1", "m:t2", "e:x2"}, {"t2", "x2"}, 2, 0},
      {"link up, more than half full: conflated",
       true, {"p:o1", "p:o2", "p:o3", "m:t1", "p:o4", "m:t2"}, {"o1", "o2", "o3", "t2", "o4"}, 1, 0},
      {"link up, before half: older copies stay, the newest is replaced once over half",
       true, {"m:t1", "m:t2", "p:o1", "p:o2", "p:o3", "m:t3"}, {"t1", "t3", "o1", "o2", "o3"}, 1, 0},
      {"full: a new market key is dropped",
       true, {"p:o1", "p:o2", "p:o3", "p:o4", "p:o5", "p:o6", "p:o7", "m:t1", "e:x1"},
       {"o1", "o2", "o3", "o4", "o5", "o6", "o7", "t1"}, 0, 1},
      {"full: a must-deliver envelope pushes out the oldest market one",
       true, {"m:t1", "p:o1", "p:o2", "p:o3", "p:o4", "e:x1", "p:o5", "p:o6", "p:o7", "p:o8"},
       {"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8"}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    OutboundQueue q(8);
    q.setLinkUp(c.linkUp);
    for (const auto& step : c.steps) {
      std::string id = step.substr(2);
      switch (step[0]) {
        case 'p': EXPECT_TRUE(f.publish(q, env(id))); break;
        case 'm': q.offerMarket(ticker(id)); break;
        case 's': q.offerMarket(snapshot(id)); break;
        case 'e': q.offerMarket(ticker(id, "ETH-USDT")); break;
      }
    }
    EXPECT_EQ(q.size(), c.want.size());
    EXPECT_EQ(ids(q), c.want);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.marketConflated(), c.conflated);
    EXPECT_EQ(q.marketDropped(), c.dropped);
  }
}

// A market envelope offered after the one of its key was taken is a new one: it waits at the
// end, behind what was queued meanwhile.
TEST(Outbound, TakenKeyStartsAgainAtTheEnd) {
  Fixture f;
  OutboundQueue q(8);
  EXPECT_TRUE(q.offerMarket(ticker("t1")));
  EXPECT_EQ(ids(q), std::vector<std::string>{"t1"});
  EXPECT_TRUE(f.publish(q, env("o1")));
  EXPECT_TRUE(q.offerMarket(ticker("t2")));
  EXPECT_TRUE(q.offerMarket(ticker("t3")));
  EXPECT_EQ(ids(q), (std::vector<std::string>{"o1", "t3"}));
}

// The writer may take several at once, or one at a time; what it leaves stays in order.
TEST(Outbound, TakeHandsOutSeveralInOrder) {
  Fixture f;
  OutboundQueue q(8);
  q.setLinkUp(true);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(f.publish(q, env(id)));
  EXPECT_EQ(ids(q, 1), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(q, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q.size(), 1u);
  std::vector<Envelope> out = {env("kept")};
  EXPECT_EQ(q.take(out, 5), 1u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "kept");  // appended to what the caller holds
  EXPECT_EQ(out[1].ID, "d");
  EXPECT_EQ(q.take(out, 5), 0u);
}

// The market path swaps instead of moving: an offer gets back an envelope the queue is done
// with, the writer's take leaves what it held in the queue; once every slot has been round
// once, a steady flow makes no new buffer. A conflated offer gets back the one it replaced; a
// dropped one keeps its own.
TEST(Outbound, SwapsHandMemoryRound) {
  Fixture f;
  OutboundQueue q(4);
  q.setLinkUp(true);
  Envelope mine, writer;
  std::set<const char*> seen;
  for (int round = 0; round < 80; ++round) {
    mine.ID = "t" + std::to_string(round);
    mine.Type = "ticker";
    mine.Topic = "market.aster.BTC-USDT";
    mine.Payload.text.assign(static_cast<size_t>(300 - round), 'p');
    ASSERT_TRUE(q.offerMarketFrom(mine));
    ASSERT_TRUE(q.takeInto(writer));
    EXPECT_EQ(writer.ID, "t" + std::to_string(round));
    EXPECT_EQ(writer.Payload.text, std::string(static_cast<size_t>(300 - round), 'p'));
    if (round < 40)
      seen.insert(writer.Payload.text.data());
    else
      EXPECT_TRUE(seen.count(writer.Payload.text.data())) << "a new buffer in round " << round;
  }
  EXPECT_FALSE(q.takeInto(writer));
  EXPECT_EQ(writer.ID, "t79");

  q.setLinkUp(false);  // conflating
  Envelope s1 = snapshot("s1"), s2 = snapshot("s2"), t = ticker("t");
  EXPECT_TRUE(q.offerMarketFrom(s1));
  EXPECT_TRUE(q.offerMarketFrom(s2));
  EXPECT_EQ(s2.ID, "s1");
  EXPECT_TRUE(f.publish(q, env("o1")));
  EXPECT_TRUE(f.publish(q, env("o2")));
  EXPECT_TRUE(f.publish(q, env("o3")));
  EXPECT_FALSE(q.offerMarketFrom(t));  // full
  EXPECT_EQ(t.ID, "t");
  EXPECT_EQ(q.marketDropped(), 1u);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"s2", "o1", "o2", "o3"}));
}

// Full of must-deliver envelopes a publisher waits until the writer takes one, and gives up
// (the envelope dropped) when its context ends first. Nothing already queued is lost.
TEST(Outbound, PublishWaitsForRoomAndGivesUpOnlyWithItsContext) {
  Fixture f;
  OutboundQueue q(2);
  EXPECT_TRUE(f.publish(q, env("a")));
  EXPECT_TRUE(f.publish(q, env("b")));
  bool published = false, gaveUp = false;
  auto stopper = f.root.withCancel();
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { published = co_await q.publish(env("c"), f.root); },
                 asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { gaveUp = !co_await q.publish(env("x"), stopper); },
                 asio::detached);
  f.poll();
  EXPECT_FALSE(published);
  EXPECT_EQ(q.size(), 2u);
  stopper.cancel();
  f.poll();
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(ids(q, 1), std::vector<std::string>{"a"});
  f.poll();
  EXPECT_TRUE(published);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "c"}));
}

// Publishers that find the queue full are let in in the order they came. Each case runs a script
// on a queue of 2: "p:<id>" starts a publisher (it runs at the next poll), "poll" runs what is
// ready, "t:<n>" takes n envelopes (the writer), "c:<id>" ends a publisher's context. What the
// writer takes in the end, and which publishers gave up, are checked.
TEST(Outbound, WaitingPublishersGoInArrivalOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
    std::set<std::string> gaveUp;
  };
  const std::vector<Case> cases = {
      {"room for one: a publisher that starts just after it is made waits behind the ones waiting",
       {"p:x", "p:y", "poll", "p:A", "p:B", "poll", "p:C", "t:1", "poll"}, {"x", "y", "A", "B", "C"}, {}},
      {"room for two: both waiting go in, then the newcomer",
       {"p:x", "p:y", "poll", "p:A", "p:B", "poll", "t:2", "p:C", "poll"}, {"x", "y", "A", "B", "C"}, {}},
      {"the writer takes twice before the waiter runs: it keeps its place ahead of a newcomer",
       {"p:x", "p:y", "poll", "p:A", "poll", "t:1", "p:B", "t:1", "poll"}, {"x", "y", "A", "B"}, {}},
      {"a waiter whose context ends leaves its turn to the next",
       {"p:x", "p:y", "poll", "p:A", "p:B", "p:C", "poll", "c:B", "poll", "t:1", "poll"}, {"x", "y", "A", "C"}, {"B"}},
      {"nobody waiting: a publisher with room goes straight in",
       {"p:x", "poll", "t:1", "p:y", "poll"}, {"x", "y"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    OutboundQueue q(2);
    q.setLinkUp(true);
    std::vector<std::string> taken;
    std::map<std::string, Context> ctxs;
    std::map<std::string, bool> results;
    for (const auto& step : c.steps) {
      if (step == "poll") {
        f.poll();
        continue;
      }
      std::string arg = step.substr(2);
      switch (step[0]) {
        case 'p': {
          auto ctx = ctxs.emplace(arg, f.root.withCancel()).first->second;
          asio::co_spawn(
              f.io, [&q, &results, arg, ctx]() -> asio::awaitable<void> { results[arg] = co_await q.publish(env(arg), ctx); },
              asio::detached);
          break;
        }
        case 't':
          for (const auto& id : ids(q, std::stoul(arg))) taken.push_back(id);
          break;
        case 'c': ctxs.at(arg).cancel(); break;
      }
    }
    for (int i = 0; i < 10; ++i) {
      f.poll();
      for (const auto& id : ids(q)) taken.push_back(id);
    }
    EXPECT_EQ(taken, c.want);
    std::set<std::string> gaveUp;
    for (const auto& [id, ok] : results)
      if (!ok) gaveUp.insert(id);
    EXPECT_EQ(gaveUp, c.gaveUp);
    EXPECT_EQ(results.size(), ctxs.size());  // every publisher has returned
  }
}

// A publisher may wait until its envelope has been written: released only by the writer's mark
// after a successful write (taking it is not enough), at once while no connection is up, when
// the connection drops, or when its context ends.
TEST(Outbound, PublishWrittenWaitsForTheWritersMark) {
  Fixture f;
  OutboundQueue q(8);
  // No connection: back at once, the envelope left for the next one.
  EXPECT_FALSE(runCo(f.io, q.publishWritten(env("down"), f.root)));
  Envelope got;
  uint64_t n0 = 0;
  ASSERT_TRUE(q.takeInto(got, n0));
  EXPECT_EQ(got.ID, "down");

  q.setLinkUp(true);
  std::map<std::string, std::optional<bool>> written;
  auto start = [&](std::string id, Context ctx) {
    asio::co_spawn(
        f.io, [&q, &written, id, ctx]() -> asio::awaitable<void> { written[id] = co_await q.publishWritten(env(id), ctx); },
        asio::detached);
  };
  start("a", f.root);
  start("b", f.root);
  f.poll();
  EXPECT_TRUE(q.writeAwaited());
  uint64_t na = 0, nb = 0;
  ASSERT_TRUE(q.takeInto(got, na));
  ASSERT_TRUE(q.takeInto(got, nb));
  EXPECT_EQ(na, n0 + 1);
  EXPECT_EQ(nb, n0 + 2);
  f.poll();
  EXPECT_FALSE(written["a"].has_value());  // taken, not yet written
  q.markWritten(na);
  f.poll();
  EXPECT_EQ(written["a"], true);
  EXPECT_FALSE(written["b"].has_value());
  q.markWritten(nb);
  f.poll();
  EXPECT_EQ(written["b"], true);
  EXPECT_FALSE(q.writeAwaited());

  // The link drops, or the context ends, before the write.
  auto stopper = f.root.withCancel();
  start("dropped", f.root);
  start("cancelled", stopper);
  f.poll();
  stopper.cancel();
  f.poll();
  EXPECT_EQ(written["cancelled"], false);
  EXPECT_FALSE(written["dropped"].has_value());
  q.setLinkUp(false);
  f.poll();
  EXPECT_EQ(written["dropped"], false);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"dropped", "cancelled"}));  // still queued for the next connection
}

// The writer's mark resumes a publisher waiting for the write before it returns: an order's
// request follows its relaying's write with no pass through the executor's queue between.
TEST(Outbound, WrittenMarkResumesThePublisherBeforeItReturns) {
  Fixture f;
  OutboundQueue q(8);
  q.setLinkUp(true);
  std::optional<bool> written;
  asio::co_spawn(
      f.io, [&]() -> asio::awaitable<void> { written = co_await q.publishWritten(env("relaying"), f.root); },
      asio::detached);
  f.poll();
  Envelope got;
  uint64_t n = 0;
  ASSERT_TRUE(q.takeInto(got, n));
  std::optional<bool> seenOnReturn;
  bool marked = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        q.markWritten(n);
        seenOnReturn = written;
        marked = true;
        co_return;
      },
      asio::detached);
  f.poll();
  ASSERT_TRUE(marked);
  EXPECT_EQ(seenOnReturn, true);
}

// After a failed write the writer puts back what it took: the must-deliver envelopes go first,
// in their order and with their numbers, ahead of what was queued meanwhile; market data is
// dropped. A market key whose envelope was in that write no longer points at a slot.
TEST(Outbound, PutBackGoesFirstInOrder) {
  Fixture f;
  OutboundQueue q(8);
  q.setLinkUp(true);
  EXPECT_TRUE(f.publish(q, env("o1")));
  EXPECT_TRUE(q.offerMarket(ticker("t1")));
  EXPECT_TRUE(f.publish(q, env("o2")));
  EXPECT_TRUE(f.publish(q, env("o3")));
  std::vector<Envelope> batch(3);
  std::vector<uint64_t> numbers(3);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(q.takeInto(batch[i], numbers[i]));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_TRUE(f.publish(q, env("o4")));
  q.putBack(batch, numbers);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.marketDropped(), 1u);
  q.setLinkUp(false);  // conflating: t2 must not take the place of what t1's slot holds now
  EXPECT_TRUE(q.offerMarket(ticker("t2")));
  std::vector<std::string> got;
  std::vector<uint64_t> gotNumbers;
  Envelope e;
  uint64_t n = 0;
  while (q.takeInto(e, n)) {
    got.push_back(e.ID);
    gotNumbers.push_back(n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"o1", "o2", "o3", "o4", "t2"}));
  EXPECT_EQ(gotNumbers, (std::vector<uint64_t>{1, 2, 3, 4, 0}));
}

// The writer's wait ends when something is queued, at its deadline, or with its context.
TEST(Outbound, WaitReady) {
  Fixture f;
  OutboundQueue q(4);
  auto w = runCo(f.io, q.waitReady(f.root, Clock::now() + 5ms));
  EXPECT_EQ(w, Waker::Wake::timeout);
  std::optional<Waker::Wake> woke;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { woke = co_await q.waitReady(f.root); }, asio::detached);
  f.poll();
  EXPECT_FALSE(woke);
  EXPECT_TRUE(q.offerMarket(ticker("t")));
  f.poll();
  EXPECT_EQ(woke, Waker::Wake::notified);
  EXPECT_EQ(runCo(f.io, q.waitReady(f.root)), Waker::Wake::notified);  // ready at once
}

}  // namespace
}  // namespace aster
