// Pure parts of the order path: the order envelopes, signed sizes, the numbers the exchange must
// never see, and the dispatch of commands that never reach the exchange (the reduce-only check
// among them).
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// ---- builders -------------------------------------------------------------------------------

struct Builders : ::testing::Test {
  // Decodes one fixed recorded order (qty 1, filled 0.3, leaves 0.7, price 100, meta with two
  // keys) and returns it by value, so every caller starts from the same untouched order.
  static OrderPayload recorded() {
    auto p = json::decodeAs<OrderPayload>(
        R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","qty":1,"filled_qty":0.3,)"
        R"("leaves_qty":0.7,"price":100,"post_only":true,"fee":0.02,"fee_asset":"USDT","status":"new",)"
        R"("meta":{"strategy":"mm","n":1}})");
    // EXPECT rather than ASSERT because gtest's fatal assertions return void and cannot be used in
    // a function that returns a value; a failed decode is still reported.
    EXPECT_TRUE(p.ok());
    return p.value();
  }
};

// Each case feeds a status, a qty and an average price to orderUpdate and checks the topic suffix
// and the exact payload text; "partial" and "filled" share the ".filled" topic.
TEST_F(Builders, UpdatesFollowTheStatusTable) {
  struct Case {
    std::string status;
    double qty, avg;
    std::string topic, payload;
  };
  // orig_qty is always the recorded qty of 1, whatever qty the case passes.
  const std::string head = R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,)";
  const std::string tail = R"("post_only":true,"fee":0.02,"fee_asset":"USDT",)";
  // The recorded meta was strategy then n; the encoded text lists n first, so meta keys come out
  // in sorted order.
  const std::string meta = R"("meta":{"n":1,"strategy":"mm"}})";
  // Traced from the rows: partial qty 0.4 gives filled_qty 0.4, leaves_qty 1 - 0.4 = 0.6 and price
  // 100.5 from avg; cancelled qty 0.6 gives filled_qty 1 - 0.6 = 0.4; avg 0 keeps the recorded
  // price 100; zero fills and leaves are left out, so the recorded 0.3 and 0.7 never survive.
  const std::vector<Case> cases = {
      {"open", 1, 0, "order.aster.r1.open", head + R"("qty":1,"price":100,)" + tail + R"("status":"open",)" + meta},
      {"partial", 0.4, 100.5, "order.aster.r1.filled",
       head + R"("qty":0.4,"filled_qty":0.4,"leaves_qty":0.6,"price":100.5,)" + tail + R"("status":"partial",)" + meta},
      {"filled", 1, 95, "order.aster.r1.filled",
       head + R"("qty":1,"filled_qty":1,"price":95,)" + tail + R"("status":"filled",)" + meta},
      {"cancelled", 0.6, 0, "order.aster.r1.cancelled",
       head + R"("qty":0.6,"filled_qty":0.4,"leaves_qty":0.6,"price":100,)" + tail + R"("status":"cancelled",)" + meta},
      {"cancelled", 0, 0, "order.aster.r1.cancelled",
       head + R"("qty":0,"filled_qty":1,"price":100,)" + tail + R"("status":"cancelled",)" + meta},
  };
  for (const auto& c : cases) {
    // recorded() is called per case, so no case sees changes made by an earlier one.
    Envelope env = orderUpdate("aster", "order.aster.r1", recorded(), c.status, c.qty, c.avg);
    EXPECT_EQ(env.Topic, c.topic) << c.status;
    EXPECT_EQ(env.Payload.text, c.payload) << c.status;
    EXPECT_EQ(env.Type, "order");
    EXPECT_EQ(env.Version, "1.1");
    EXPECT_EQ(env.Source, "aster");
    EXPECT_TRUE(env.Durable);
    // The envelope id is checked only for its length of 20, and the timestamp only for being
    // positive, since both vary per run.
    EXPECT_EQ(env.ID.size(), 20u);
    EXPECT_GT(env.TS, 0);
  }
}

