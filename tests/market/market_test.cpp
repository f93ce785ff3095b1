// The market data publisher: payloads byte for byte (the snapshot writer's every decimal form
// is tested with the JSON layer), envelope shape, live prices, the task over its queues, and
// offer-and-drop into the outbound queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/metrics.hpp"
#include "core/text.hpp"
#include "market/market.hpp"

namespace aster {
namespace {

using namespace std::chrono_literals;

Config testConfig() {
  Config c;
  c.Name = "aster-connector";
  c.Venue = "aster";
  return c;
}
const SymbolConfig kBTC{"BTCUSDT", "BTC-USDT"};

AsterDepthEvent depthEvent(std::vector<AsterDepthLevel> bids, std::vector<AsterDepthLevel> asks) {
  AsterDepthEvent ev;
  ev.EventType = "depthUpdate";
  ev.EventTime = 1;
  ev.Symbol = "BTCUSDT";
  ev.Bids = std::move(bids);
  ev.Asks = std::move(asks);
  return ev;
}

AsterAggTradeEvent tradeEvent(int64_t id, std::string price, std::string qty) {
  AsterAggTradeEvent ev;
  ev.EventType = "aggTrade";
  ev.Symbol = "BTCUSDT";
  ev.TradeID = id;
  ev.Price = std::move(price);
  ev.Qty = std::move(qty);
  ev.IsBuyerMaker = true;
  return ev;
}

TEST(Market, TopicAndDecimals) {
  EXPECT_EQ(marketTopic(testConfig(), kBTC), "market.aster.BTC-USDT");

  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  for (auto c : std::vector<Case>{{"100.5", true, 100.5},
                                  {"0", true, 0},
                                  {"-1.25", true, -1.25},
                                  {"+2", true, 2},
                                  {"1e3", true, 1000},
                                  {"0.00000001", true, 1e-8},
                                  {"", false, 0},
                                  {"abc", false, 0},
                                  {"1.5x", false, 0},
                                  {" 1", false, 0},
                                  {"+", false, 0},
                                  {"+-1", false, 0},
                                  {"inf", false, 0},
                                  {"nan", false, 0},
                                  {"1e999", false, 0}}) {
    double got = -7;
    EXPECT_EQ(parseDecimal(c.in, got), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Market, DepthExampleGivesExactPayloads) {
  auto ev = depthEvent({{"100.5", "2"}, {"100.4", "1"}}, {{"100.7", "3"}});
  auto built = buildDepthEnvelopes(testConfig(), kBTC, ev);
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.snapshot.Payload.text,
            R"({"symbol":"BTC-USDT","book":[{"price":100.5,"size":2,"side":"bid"},)"
            R"({"price":100.4,"size":1,"side":"bid"},{"price":100.7,"size":3,"side":"ask"}]})");
  EXPECT_EQ(built.ticker.Payload.text,
            R"({"symbol":"BTC-USDT","price":100.6,"best_bid":100.5,"best_ask":100.7,)"
            R"("last_size":0,"side":"","volume_24h":0})");
  EXPECT_DOUBLE_EQ(built.mid, 100.6);

  // Envelope members, in order, and nothing else.
  for (const auto* env : {&built.snapshot, &built.ticker}) {
    EXPECT_EQ(env->ID.size(), 20u);
    EXPECT_EQ(encodeEnvelope(*env), fmt::format(R"({{"id":"{}","type":"{}","version":"1.1","ts":{},)"
                                                R"("source":"aster-connector","topic":"market.aster.BTC-USDT","payload":{}}})",
                                                env->ID, env->Type, env->TS, env->Payload.text));
    EXPECT_GT(env->TS, 1600000000000000000);
  }
  EXPECT_EQ(built.snapshot.Type, "snapshot");
  EXPECT_EQ(built.ticker.Type, "ticker");
  EXPECT_NE(built.snapshot.ID, built.ticker.ID);
}

TEST(Market, DepthCases) {
  struct Case {
    const char* name;
    AsterDepthEvent ev;
    bool ok;
    std::string book;    // the snapshot's book member
    std::string ticker;  // price, best_bid, best_ask members
  };
  std::vector<Case> cases = {
      {"bids only: no mid, no best ask", depthEvent({{"100.5", "2"}}, {}), true,
       R"([{"price":100.5,"size":2,"side":"bid"}])", R"("price":0,"best_bid":100.5,"best_ask":0)"},
      {"asks only", depthEvent({}, {{"101", "1"}}), true, R"([{"price":101,"size":1,"side":"ask"}])",
       R"("price":0,"best_bid":0,"best_ask":101)"},
      {"nothing parses: nothing published", depthEvent({{"x", "1"}}, {{"1", ""}}), false, "", ""},
      {"empty event", depthEvent({}, {}), false, "", ""},
      {"a bad level is skipped, the rest kept; zero sizes kept",
       depthEvent({{"abc", "1"}, {"99", "0"}}, {{"101", "2"}, {"102", "x"}}), true,
       R"([{"price":99,"size":0,"side":"bid"},{"price":101,"size":2,"side":"ask"}])",
       R"("price":100,"best_bid":99,"best_ask":101)"},
      {"levels taken as sent, not searched or sorted",
       depthEvent({{"99", "1"}, {"100", "1"}}, {{"103", "1"}, {"102", "1"}}), true,
       R"([{"price":99,"size":1,"side":"bid"},{"price":100,"size":1,"side":"bid"},)"
       R"({"price":103,"size":1,"side":"ask"},{"price":102,"size":1,"side":"ask"}])",
       R"("price":101,"best_bid":99,"best_ask":103)"},
      {"a non-positive best price gives no mid", depthEvent({{"0", "1"}}, {{"101", "1"}}), true,
       R"([{"price":0,"size":1,"side":"bid"},{"price":101,"size":1,"side":"ask"}])",
       R"("price":0,"best_bid":0,"best_ask":101)"},
      {"small and large numbers", depthEvent({{"0.00000001", "123456789012"}}, {}), true,
       R"([{"price":1e-8,"size":123456789012,"side":"bid"}])", R"("price":0,"best_bid":1e-8,"best_ask":0)"},
  };
  for (const auto& c : cases) {
    auto built = buildDepthEnvelopes(testConfig(), kBTC, c.ev);
    ASSERT_EQ(built.ok, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(built.snapshot.Payload.text, R"({"symbol":"BTC-USDT","book":)" + c.book + "}") << c.name;
    EXPECT_EQ(built.ticker.Payload.text,
              R"({"symbol":"BTC-USDT",)" + c.ticker + R"(,"last_size":0,"side":"","volume_24h":0})")
        << c.name;
  }
}

TEST(Market, TradeEnvelope) {
  auto built = buildTradeEnvelope(testConfig(), kBTC, tradeEvent(123456789, "100.25", "0.5"));
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.trade.Type, "trade");
  EXPECT_EQ(built.trade.Topic, "market.aster.BTC-USDT");
  EXPECT_EQ(built.trade.Payload.text, R"({"symbol":"BTC-USDT","price":100.25,"size":0.5,"trade_id":"123456789"})");
  EXPECT_EQ(built.price, 100.25);

  auto zero = buildTradeEnvelope(testConfig(), kBTC, tradeEvent(7, "0", "1"));
  ASSERT_TRUE(zero.ok);
  EXPECT_EQ(zero.trade.Payload.text, R"({"symbol":"BTC-USDT","price":0,"size":1,"trade_id":"7"})");

  EXPECT_FALSE(buildTradeEnvelope(testConfig(), kBTC, tradeEvent(1, "x", "1")).ok);
  EXPECT_FALSE(buildTradeEnvelope(testConfig(), kBTC, tradeEvent(1, "1", "")).ok);
}

TEST(Market, LivePriceState) {
  LivePriceState s;
  EXPECT_EQ(s.get().mid, 0);
  auto t1 = Clock::now();
  s.setMid(100.5, t1);
  s.setMid(0, t1 + 1s);
  s.setMid(-3, t1 + 2s);
  s.setLast(0, t1 + 3s);
  auto v = s.get();
  EXPECT_EQ(v.mid, 100.5);
  EXPECT_EQ(v.midAt, t1);
  EXPECT_EQ(v.last, 0);
  EXPECT_EQ(v.lastAt, Clock::time_point{});
  s.setLast(99.5, t1 + 4s);
  EXPECT_EQ(s.get().last, 99.5);
  EXPECT_EQ(s.get().lastAt, t1 + 4s);
  auto none = livePriceOf(nullptr);
  EXPECT_EQ(none.mid, 0);
  EXPECT_EQ(none.last, 0);
  EXPECT_EQ(livePriceOf(&s).mid, 100.5);
}

TEST(Market, SendMarketEnvOffersAndDrops) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  OutboundQueue q(1);
  q.setLinkUp(true);
  Envelope a, b;
  a.ID = "a";
  a.Topic = "market.aster.BTC-USDT";
  b.ID = "b";
  b.Topic = "market.aster.ETH-USDT";
  EXPECT_TRUE(sendMarketEnv(ctx, q, a));
  EXPECT_FALSE(sendMarketEnv(ctx, q, b));  // full: dropped, the queued one kept
  ASSERT_EQ(q.size(), 1u);
  std::vector<Envelope> got;
  q.take(got, 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "a");
  ctx.cancel();
  EXPECT_FALSE(sendMarketEnv(ctx, q, b));
  EXPECT_TRUE(q.empty());
}

// While the hub link is down only the newest snapshot, ticker and trade of the topic wait.
TEST(Market, ConflatedWhileTheLinkIsDown) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto ctx = root.withCancel();
  DepthEventQueue depth(kDepthQueueCapacity);
  AggTradeQueue trades(kAggTradeQueueCapacity);
  OutboundQueue out(256);  // no link yet
  Config cfg = testConfig();
  asio::co_spawn(io, runMarket(ctx, cfg, kBTC, depth, trades, nullptr, out), asio::detached);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(depth.tryPush(depthEvent({{std::to_string(100 + i), "1"}}, {{"200", "1"}})));
    ASSERT_TRUE(trades.tryPush(tradeEvent(i, "100.5", "1")));
    while (io.poll() > 0) {
    }
  }
  std::vector<Envelope> got;
  out.take(got, 256);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, "snapshot");
  EXPECT_NE(got[0].Payload.text.find(R"("price":105,)"), std::string::npos) << got[0].Payload.text;
  EXPECT_EQ(got[1].Type, "ticker");
  EXPECT_NE(got[1].Payload.text.find(R"("best_bid":105,)"), std::string::npos) << got[1].Payload.text;
  EXPECT_EQ(got[2].Type, "trade");
  EXPECT_NE(got[2].Payload.text.find(R"("trade_id":"5")"), std::string::npos) << got[2].Payload.text;
  EXPECT_EQ(out.marketConflated(), 12u);
  ctx.cancel();
  while (io.poll() > 0) {
  }
}

