// The simulated exchange's random faults: the text form, each fault as a client meets it, and
// the same seed giving the same faults.
#include "fixture.hpp"

namespace aster::simtest {
namespace {

using namespace std::chrono_literals;

TEST(FaultText, ParsesTheKeysAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    sim::FaultConfig want;
    const char* errorPart;
  };
  sim::FaultConfig example;
  example.restTimeout = 0.02;
  example.rest5xxAfterBook = 0.02;
  example.restDropAfterBook = 0.01;
  example.streamDropEvery = 40s;
  example.fillPartial = 0.3;
  sim::FaultConfig held;
  held.restTimeout = 1;
  held.restTimeoutHold = 1500ms;
  sim::FaultConfig drops;
  drops.streamDropEvery = 2min;
  const std::vector<Case> cases = {
      {"rest.timeout=0.02,rest.5xx_after_book=0.02,rest.drop_after_book=0.01,stream.drop_every=40s,fill.partial=0.3",
       true, example, ""},
      {"", true, {}, ""},
      {"none", true, {}, ""},
      {"rest.timeout=1,rest.timeout_hold=1.5s", true, held, ""},
      {"stream.drop_every=2m,", true, drops, ""},
      {"rest.bogus=0.1", false, {}, "unknown key \"rest.bogus\""},
      {"rest.timeout", false, {}, "want key=value"},
      {"rest.timeout=1.5", false, {}, "rest.timeout: want a probability"},
      {"fill.partial=-0.1", false, {}, "fill.partial: want a probability"},
      {"fill.partial=nan", false, {}, "fill.partial: want a probability"},
      {"rest.timeout=0.5,rest.drop_after_book=0.6", false, {}, "is above 1"},
      {"stream.drop_every=40", false, {}, "stream.drop_every: want a duration"},
      {"stream.drop_every=40d", false, {}, "stream.drop_every: want a duration"},
      {"rest.timeout_hold=-1s", false, {}, "rest.timeout_hold: want a duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = sim::parseFaults(c.text);
    ASSERT_EQ(f.ok(), c.ok) << (f.ok() ? "" : f.error().text);
    if (!c.ok) {
      EXPECT_NE(f.error().text.find(c.errorPart), std::string::npos) << f.error().text;
      continue;
    }
    EXPECT_EQ(f->restTimeout, c.want.restTimeout);
    EXPECT_EQ(f->rest5xxAfterBook, c.want.rest5xxAfterBook);
    EXPECT_EQ(f->restDropAfterBook, c.want.restDropAfterBook);
    EXPECT_EQ(f->restTimeoutHold, c.want.restTimeoutHold);
    EXPECT_EQ(f->streamDropEvery, c.want.streamDropEvery);
    EXPECT_EQ(f->fillPartial, c.want.fillPartial);
    // The text form reads back to the same faults.
    auto again = sim::parseFaults(sim::formatFaults(*f));
    ASSERT_TRUE(again.ok()) << sim::formatFaults(*f);
    EXPECT_EQ(sim::formatFaults(*again), sim::formatFaults(*f));
  }
  EXPECT_EQ(sim::formatFaults(example),
            "rest.timeout=0.02,rest.5xx_after_book=0.02,rest.drop_after_book=0.01,stream.drop_every=40s,fill.partial=0.3");
  EXPECT_EQ(sim::formatFaults({}), "none");
}

class FaultTest : public SimFixture {
 protected:
  static std::vector<KV> limitBuy(std::string cloid, std::string qty = "1.000", std::string price = "99.00") {
    return {{"symbol", "BTCUSDT"}, {"side", "BUY"},         {"type", "LIMIT"},
            {"quantity", qty},     {"price", price},        {"timeInForce", "GTC"},
            {"newClientOrderId", cloid}};
  }
  static std::vector<KV> marketBuy(std::string cloid, std::string qty) {
    return {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", qty}, {"newClientOrderId", cloid}};
  }
  std::optional<sim::OrderView> byCloid(const std::string& cloid) const {
    return sim->orderByClientID(kUser, "BTCUSDT", cloid);
  }
  // send() on a new connection, run to its end. (A client may send a DELETE again when a
  // kept-alive connection closes unanswered; each call here shows the fault itself.)
  Result<net::HttpResponse> sendNow(std::string method, std::string path, std::vector<KV> params,
                                    Clock::duration timeout = std::chrono::seconds(5)) {
    http = std::make_unique<net::HttpClient>(io.get_executor());
    std::optional<Result<net::HttpResponse>> out;
    run([&]() -> awaitable<void> { out = co_await send(method, path, params, {}, timeout); }());
    return *out;
  }
};

// Each REST fault as the client meets it: the call took effect on the venue all the same.
TEST_F(FaultTest, OrderCallsTakeEffectWhateverTheClientHears) {
  struct Case {
    const char* fault;
    sim::FaultConfig faults;
  };
  sim::FaultConfig timeout, fiveHundred, drop;
  timeout.restTimeout = 1;
  timeout.restTimeoutHold = 300ms;
  fiveHundred.rest5xxAfterBook = 1;
  drop.restDropAfterBook = 1;
  const std::vector<Case> cases = {
      {"rest.timeout", timeout}, {"rest.5xx_after_book", fiveHundred}, {"rest.drop_after_book", drop}};
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sim->setFaults(c.faults);
    const std::string cloid = "place-" + std::to_string(++n);
    // The client gives up well before a held answer would come.
    auto placed = sendNow("POST", "/fapi/v3/order", limitBuy(cloid), 100ms);
    auto booked = byCloid(cloid);
    ASSERT_TRUE(booked.has_value());
    EXPECT_EQ(booked->status, "NEW");
    auto cancelled =
        sendNow("DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(booked->id)}}, 100ms);
    EXPECT_EQ(byCloid(cloid)->status, "CANCELED");

    for (const auto& r : {placed, cancelled}) {
      if (c.faults.rest5xxAfterBook > 0) {
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_GE(r->status, 500);
        EXPECT_LE(r->status, 504);
        boost::system::error_code ec;
        bj::parse(r->body, ec);
        EXPECT_TRUE(ec) << "a body that is not JSON: " << r->body;
      } else {
        ASSERT_FALSE(r.ok()) << r->status << " " << r->body;
        EXPECT_EQ(r.error().kind, c.faults.restTimeout > 0 ? ErrorKind::timeout : ErrorKind::network) << r.error().text;
      }
    }
    auto reqs = sim->requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].fault, c.fault);
    EXPECT_EQ(reqs.back().fault, c.fault);
  }
  auto counts = sim->faultCounts();
  EXPECT_EQ(counts.restTimeout, 2u);
  EXPECT_EQ(counts.rest5xxAfterBook, 2u);
  EXPECT_EQ(counts.restDropAfterBook, 2u);
  EXPECT_EQ(counts.total(), 6u);