// The full envelope text is rebuilt from the envelope's own id and ts, fixing both the member
// order and that no other member is written; the topic is the given base "b" plus the status
// suffix.
TEST_F(Builders, EnvelopeCarriesOnlyTheOrderMembers) {
  Envelope env = orderUpdate("aster", "b", recorded(), "open", 1, 0);
  const std::string text = encodeEnvelope(env);
  const std::string want = R"({"id":")" + env.ID + R"(","type":"order","version":"1.1","ts":)" + std::to_string(env.TS) +
                           R"(,"source":"aster","topic":"b.open","durable":true,"payload":)" + env.Payload.text + "}";
  EXPECT_EQ(text, want);
}

TEST_F(Builders, GivenMetaReplacesTheRecordedOne) {
  json::RawMap meta;
  // The value holds a literal quote, which must come back escaped inside the encoded meta.
  meta.emplace("cloid", metaString("c\"1"));
  Envelope env = orderUpdate("aster", "b", recorded(), "open", 1, 0, &meta);
  // The recorded strategy and n keys are gone, so a given meta replaces the recorded one instead
  // of merging with it.
  EXPECT_EQ(metaOf(env), R"({"cloid":"c\"1"})");
}

// Relaying and exception keep the recorded qty, fills and price as they are (orig_qty is set to
// qty), and their meta is only the three excMeta entries.
TEST_F(Builders, RelayingAndExceptionKeepQtyPriceAndTakeOnlyTheGivenMeta) {
  auto p = recorded();
  Envelope r = orderRelaying("aster", "order.aster.r1", p, excMeta("place", "x"));
  EXPECT_EQ(r.Topic, "order.aster.r1.relaying");
  EXPECT_EQ(r.Payload.text,
            R"({"order_id":"h1","account_id":"acct-1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,)"
            R"("filled_qty":0.3,"leaves_qty":0.7,"price":100,"post_only":true,"fee":0.02,"fee_asset":"USDT",)"
            R"("status":"relaying","meta":{"action":"place","message":"x","source":"aster"}})");
  // The message holds an em dash, quotes and a newline; the expected meta shows quotes and newline
  // escaped while the em dash passes through unescaped.
  Envelope e = orderException("aster", "order.aster.r1", p, excMeta("cancel", "boom — \"quoted\"\n"));
  EXPECT_EQ(e.Topic, "order.aster.r1.exception");
  EXPECT_EQ(statusOf(e), "exception");
  EXPECT_EQ(metaOf(e), R"({"action":"cancel","message":"boom — \"quoted\"\n","source":"aster"})");
}

// The direct encoder writes what the generic record encoder writes for the changed copy.
TEST_F(Builders, DirectEncodingMatchesTheRecordEncoder) {
  auto p = recorded();
  for (double q : {0.0, 1e-7, 0.1, 1.0, 12345.678, 1e21, -3.0}) {
    for (double px : {0.0, -1.0, 99.99, 1e-7}) {
      json::RawMap meta;
      meta.emplace("k", metaInt(-7));
      // The changes follow the struct's order: status, orig_qty, qty, filled_qty, leaves_qty,
      // price, then a pointer to the meta.
      PayloadChanges c{"partial", p.Qty, q, q, p.Qty - q, px, &meta};
      // The copy applies the same changes field by field, so json::encode of it is the reference
      // text.
      OrderPayload copy = p;
      copy.Status = "partial";
      copy.OrigQty = p.Qty;
      copy.Qty = q;
      copy.FilledQty = q;
      copy.LeavesQty = p.Qty - q;
      copy.Price = px;
      copy.Meta = meta;
      EXPECT_EQ(encodeOrderPayload(p, c), json::encode(copy)) << q << " " << px;
    }
  }
}