// What the hub receives for a scripted sequence is exactly what fresh envelopes give, byte for
// byte (id and ts aside), although the task builds into memory recycled through the outbound
// queue from envelopes of every kind, fields the market never sets included.
TEST(Market, RecycledEnvelopesEncodeExactlyAsFreshOnes) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto ctx = root.withCancel();
  DepthEventQueue depth(kDepthQueueCapacity);
  AggTradeQueue trades(kAggTradeQueueCapacity);
  OutboundQueue out(256);
  out.setLinkUp(true);
  Config cfg = testConfig();
  asio::co_spawn(io, runMarket(ctx, cfg, kBTC, depth, trades, nullptr, out), asio::detached);
  auto drain = [&] {
    while (io.poll() > 0) {
    }
  };
  auto normalized = [](Envelope e) {
    e.ID = "ID";
    e.TS = 1;
    return encodePubFrame(e);
  };
  // An order envelope with every field set, whose memory comes back to the market task.
  auto everything = [](int i) {
    Envelope e = newEnvelope("svc", "order", "order.aster.r1.open", R"({"order_id":"h)" + std::to_string(i) + R"("})");
    e.Seq = 7;
    e.Durable = true;
    e.TTL = 30;
    e.PersistentMeta.emplace("k", json::RawJSON("1"));
    e.Routing = RoutingMeta{"shard", true};
    e.Ack = AckMeta{"f", "ok", "r"};
    e.ExplorerMeta.emplace("x", "y");
    e.Replayed = true;
    e.Replay = ReplayMeta{"rid", 5};
    return e;
  };
  std::vector<Envelope> batch(3);  // the writer's, swapped with what it takes
  size_t at = 0;
  std::vector<std::string> got, want;
  for (int i = 0; i < 12; ++i) {
    const std::string p = std::to_string(100 + i) + "." + std::to_string(i * 7 % 10);
    auto dev = depthEvent({{p, "1.5"}, {"99.25", std::to_string(i + 1)}}, {{"200.125", "0.001"}, {"201", "2"}});
    if (i % 5 == 4) dev = depthEvent({{"bad", "1"}}, {});  // no level reads: nothing
    auto tev = tradeEvent(1000 + i, i % 4 == 3 ? "x" : p, "0.25");
    if (auto d = buildDepthEnvelopes(cfg, kBTC, dev); d.ok) {
      want.push_back(normalized(d.snapshot));
      want.push_back(normalized(d.ticker));
    }
    if (auto t = buildTradeEnvelope(cfg, kBTC, tev); t.ok) want.push_back(normalized(t.trade));
    ASSERT_TRUE(depth.tryPush(dev));
    ASSERT_TRUE(trades.tryPush(tev));
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> { EXPECT_TRUE(co_await out.publish(everything(i), root)); },
                   asio::detached);
    drain();
    for (;;) {
      Envelope& slot = batch[at++ % batch.size()];
      if (!out.takeInto(slot)) break;
      if (slot.Type != "order") got.push_back(normalized(slot));
    }
  }
  EXPECT_EQ(want.size(), 12u * 2 - 2 * 2 + 12 - 3);
  EXPECT_EQ(got, want);
  ctx.cancel();
  drain();
}