  // A held answer never comes: once the hold is over the connection closes without one.
  sim->setFaults(timeout);
  auto held = sendNow("POST", "/fapi/v3/order", limitBuy("held"), 5s);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, ErrorKind::network) << held.error().text;
  EXPECT_EQ(byCloid("held")->status, "NEW");

  // Calls the venue refuses, and calls that change nothing, are answered as usual.
  sim::FaultConfig all;
  all.restDropAfterBook = 1;
  sim->setFaults(all);
  auto refused = run(call("POST", "/fapi/v3/order", limitBuy("bad", "0.0001")));
  EXPECT_EQ(refused.status, 400);
  auto query = run(call("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "held"}}));
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(sim->faultCounts().restDropAfterBook, 2u);
}

// Pieces of a split fill arrive as trade events in a row, each with its own commission.
TEST_F(FaultTest, PartialFillsComeAsSeveralTradesThatAddUp) {
  opts.faults.fillPartial = 1;
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    auto ws = co_await dial("/ws/" + key);
    auto r = (co_await callJSON("POST", "/fapi/v3/order", marketBuy("m1", "1.000"))).as_object();
    EXPECT_EQ(str(r, "status"), "FILLED");

    int trades = 0;
    double sumLast = 0, sumFee = 0, prevZ = 0;
    for (;;) {
      auto ev = co_await readUntil(ws, event("ORDER_TRADE_UPDATE"));
      const auto& o = ev.at("o").as_object();
      if (str(o, "x") != "TRADE") continue;
      ++trades;
      sumLast += num(o, "l");
      sumFee += num(o, "n");
      EXPECT_GT(num(o, "z"), prevZ);
      prevZ = num(o, "z");
      EXPECT_NEAR(num(o, "z"), sumLast, 1e-9);
      if (str(o, "X") == "FILLED") break;
      EXPECT_EQ(str(o, "X"), "PARTIALLY_FILLED");
    }
    EXPECT_GE(trades, 2);
    EXPECT_LE(trades, 4);
    EXPECT_NEAR(sumLast, 1, 1e-9);
    auto view = byCloid("m1");
    CO_ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->fills, trades);
    EXPECT_DOUBLE_EQ(view->executedQty, 1);
    EXPECT_NEAR(view->commission, sumFee, 1e-8);
    EXPECT_EQ(view->undeliveredFills, 0);
    EXPECT_EQ(sim->faultCounts().partialFills, 1u);

    // One step cannot be split.
    co_await callJSON("POST", "/fapi/v3/order", marketBuy("m2", "0.001"));
    EXPECT_EQ(byCloid("m2")->fills, 1);
    EXPECT_EQ(sim->faultCounts().partialFills, 1u);
  }());
}