// Only "flat" and "short" change the result; any other side, including an empty one, keeps the
// size positive.
TEST(OrderHelpers, SignedQty) {
  EXPECT_EQ(signedQty("flat", 3), 0);
  EXPECT_EQ(signedQty("short", 3), -3);
  EXPECT_EQ(signedQty("long", 3), 3);
  EXPECT_EQ(signedQty("", 3), 3);
}

TEST(OrderHelpers, ExcMetaHasExactlyThreeEntries) {
  // The keys come out as action, message and source, with source fixed to "aster".
  EXPECT_EQ(json::encode(excMeta("sync", "m")), R"({"action":"sync","message":"m","source":"aster"})");
}

// The reduce-only pre-check, before anything is sent: a refusal names the position.
TEST(Dispatch, ReduceOnlyAgainstThePosition) {
  // An empty position means no entry in the positions map at all, which differs from a position of
  // 0.
  struct Case {
    std::optional<double> position;
    std::string side;
    bool reduceOnly;
    std::string want;  // empty: the order goes out
  };
  // Only exact lowercase "buy" and "sell" are checked against the position, so other spellings go
  // out even where they would increase it.
  const std::vector<Case> cases = {
      {2, "buy", false, ""},
      {std::nullopt, "buy", true, ""},  // no position built yet: the exchange decides
      {0, "buy", true, "reduce_only rejected: no open position on BTC-USDT to reduce"},
      {0, "sell", true, "reduce_only rejected: no open position on BTC-USDT to reduce"},
      {2, "buy", true, "reduce_only rejected: position on BTC-USDT is already long, a buy would increase it"},
      {-2, "sell", true, "reduce_only rejected: position on BTC-USDT is already short, a sell would increase it"},
      {-2, "buy", true, ""},
      {2, "sell", true, ""},
      {2, "BUY", true, ""},  // the comparison is exact
      {-2, "Sell", true, ""},
  };
  for (const auto& c : cases) {
    // 99 stands in the trace label for a missing position, since value_or needs a number.
    SCOPED_TRACE(c.side + " " + std::to_string(c.position.value_or(99)));
    // A fresh registry per case keeps the rejected counter at zero before each case.
    metrics::Registry reg;
    metrics::install(&reg);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeHarness h(ex);
      // The position is keyed by the hub symbol, not the exchange symbol.
      if (c.position) (*h.positions)["BTC-USDT"] = *c.position;
      co_await h.handle("order.aster.r1",
                        fmt::format(R"({{"order_id":"h1","symbol":"BTC-USDT","side":"{}","qty":1,"price":99,)"
                                    R"("reduce_only":{},"status":"new"}})",
                                    c.side, c.reduceOnly));
      auto got = drain(h.out);
      CO_ASSERT_TRUE(!got.empty());
      if (c.want.empty()) {
        // An order that passes the check reaches the fake exchange as exactly one place call, and
        // the last published update is open.
        EXPECT_EQ(h.fake->ops(), std::vector<std::string>{"place"});
        EXPECT_EQ(statusOf(got.back()), "open");
        co_return;
      }
      // A refusal publishes one envelope only, makes no exchange call and leaves the order
      // untracked.
      CO_ASSERT_TRUE(got.size() == 1);
      EXPECT_EQ(metaOf(got[0]), json::encode(excMeta("place", c.want)));
      EXPECT_TRUE(h.fake->calls.empty());
      EXPECT_TRUE(h.untracked());
    });
    // Newlines on both sides make the find match a whole scrape line, with the counter at exactly
    // 1.
    const std::string series = fmt::format("\naster_orders_rejected_total{{account=\"{}\",reason=\"reduce_only\"}} 1\n", kAccount);
    // The series must appear exactly when the case expects a refusal.
    EXPECT_EQ(reg.scrape().find(series) != std::string::npos, !c.want.empty());
    // Cleared before reg goes out of scope at the end of the iteration.
    metrics::install(nullptr);
  }
}

