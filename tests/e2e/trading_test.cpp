// Trading states, cancel-all, the kill switch, hub loss and shutdown through the real binary,
// with the local hub and the simulated exchange: what the hub hears, what the exchange holds, and
// what /healthz and /metrics show.
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBase = "order.aster.demo";

std::string message(const OrderPayload& p) { return metaText(p, "message"); }

// One account, desk-a, with a quiet market, the service connected and subscribed.
class Desk {
 public:
  explicit Desk(const std::string& extra = "") : stack(quiet()), metricsAddr("127.0.0.1:" + std::to_string(freePort())),
        cfg(stack.config("metrics_addr: " + metricsAddr + "\naccounts:\n  - {account_id: desk-a, user_address: \"" +
                         std::string(kTestAddress) + "\", signer_address: \"" + std::string(kTestAddress) + "\"}\n" +
                         extra)) {
    svc = startService(cfg);
    connected = stack.serviceReady(*svc);
  }
  ~Desk() {
    if (svc->running()) {
      svc->signal(SIGTERM);
      EXPECT_EQ(svc->wait(20s), 0);
    }
  }

  static StackOptions quiet() {
    StackOptions so = quietMarket();
    // desk-a's route: its positions are published, so a test can see the position is known.
    so.hub.routes.push_back(
        R"({"route_id":"demo","account_id":"desk-a","symbol":"BTC-USDT","venue":"aster","tick_size":0.01,)"
        R"("taker_fee_percent":0.04,"topics":{"order":"order.aster.demo","market":"market.aster.BTC-USDT"}})");
    return so;
  }

  void order(const std::string& topic, const OrderPayload& p) { expectOk(stack.publishCommand(topic, p)); }
  void trading(const std::string& payload) { expectOk(stack.publishCommand("order.aster.trading", payload, "trading")); }
  static void expectOk(const Status& st) { EXPECT_TRUE(st.ok()) << st.error().text; }

  size_t mark() { return stack.call([&] { return stack.hub().publishedCount(); }); }
  // The first envelope the service published on topic after `from`.
  std::optional<Envelope> heard(const std::string& topic, size_t from = 0, std::chrono::milliseconds timeout = 15s) {
    return stack.waitForEnvelope([&](const Envelope& e) { return e.Topic == topic && e.Source == "aster-e2e"; },
                                 timeout, from);
  }
  // The answer to an order command: the first update of the order after `from`.
  std::optional<OrderPayload> answer(const std::string& id, size_t from) {
    auto env = stack.waitForOrder(id, [](const OrderPayload& p) { return p.Status != "relaying"; }, 15s, from);
    if (!env) return std::nullopt;
    return json::decodeAs<OrderPayload>(env->Payload.text).value();
  }
  std::string get(const std::string& path) {
    auto r = stack.httpGet("http://" + metricsAddr + path);
    return r ? r->body : "";
  }
  size_t openOnExchange() {
    return stack.call([&] {
      size_t n = 0;
      for (const auto& o : stack.exchange().orders()) n += o.status == "NEW" || o.status == "PARTIALLY_FILLED";
      return n;
    });
  }
  std::vector<std::string> openOnHub() { return stack.call([&] { return stack.hub().openOrders(kBase); }); }
  // The status of the newest update the service published about a hub order.
  std::string lastStatus(const std::string& id) {
    return stack.call([&] {
      std::string st;
      for (const auto& e : stack.hub().orderHistory(id)) {
        auto p = json::decodeAs<OrderPayload>(e.Payload.text);
        if (p.ok() && e.Source == "aster-e2e") st = p->Status;
      }
      return st;
    });
  }
  // Places resting buys; true when each was answered open.
  bool rest(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      const size_t from = mark();
      order(kBase, newOrder(id, "buy", 0.01, 40000));
      auto a = answer(id, from);
      if (!a || a->Status != "open") return false;
    }
    return true;
  }

  Stack stack;
  std::string metricsAddr;
  TempConfig cfg;
  std::unique_ptr<Process> svc;
  bool connected = false;
};

OrderPayload command(const std::string& id, const std::string& status, const std::string& metaKey = "",
                     double metaValue = 0) {
  OrderPayload p;
  p.OrderID = id;
  p.Symbol = "BTC-USDT";
  p.Side = "buy";
  p.Status = status;
  if (!metaKey.empty()) p.Meta[metaKey] = json::RawJSON(formatJSONNumber(metaValue));
  return p;
}