// The task over its two queues: every event is published in the order of its queue, the live
// prices follow the positive values, and a full outbound queue drops instead of waiting.
TEST(Market, RunMarketPublishesAndKeepsLivePrices) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto ctx = root.withCancel();
  DepthEventQueue depth(kDepthQueueCapacity);
  AggTradeQueue trades(kAggTradeQueueCapacity);
  OutboundQueue out(256);
  out.setLinkUp(true);
  auto live = std::make_shared<LivePriceState>();
  bool ended = false;
  Config cfg = testConfig();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await runMarket(ctx, cfg, kBTC, depth, trades, live, out);
    ended = true;
  }, asio::detached);
  auto drain = [&] {
    while (io.poll() > 0) {
    }
  };
  auto types = [&] {
    std::vector<std::string> t;
    std::vector<Envelope> envs;
    out.take(envs, out.size());
    for (const auto& env : envs) t.push_back(env.Type + " " + env.Topic);
    return t;
  };

  drain();
  ASSERT_TRUE(depth.tryPush(depthEvent({{"100.5", "2"}, {"100.4", "1"}}, {{"100.7", "3"}})));
  drain();
  EXPECT_THAT(types(), ::testing::ElementsAre("snapshot market.aster.BTC-USDT", "ticker market.aster.BTC-USDT"));
  auto v = live->get();
  EXPECT_DOUBLE_EQ(v.mid, 100.6);
  EXPECT_NE(v.midAt, Clock::time_point{});

  // Bids only: published, mid unchanged. All levels bad: nothing.
  ASSERT_TRUE(depth.tryPush(depthEvent({{"90", "1"}}, {})));
  ASSERT_TRUE(depth.tryPush(depthEvent({{"x", "1"}}, {})));
  drain();
  EXPECT_EQ(types().size(), 2u);
  EXPECT_DOUBLE_EQ(live->get().mid, 100.6);
  EXPECT_EQ(live->get().midAt, v.midAt);

  // Trades: a zero price is published but does not change last.
  ASSERT_TRUE(trades.tryPush(tradeEvent(1, "100.2", "1")));
  ASSERT_TRUE(trades.tryPush(tradeEvent(2, "0", "1")));
  ASSERT_TRUE(trades.tryPush(tradeEvent(3, "bad", "1")));
  drain();
  EXPECT_THAT(types(), ::testing::ElementsAre("trade market.aster.BTC-USDT", "trade market.aster.BTC-USDT"));
  EXPECT_EQ(live->get().last, 100.2);

  // Both kinds queued: all are served.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(depth.tryPush(depthEvent({{"100", "1"}}, {{"101", "1"}})));
    ASSERT_TRUE(trades.tryPush(tradeEvent(10 + i, "100.5", "1")));
  }
  drain();
  auto mixed = types();
  EXPECT_EQ(std::count(mixed.begin(), mixed.end(), "snapshot market.aster.BTC-USDT"), 3);
  EXPECT_EQ(std::count(mixed.begin(), mixed.end(), "trade market.aster.BTC-USDT"), 3);

  // A full outbound queue: the offers are dropped, nothing waits, later events still flow.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 255; ++i) EXPECT_TRUE(co_await out.publish(Envelope{}, root));
  }, asio::detached);
  drain();
  ASSERT_EQ(out.size(), 255u);
  ASSERT_TRUE(depth.tryPush(depthEvent({{"100", "1"}}, {{"102", "1"}})));
  drain();
  EXPECT_EQ(out.size(), 256u);           // the snapshot took the last place, the ticker was dropped
  EXPECT_DOUBLE_EQ(live->get().mid, 101);  // the live price is kept all the same
  EXPECT_TRUE(depth.empty());
  types();
  ASSERT_TRUE(trades.tryPush(tradeEvent(20, "100.5", "1")));
  drain();
  EXPECT_EQ(out.size(), 1u);

  ctx.cancel();
  drain();
  EXPECT_TRUE(ended);
  // The queues no longer point at the ended task's waker.
  EXPECT_TRUE(depth.tryPush(depthEvent({{"1", "1"}}, {})));
}