TEST(Dispatch, LookupSymbolNeedsBothMaps) {
  OutboundQueue out{8};
  // No exchange is given, so symbol lookup reads only the configured symbol map and the precision
  // map.
  auto om = newOrderManager(testConfig(), kAccount, std::shared_ptr<ExchangeOrders>(), testPrecision(), nullptr, &out);
  auto ok = om->lookupSymbol("BTC-USDT");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.asterSymbol, "BTCUSDT");
  // BTC-USDT maps to BTCUSDT with 3 quantity decimals, the precision the rounds-to-zero cases
  // below depend on.
  EXPECT_EQ(ok.precision.QuantityPrecision, 3);
  EXPECT_FALSE(om->lookupSymbol("ETH-USDT").ok);  // configured, no precision
  EXPECT_FALSE(om->lookupSymbol("DOGE-USDT").ok);
  EXPECT_FALSE(om->lookupSymbol("BTCUSDT").ok);  // exchange symbols are not hub symbols
}

// ---- dispatch of commands that never reach the exchange ---------------------------------------

struct DispatchCase {
  std::string name;
  std::string topic;
  std::string payload;
  // When empty, both wantStatus and wantMeta are ignored and the case expects no envelope at all.
  std::string wantTopic;   // empty: nothing is published
  std::string wantStatus;
  std::string wantMeta;
  // Exact log lines, compared in full, so a case that expects none fails on any stray log.
  std::vector<std::string> wantLogs;
};