const std::string kHalted = "account desk-a is halted: new orders and replacements are refused";
const std::string kReducing = "account desk-a is reducing: only orders that reduce the position are accepted";

// (state, command kind) -> accepted or refused with the state's text. The account is long 0.02
// (a market buy first), so a sell of 0.01 reduces and a buy does not.
TEST(TradingStates, WhatEachStateAcceptsThroughTheService) {
  Desk d;
  ASSERT_TRUE(d.connected) << d.svc->stderrText();
  ASSERT_TRUE(d.heard("trading.aster.desk-a")) << d.svc->stderrText();  // the state at start
  {
    const size_t from = d.mark();
    d.order(kBase, newOrder("long", "buy", 0.02, 0));
    auto a = d.answer("long", from);
    ASSERT_TRUE(a && a->Status == "filled") << d.svc->stderrText();
    auto pos = d.stack.waitForEnvelope(
        [](const Envelope& e) { return e.Type == "position" && e.Payload.text.find("\"long\"") != std::string::npos; },
        15s, from);
    ASSERT_TRUE(pos) << d.svc->stderrText();
  }
  struct Case {
    std::string state;  // the command that sets it, "" to keep it
    std::string kind;   // "place-buy", "place-sell", "reprice", "resize", "cancel"
    std::string id;
    std::string status;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"resume", "place-buy", "b1", "open", ""},
      {"halt", "place-buy", "b2", "exception", kHalted},
      {"", "place-sell", "s2", "exception", kHalted},
      {"", "reprice", "b1", "exception", kHalted},
      {"", "resize", "b1", "exception", kHalted},
      {"", "cancel", "b1", "cancelled", ""},
      {"reduce", "place-buy", "b3", "exception", kReducing},
      {"", "place-sell", "s3", "open", ""},
      {"", "reprice", "s3", "open", ""},
      {"", "cancel", "s3", "cancelled", ""},
      {"resume", "place-buy", "b4", "open", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.kind + " " + c.id);
    if (!c.state.empty()) {
      const size_t from = d.mark();
      d.trading(R"({"command":")" + c.state + R"(","account_id":"desk-a","request_id":"t-)" + c.id + R"("})");
      ASSERT_TRUE(d.heard("trading.aster.desk-a", from)) << d.svc->stderrText();
    }
    const size_t from = d.mark();
    if (c.kind == "place-buy") d.order(kBase, newOrder(c.id, "buy", 0.01, 40000));
    if (c.kind == "place-sell") d.order(kBase, newOrder(c.id, "sell", 0.01, 60000));
    if (c.kind == "reprice") d.order(std::string(kBase) + ".reprice", command(c.id, "reprice", "new_price", c.id[0] == 's' ? 61000 : 41000));
    if (c.kind == "resize") d.order(std::string(kBase) + ".resize", command(c.id, "resize", "new_qty", 0.02));
    if (c.kind == "cancel") d.order(std::string(kBase) + ".cancel", command(c.id, "cancel"));
    auto a = d.answer(c.id, from);
    ASSERT_TRUE(a) << d.svc->stderrText();
    EXPECT_EQ(a->Status, c.status);
    EXPECT_EQ(message(*a), c.refusal);
  }
  const std::string health = d.get("/healthz");
  EXPECT_NE(health.find(R"("trading_states":{"desk-a":"active"})"), std::string::npos) << health;
  const std::string metrics = d.get("/metrics");
  EXPECT_NE(metrics.find(R"(aster_trading_state{account="desk-a",state="active"} 1)"), std::string::npos);
  EXPECT_NE(metrics.find(R"(aster_orders_rejected_total{account="desk-a",reason="halted"} 4)"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(aster_orders_rejected_total{account="desk-a",reason="reducing"} 1)"), std::string::npos);
  EXPECT_NE(d.svc->stderrText().find("aster: account=\"desk-a\" trading state active -> halted (by hub)"),
            std::string::npos);
}

// The kill switch with orders resting: halted first, everything cancelled, one report; the hub's
// records and the exchange's agree: nothing open on either side.
TEST(TradingStates, KillSwitchLeavesNothingOpenOnEitherSide) {
  Desk d;
  ASSERT_TRUE(d.connected) << d.svc->stderrText();
  ASSERT_TRUE(d.rest({"k1", "k2", "k3"})) << d.svc->stderrText();
  ASSERT_EQ(d.openOnExchange(), 3u);
  const size_t from = d.mark();
  d.trading(R"({"command":"cancel_all","halt":true,"reason":"drill","request_id":"kill-1"})");
  auto report = d.heard("trading.aster.desk-a.cancel_all", from);
  ASSERT_TRUE(report) << d.svc->stderrText();
  EXPECT_EQ(report->Payload.text,
            R"({"account_id":"desk-a","request_id":"kill-1","by":"hub","halt":true,"cancelled":3,"already_gone":0,)"
            R"("failed":0,"still_open":[]})");
  auto state = d.heard("trading.aster.desk-a", from);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Payload.text,
            R"({"account_id":"desk-a","state":"halted","previous":"active","by":"hub","reason":"drill","request_id":"kill-1"})");
  EXPECT_EQ(d.openOnExchange(), 0u);
  EXPECT_TRUE(d.openOnHub().empty());
  for (const char* id : {"k1", "k2", "k3"}) EXPECT_EQ(d.lastStatus(id), "cancelled") << id;
  // Halted: a new order is refused.
  const size_t again = d.mark();
  d.order(kBase, newOrder("k4", "buy", 0.01, 40000));
  auto a = d.answer("k4", again);
  ASSERT_TRUE(a);
  EXPECT_EQ(message(*a), kHalted);
}