// A user stream lives stream.drop_every; fills while none is open are counted as undelivered.
TEST_F(FaultTest, UserStreamsDropAndFillsWithoutAStreamAreCounted) {
  opts.faults.streamDropEvery = 150ms;
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    auto ws = co_await dial("/ws/" + key);
    co_await callJSON("POST", "/fapi/v3/order", marketBuy("seen", "0.010"));
    // What was queued before the drop still arrives; then the stream ends.
    auto ev = co_await readUntil(ws, event("ORDER_TRADE_UPDATE"));
    EXPECT_EQ(str(ev.at("o").as_object(), "c"), "seen");
    for (;;) {
      auto m = co_await ws->read();
      if (!m.ok()) break;
    }
    EXPECT_EQ(sim->faultCounts().streamDrops, 1u);
    EXPECT_EQ(sim->userConnections(), 0u);

    co_await callJSON("POST", "/fapi/v3/order", marketBuy("unseen", "0.020"));
    auto unseen = byCloid("unseen");
    CO_ASSERT_TRUE(unseen.has_value());
    EXPECT_EQ(unseen->fills, 1);
    EXPECT_EQ(unseen->undeliveredFills, 1);
    EXPECT_GT(unseen->commission, 0);
    EXPECT_DOUBLE_EQ(unseen->undeliveredCommission, unseen->commission);
    EXPECT_EQ(byCloid("seen")->undeliveredFills, 0);

    // A new connection with the same key carries events again, until its own drop.
    auto again = co_await dial("/ws/" + key);
    co_await callJSON("POST", "/fapi/v3/order", marketBuy("later", "0.010"));
    auto later = co_await readUntil(again, event("ORDER_TRADE_UPDATE"));
    EXPECT_EQ(str(later.at("o").as_object(), "c"), "later");
    EXPECT_EQ(byCloid("later")->undeliveredFills, 0);
    for (;;) {
      auto m = co_await again->read();
      if (!m.ok()) break;
    }
    EXPECT_EQ(sim->faultCounts().streamDrops, 2u);

    auto all = sim->orders(kUser);
    CO_ASSERT_TRUE(all.size() == 3u);
    EXPECT_EQ(all[0].cloid, "seen");
    EXPECT_EQ(all[2].cloid, "later");
    EXPECT_TRUE(sim->orders("0x00000000000000000000000000000000000000ff").empty());
  }());
}

// An order placed right after a cancel of the same user and symbol names the order it replaced.
TEST_F(FaultTest, OrdersNameTheOrderTheyReplaced) {
  start();
  auto cancel = [&](const std::string& cloid) {
    return sendNow("DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", cloid}});
  };
  ASSERT_EQ(sendNow("POST", "/fapi/v3/order", limitBuy("a"))->status, 200);
  ASSERT_EQ(cancel("a")->status, 200);
  ASSERT_EQ(cancel("a")->status, 400);  // a refused cancel changes nothing
  ASSERT_EQ(sendNow("POST", "/fapi/v3/order", limitBuy("b", "1.000", "98.00"))->status, 200);
  ASSERT_EQ(sendNow("POST", "/fapi/v3/order", limitBuy("c"))->status, 200);
  ASSERT_EQ(cancel("b")->status, 200);
  ASSERT_EQ(sendNow("POST", "/fapi/v3/order", limitBuy("bad", "0.0001"))->status, 400);
  ASSERT_EQ(sendNow("POST", "/fapi/v3/order", limitBuy("d"))->status, 200);
  EXPECT_EQ(byCloid("a")->afterCancelOf, 0);
  EXPECT_EQ(byCloid("b")->afterCancelOf, byCloid("a")->id);
  EXPECT_EQ(byCloid("c")->afterCancelOf, 0);
  EXPECT_EQ(byCloid("d")->afterCancelOf, 0);  // a place call came between
}

// The same seed and the same calls give the same faults and the same pieces; another seed
// gives others.
struct SeededRun : FaultTest {
  void TestBody() override {}
  // One fault (or none) and the number of trades per market order, in call order.
  std::vector<std::string> trace(uint64_t seed) {
    SetUp();
    opts.seed = seed;
    opts.faults.rest5xxAfterBook = 0.3;
    opts.faults.restDropAfterBook = 0.3;
    opts.faults.fillPartial = 0.5;
    start();
    std::vector<std::string> out;
    for (int i = 0; i < 24; ++i) {
      const std::string cloid = "c" + std::to_string(i);
      (void)sendNow("POST", "/fapi/v3/order",
                    {{"symbol", "BTCUSDT"}, {"side", i % 2 ? "SELL" : "BUY"}, {"type", "MARKET"},
                     {"quantity", "0.010"}, {"newClientOrderId", cloid}});
      auto o = sim->orderByClientID(kUser, "BTCUSDT", cloid);
      out.push_back(sim->requests().back().fault + "/" + std::to_string(o ? o->fills : -1));
    }
    out.push_back("total " + std::to_string(sim->faultCounts().total()));
    TearDown();
    return out;
  }
};

TEST(FaultSeed, SameSeedSameFaults) {
  auto a = SeededRun().trace(7), b = SeededRun().trace(7), other = SeededRun().trace(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a.back(), "total 0");
}

}  // namespace
}  // namespace aster::simtest