TEST(Dispatch, CommandsAnsweredWithoutTheExchange) {
  // The closing brace is left off so each case can append status or meta before closing the
  // object.
  const std::string pl = R"({"order_id":"h9","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"new")";
  // Cases read as: a payload whose order id decodes as text gets an exception naming the fault,
  // while an unreadable id, an unreadable status or the manager's own updates are ignored
  // silently; "expiry" topics take the expiry action, with "expiry." swapped for "order." and the
  // suffix kept; a missing qty counts as 0, and a negative qty is reported as rounding to zero.
  const std::vector<DispatchCase> cases = {
      {"undecodable payload", "order.aster.r1", "{not json", "", "", "", {}},
      {"payload of the wrong shape", "order.aster.r1", R"({"order_id":5,"status":"new"})", "", "", "", {}},
      // A command whose order id still reads is answered, naming the fault.
      {"qty as text", "order.aster.r1", R"({"order_id":"h9","qty":"1","status":"new"})", "order.aster.r1.exception",
       "exception",
       R"x({"action":"place","message":"payload does not decode: json: cannot decode string into \"qty\" (number)","source":"aster"})x",
       {R"x(aster: place order h9: payload does not decode: json: cannot decode string into "qty" (number))x"}},
      {"absurd qty", "order.aster.r1", R"({"order_id":"h9","qty":1e999,"status":"new"})", "order.aster.r1.exception",
       "exception",
       R"x({"action":"place","message":"payload does not decode: json: cannot decode number 1e999 into \"qty\" (number)","source":"aster"})x",
       {R"x(aster: place order h9: payload does not decode: json: cannot decode number 1e999 into "qty" (number))x"}},
      {"meta not an object", "order.aster.r1.reprice", R"({"order_id":"h9","meta":[1]})", "order.aster.r1.exception",
       "exception",
       R"x({"action":"reprice","message":"payload does not decode: json: cannot decode array into \"meta\" (object)","source":"aster"})x",
       {R"x(aster: reprice order h9: payload does not decode: json: cannot decode array into "meta" (object))x"}},
      {"qty as text, status unreadable: not a command", "order.aster.r1", R"({"order_id":"h9","qty":"1","status":5})",
       "", "", "", {}},
      {"qty as text on our own update", "order.aster.r1.filled", R"({"order_id":"h9","qty":"1","status":"filled"})", "",
       "", "", {}},
      {"empty payload", "order.aster.r1", "", "", "", "", {}},
      {"our own open update", "order.aster.r1", pl + R"(,"status":"open"})", "", "", "", {}},
      {"cancelled on a plain topic", "order.aster.r1", pl + R"(,"status":"cancelled"})", "", "", "", {}},
      {"reprice without meta", "order.aster.r1.reprice", pl + "}", "order.aster.r1.exception", "exception",
       R"({"action":"reprice","message":"missing or invalid new_price in meta","source":"aster"})", {}},
      {"reprice with a string", "order.aster.r1.reprice", pl + R"(,"meta":{"new_price":"101"}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"reprice","message":"missing or invalid new_price in meta","source":"aster"})", {}},
      {"reprice with 0", "order.aster.r1.reprice", pl + R"(,"meta":{"new_price":0}})", "order.aster.r1.exception",
       "exception", R"({"action":"reprice","message":"missing or invalid new_price in meta","source":"aster"})", {}},
      {"reprice negative", "order.aster.r1.reprice", pl + R"(,"meta":{"new_price":-5}})", "order.aster.r1.exception",
       "exception", R"({"action":"reprice","message":"missing or invalid new_price in meta","source":"aster"})", {}},
      {"reprice out of range", "order.aster.r1.reprice", pl + R"(,"meta":{"new_price":1e999}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"reprice","message":"missing or invalid new_price in meta","source":"aster"})", {}},
      {"resize with null", "order.aster.r1.resize", pl + R"(,"meta":{"new_qty":null}})", "order.aster.r1.exception",
       "exception", R"({"action":"resize","message":"missing or invalid new_qty in meta","source":"aster"})", {}},
      {"resize given new_price", "order.aster.r1.resize", pl + R"(,"meta":{"new_price":5}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"resize","message":"missing or invalid new_qty in meta","source":"aster"})", {}},
      {"cancel untracked", "order.aster.r1.cancel", pl + "}", "order.aster.r1.exception", "exception",
       R"({"action":"cancel","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: cancel for unknown order h9"}},
      {"expiry untracked", "expiry.aster.r1", pl + "}", "order.aster.r1.exception", "exception",
       R"({"action":"expiry","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: expiry for unknown order h9"}},
      {"expiry wins over a suffix", "expiry.aster.r1.reprice", pl + R"(,"meta":{"new_price":5}})",
       "order.aster.r1.reprice.exception", "exception",
       R"({"action":"expiry","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: expiry for unknown order h9"}},
      {"reprice untracked", "order.aster.r1.reprice", pl + R"(,"meta":{"new_price":101}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"reprice","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: reprice for unknown order h9"}},
      {"resize untracked", "order.aster.r1.resize", pl + R"(,"meta":{"new_qty":3}})", "order.aster.r1.exception",
       "exception",
       R"({"action":"resize","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: resize for unknown order h9"}},
      {"bare suffix topic", ".cancel", pl + "}", ".exception", "exception",
       R"({"action":"cancel","message":"order not tracked — may have filled or service restarted","source":"aster"})",
       {"aster: cancel for unknown order h9"}},
      {"unknown symbol", "order.aster.r1", R"({"order_id":"h9","symbol":"DOGE-USDT","side":"buy","qty":1,"status":"new"})",
       "order.aster.r1.exception", "exception",
       R"({"action":"place","message":"unknown symbol: DOGE-USDT","source":"aster"})",
       {R"(aster: unknown symbol "DOGE-USDT")"}},
      {"unknown symbol quoted", "order.aster.r1",
       R"({"order_id":"h9","symbol":"X\"Y","side":"buy","qty":1,"status":"new"})", "order.aster.r1.exception",
       "exception", R"({"action":"place","message":"unknown symbol: X\"Y","source":"aster"})",
       {R"(aster: unknown symbol "X\"Y")"}},
      {"configured without precision", "order.aster.r1",
       R"({"order_id":"h9","symbol":"ETH-USDT","side":"buy","qty":1,"status":"new"})", "order.aster.r1.exception",
       "exception", R"({"action":"place","message":"unknown symbol: ETH-USDT","source":"aster"})",
       {R"(aster: unknown symbol "ETH-USDT")"}},
      {"rounds to zero", "order.aster.r1",
       R"({"order_id":"h9","symbol":"BTC-USDT","side":"buy","qty":0.0004,"status":"new"})", "order.aster.r1.exception",
       "exception",
       R"({"action":"place","message":"qty 0.0004 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size","source":"aster"})",
       {"aster: order h9 qty=0.0004 rounds to zero at BTC-USDT's 3-decimal precision"}},
      {"tiny qty in exponent form", "order.aster.r1",
       R"({"order_id":"h9","symbol":"BTC-USDT","side":"buy","qty":1e-05,"status":"new"})", "order.aster.r1.exception",
       "exception",
       R"({"action":"place","message":"qty 1e-05 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size","source":"aster"})",
       {"aster: order h9 qty=1e-05 rounds to zero at BTC-USDT's 3-decimal precision"}},
      {"negative qty", "order.aster.r1",
       R"({"order_id":"h9","symbol":"BTC-USDT","side":"sell","qty":-2,"price":100,"status":"new"})",
       "order.aster.r1.exception", "exception",
       R"({"action":"place","message":"qty -2 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size","source":"aster"})",
       {"aster: order h9 qty=-2 rounds to zero at BTC-USDT's 3-decimal precision"}},
      {"zero qty", "order.aster.r1", R"({"order_id":"h9","symbol":"BTC-USDT","side":"buy","status":"new"})",
       "order.aster.r1.exception", "exception",
       R"({"action":"place","message":"qty 0 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size","source":"aster"})",
       {"aster: order h9 qty=0 rounds to zero at BTC-USDT's 3-decimal precision"}},
      {"sync untracked without cloid", "order.aster.r1.sync", pl + "}", "order.aster.r1.exception", "exception",
       R"({"action":"sync","message":"order not tracked and no client order id available — restart may have cleared state","source":"aster"})",
       {}},
      {"sync with a cloid that is not a string", "order.aster.r1.sync", pl + R"(,"meta":{"cloid":12}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"sync","message":"order not tracked and no client order id available — restart may have cleared state","source":"aster"})",
       {}},
      {"sync of status new is a sync", "order.aster.r1.sync", pl + "}", "order.aster.r1.exception", "exception",
       R"({"action":"sync","message":"order not tracked and no client order id available — restart may have cleared state","source":"aster"})",
       {}},
      {"sync unknown symbol", "order.aster.r1.sync",
       R"({"order_id":"h9","symbol":"DOGE-USDT","side":"buy","qty":1,"status":"open","meta":{"cloid":"c"}})",
       "order.aster.r1.exception", "exception",
       R"({"action":"sync","message":"unknown symbol: DOGE-USDT","source":"aster"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures log lines for this case only, compared after the run.
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex, /*withExchange=*/false);
      co_await h.handle(c.topic, c.payload);
      // A sync answers from a task of its own.
      auto got = co_await h.take(c.wantTopic.empty() ? 0 : 1, 2s);
      // The short sleep and drain catch any envelope published late, so an extra reply fails the
      // size check below.
      co_await sleepFor(h.root, 5ms);
      auto late = drain(h.out);
      got.insert(got.end(), late.begin(), late.end());
      if (c.wantTopic.empty()) {
        // The streamed text is evaluated only when the expectation fails, which means got is
        // non-empty there, so front() has an element.
        EXPECT_TRUE(got.empty()) << got.front().Payload.text;
      } else {
        CO_ASSERT_TRUE(got.size() == 1);
        EXPECT_EQ(got[0].Topic, c.wantTopic);
        EXPECT_EQ(statusOf(got[0]), c.wantStatus);
        EXPECT_EQ(metaOf(got[0]), c.wantMeta);
        // No payload names an account, so the manager's own account must appear in every reply.
        EXPECT_EQ(payloadOf(got[0]).AccountID, kAccount);  // filled in by the manager
      }
      // No command in the table, answered or ignored, leaves the order tracked.
      EXPECT_TRUE(h.untracked());
    });
    EXPECT_EQ(logs.lines, c.wantLogs);
  }
}