// The hub gone for longer than cancel_on_hub_loss_seconds: everything cancelled and the account
// halted while the link is down; the hub hears it all when the link returns, and the account
// stays halted.
TEST(TradingStates, HubLossCancelsEverythingAndTheHubLearnsOnReturn) {
  Desk d("cancel_on_hub_loss_seconds: 1\n");
  ASSERT_TRUE(d.connected) << d.svc->stderrText();
  ASSERT_TRUE(d.rest({"l1", "l2"})) << d.svc->stderrText();
  const size_t from = d.mark();
  d.stack.call([&] {
    d.stack.hub().refuseDials(503);
    return d.stack.hub().dropConnections("");
  });
  ASSERT_TRUE(d.svc->waitFor("(cancel_on_hub_loss_seconds): every account halted, cancelling every open order", 15s))
      << d.svc->stderrText();
  ASSERT_TRUE(d.svc->waitFor("cancel-all (by hub_loss): cancelled=2 already_gone=0 failed=0", 15s))
      << d.svc->stderrText();
  EXPECT_EQ(d.openOnExchange(), 0u);
  EXPECT_EQ(d.openOnHub().size(), 2u);  // the hub does not know yet
  d.stack.call([&] { d.stack.hub().refuseDials(0); });
  auto report = d.heard("trading.aster.desk-a.cancel_all", from, 20s);
  ASSERT_TRUE(report) << d.svc->stderrText();
  EXPECT_NE(report->Payload.text.find(R"("by":"hub_loss","halt":false,"cancelled":2)"), std::string::npos)
      << report->Payload.text;
  ASSERT_TRUE(d.stack.co<bool>([&]() -> asio::awaitable<bool> {
    co_return co_await d.stack.hub().waitUntil([&] { return d.stack.hub().openOrders(kBase).empty(); }, 10s);
  }));
  for (const char* id : {"l1", "l2"}) EXPECT_EQ(d.lastStatus(id), "cancelled") << id;
  EXPECT_NE(d.get("/healthz").find(R"("trading_states":{"desk-a":"halted"})"), std::string::npos);
}

// SIGTERM with cancel_on_shutdown: the open orders are cancelled before the process ends, and the
// hub has heard of each.
TEST(TradingStates, ShutdownCancelsOpenOrders) {
  Desk d("cancel_on_shutdown: true\n");
  ASSERT_TRUE(d.connected) << d.svc->stderrText();
  ASSERT_TRUE(d.rest({"x1", "x2"})) << d.svc->stderrText();
  d.svc->signal(SIGTERM);
  EXPECT_EQ(d.svc->wait(20s), 0);
  EXPECT_EQ(d.openOnExchange(), 0u);
  const std::string err = d.svc->stderrText();
  EXPECT_NE(err.find("cancel-all (by shutdown): cancelled=2 already_gone=0 failed=0"), std::string::npos) << err;
  EXPECT_NE(err.find("aster: account=\"desk-a\" cancelled at shutdown: BTC-USDT:"), std::string::npos) << err;
  EXPECT_TRUE(d.openOnHub().empty());
  for (const char* id : {"x1", "x2"}) EXPECT_EQ(d.lastStatus(id), "cancelled") << id;
}

}  // namespace