// Events and envelopes are counted apart: a depth event makes two envelopes, a trade one
// (conflated ones count as sent: the newest takes the older one's place); an event none of
// whose envelopes found room is dropped, not published.
TEST(Market, EventsAndEnvelopesAreCountedApart) {
  metrics::Registry reg;
  metrics::install(&reg);
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto ctx = root.withCancel();
  DepthEventQueue depth(kDepthQueueCapacity);
  AggTradeQueue trades(kAggTradeQueueCapacity);
  OutboundQueue out(2);  // room for one depth event's two envelopes
  out.setLinkUp(true);
  const Config cfg = testConfig();  // the publisher keeps a reference: it must outlive the task
  asio::co_spawn(io, runMarket(ctx, cfg, kBTC, depth, trades, nullptr, out), asio::detached);
  auto drain = [&] {
    while (io.poll() > 0) {
    }
  };
  ASSERT_TRUE(depth.tryPush(depthEvent({{"101", "1"}}, {{"200", "1"}})));
  drain();
  ASSERT_TRUE(trades.tryPush(tradeEvent(1, "100.5", "1")));  // no room, nothing to conflate with
  drain();
  ASSERT_TRUE(depth.tryPush(depthEvent({{"bad", "1"}}, {})));  // nothing to publish
  drain();
  ASSERT_TRUE(depth.tryPush(depthEvent({{"102", "1"}}, {{"200", "1"}})));  // conflated with the first
  drain();
  const std::string text = reg.scrape();
  metrics::install(nullptr);
  for (const char* line : {R"(aster_market_events_published_total{symbol="BTC-USDT"} 2)",
                           R"(aster_market_envelopes_published_total{symbol="BTC-USDT"} 4)",
                           R"(aster_market_events_dropped_total{symbol="BTC-USDT"} 1)"})
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  ctx.cancel();
  drain();
}

}  // namespace
}  // namespace aster