// A command that names its account keeps it; one without gets the manager's.
TEST(Dispatch, AccountIDIsFilledInOnlyWhenMissing) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    // Both reprices lack new_price, so each gets an exception reply; only the account id they
    // carry differs.
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","account_id":"other","symbol":"BTC-USDT"})");
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h2","symbol":"BTC-USDT"})");
    auto got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 2);
    EXPECT_EQ(payloadOf(got[0]).AccountID, "other");
    EXPECT_EQ(payloadOf(got[1]).AccountID, kAccount);
  });
}

// The hub connection offers commands and drops what does not fit; everything that was queued
// is answered once, in order, while a consumer drains the outbound queue.
TEST(Dispatch, FloodBeyondTheQueueCapacity) {
  // The inbound queue holds 256, so of 300 offers the last 44 are dropped by tryPush and never
  // answered.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    auto orders = std::make_shared<EnvelopeQueue>(256);
    size_t accepted = 0;
    for (int i = 0; i < 300; ++i)
      accepted += orders->tryPush(commandEnvelope("order.aster.r1.reprice", fmt::format(R"({{"order_id":"h{}"}})", i)));
    EXPECT_EQ(accepted, 256u);
    auto runCtx = h.root.withCancel();
    // The command task starts only after the queue is full, under a cancellable context; ended is
    // a shared flag that becomes true when the task returns.
    auto ended = startCommands(ex, h.om, runCtx, orders);
    std::vector<std::string> ids;
    // Reading exactly 256 replies keeps the outbound queue draining while commands are handled.
    while (ids.size() < 256) {
      auto env = co_await next(h.out, h.root);
      CO_ASSERT_TRUE(env.has_value());
      ids.push_back(payloadOf(*env).OrderID);
    }
    // Replies arrive as h0 to h255 in offer order, one per accepted command.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "h" + std::to_string(i));
    EXPECT_TRUE(orders->empty());
    // Cancelling the run context is what ends the task; the wait checks it returns within 2s.
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return *ended; }, 2s));
  });
}

// While the outbound queue is full the command waits; when the service stops, the envelope is
// dropped and the task returns.
TEST(Dispatch, StopWhileWaitingForRoomDropsTheEnvelope) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex, false);
    // Filling the outbound queue with 256 empty envelopes leaves no room, so the first command's
    // reply must wait.
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(co_await h.out.publish(Envelope{}, h.root));
    auto orders = std::make_shared<EnvelopeQueue>(256);
    orders->tryPush(commandEnvelope("order.aster.r1.reprice", R"({"order_id":"h1"})"));
    orders->tryPush(commandEnvelope("order.aster.r1.reprice", R"({"order_id":"h2"})"));
    auto runCtx = h.root.withCancel();
    auto ended = startCommands(ex, h.om, runCtx, orders);
    // The inbound size dropping to 1 shows the task took h1 and is now blocked publishing its
    // reply.
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return orders->size() == 1; }, 2s));
    co_await sleepFor(h.root, 5ms);
    // Still running after the extra 5ms, so it is waiting rather than dropping the reply.
    EXPECT_FALSE(*ended);  // waiting for room
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return *ended; }, 2s));
    // The outbound queue still holds only the 256 fillers, so h1's reply was dropped on cancel.
    EXPECT_EQ(h.out.size(), 256u);
    // h2 stays queued because the task returns without taking anything more after the stop.
    EXPECT_EQ(orders->size(), 1u);  // not taken after the stop
  });
}

}  // namespace
}  // namespace aster
