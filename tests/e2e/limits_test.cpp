// Pre-trade limits through the real service: each case is a configuration and a command (after
// the orders it needs to rest first), answered with the limit's exception and nothing sent, or
// passed; every refusal counts on aster_orders_rejected_total. Then the service's other local
// refusals count on the same metric.
#include <gtest/gtest.h>

#include <thread>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

// A service with metrics on, connected and subscribed, on a quiet market.
class Service {
 public:
  explicit Service(const std::string& extra)
      : stack(quietMarket()), addr("127.0.0.1:" + std::to_string(freePort())),
        cfg(stack.config("metrics_addr: " + addr + "\n" + extra)) {
    svc = startService(cfg);
    connected = stack.serviceReady(*svc);
  }
  ~Service() {
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(10s), 0);
  }

  // Answers are looked for among what the hub saw after each send.
  void send(const std::string& topic, const OrderPayload& p) {
    from_ = stack.call([&] { return stack.hub().publishedCount(); });
    Status st = stack.publishCommand(topic, p);
    EXPECT_TRUE(st.ok()) << st.error().text;
  }
  // The first order update the service published on one of the topics.
  std::optional<Envelope> answer(const std::vector<std::string>& topics) {
    return stack.waitForEnvelope(
        [&](const Envelope& e) {
          return e.Source == "aster-e2e" && std::find(topics.begin(), topics.end(), e.Topic) != topics.end();
        },
        15s, from_);
  }
  size_t orderCalls(const std::string& method) { return stack.exchangeRequests(method, "/fapi/v3/order"); }
  // The value of one series of /metrics; -1 when absent.
  double series(const std::string& name) {
    auto r = stack.httpGet("http://" + addr + "/metrics");
    if (!r) return -2;
    auto at = r->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(r->body.c_str() + at + name.size() + 2, nullptr);
  }

  Stack stack;
  std::string addr;
  TempConfig cfg;
  std::unique_ptr<Process> svc;
  bool connected = false;

 private:
  size_t from_ = 0;
};

std::string message(const Envelope& env) {
  auto p = json::decodeAs<OrderPayload>(env.Payload.text);
  return p.ok() ? metaText(p.value(), "message") : "";
}

OrderPayload command(const std::string& id, const std::string& status, const char* metaKey, double value) {
  OrderPayload p;
  p.OrderID = id;
  p.Symbol = "BTC-USDT";
  p.Status = status;
  p.Meta[metaKey] = json::RawJSON(std::to_string(value));
  return p;
}

constexpr const char* kBase = "order.aster.demo.";

}  // namespace

TEST(PreTradeLimits, EachLimitRefusesThroughTheService) {
  struct Step {
    std::string suffix;  // "" (a new order), ".reprice", ".resize"
    OrderPayload p;
  };
  struct Case {
    const char* name;
    std::string limits;
    std::vector<OrderPayload> resting;  // placed first; each must be reported open
    Step cmd;
    std::string want;  // the exception's message; empty: the command passes ("open")
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"within every limit",
       "limits: {max_order_notional: 1000, max_open_orders: 2, max_orders_per_second: 5, symbols: {BTC-USDT: "
       "{max_order_qty: 0.02, max_position: 0.05}}}\n",
       {newOrder("r1", "buy", 0.01, 40000)}, {"", newOrder("c", "buy", 0.02, 40000)}, "", ""},
      {"max_order_notional", "limits: {max_order_notional: 500}\n", {}, {"", newOrder("c", "buy", 0.011, 49000)},
       "limit max_order_notional 500 exceeded: order notional 539", "max_order_notional"},
      {"max_order_qty", "limits: {symbols: {BTC-USDT: {max_order_qty: 0.01}}}\n", {},
       {"", newOrder("c", "sell", 0.02, 60000)}, "limit max_order_qty 0.01 exceeded: order qty 0.02", "max_order_qty"},
      {"max_position counts the open orders on the side", "limits: {symbols: {BTC-USDT: {max_position: 0.01}}}\n",
       {newOrder("r1", "buy", 0.01, 40000)}, {"", newOrder("c", "buy", 0.005, 40000)},
       "limit max_position 0.01 exceeded: position with open orders 0.015", "max_position"},
      {"max_open_orders", "limits: {max_open_orders: 1}\n", {newOrder("r1", "buy", 0.01, 40000)},
       {"", newOrder("c", "sell", 0.01, 60000)}, "limit max_open_orders 1 exceeded: open orders 2", "max_open_orders"},
      {"max_orders_per_second", "limits: {max_orders_per_second: 1}\n", {newOrder("r1", "buy", 0.01, 40000)},
       {"", newOrder("c", "buy", 0.01, 40000)}, "limit max_orders_per_second 1 exceeded: more than 1 orders within one second",
       "max_orders_per_second"},
      {"an account's block overrides the top level",
       "limits: {max_order_notional: 100000}\naccounts:\n  - account_id: \"\"\n    user_address: \"" +
           std::string(kTestAddress) + "\"\n    signer_address: \"" + kTestAddress +
           "\"\n    limits: {max_order_notional: 300}\n",
       {}, {"", newOrder("c", "buy", 0.01, 40000)}, "limit max_order_notional 300 exceeded: order notional 400",
       "max_order_notional"},
      {"a reprice is checked at its new price", "limits: {max_order_notional: 1000}\n",
       {newOrder("c", "buy", 0.01, 40000)}, {".reprice", command("c", "reprice", "new_price", 200000)},
       "limit max_order_notional 1000 exceeded: order notional 2000", "max_order_notional"},
      {"a resize is checked at its new quantity", "limits: {symbols: {BTC-USDT: {max_order_qty: 0.02}}}\n",
       {newOrder("c", "buy", 0.01, 40000)}, {".resize", command("c", "resize", "new_qty", 0.03)},
       "limit max_order_qty 0.02 exceeded: order qty 0.03", "max_order_qty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.limits);
    ASSERT_TRUE(s.connected) << s.svc->stderrText();
    for (const auto& r : c.resting) {
      s.send(kBase + r.OrderID, r);
      auto open = s.answer({kBase + r.OrderID + ".open"});
      ASSERT_TRUE(open) << s.svc->stderrText();
    }
    const size_t posts = s.orderCalls("POST"), deletes = s.orderCalls("DELETE");
    const std::string base = kBase + c.cmd.p.OrderID;
    s.send(base + c.cmd.suffix, c.cmd.p);
    auto got = s.answer({base + ".exception", base + ".open"});
    ASSERT_TRUE(got) << s.svc->stderrText();
    if (c.want.empty()) {
      EXPECT_EQ(got->Topic, base + ".open") << message(*got);
      EXPECT_EQ(s.svc->stderrText().find("refused: limit"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->Topic, base + ".exception");
    EXPECT_EQ(message(*got), c.want);
    // Nothing reached the exchange for it: no placement, no cancel leg.
    EXPECT_EQ(s.orderCalls("POST"), posts);
    EXPECT_EQ(s.orderCalls("DELETE"), deletes);
    EXPECT_NE(s.svc->stderrText().find("refused: " + c.want), std::string::npos) << s.svc->stderrText();
    EXPECT_EQ(s.series("aster_orders_rejected_total{account=\"\",reason=\"" + c.reason + "\"}"), 1);
  }
}

// The service's other refusals before anything is sent count on the same metric, by reason.
TEST(PreTradeLimits, OtherLocalRefusalsCountByReason) {
  Service s("");
  ASSERT_TRUE(s.connected) << s.svc->stderrText();
  auto refused = [&](const std::string& id, const std::string& suffix, const OrderPayload& p) {
    s.send(kBase + id + suffix, p);
    auto got = s.answer({kBase + id + ".exception"});
    EXPECT_TRUE(got) << id << "\n" << s.svc->stderrText();
  };
  OrderPayload unknown = newOrder("u1", "buy", 0.01, 40000);
  unknown.Symbol = "DOGE-USDT";
  refused("u1", "", unknown);
  refused("p1", "", newOrder("p1", "buy", 0.0001, 40000));  // 3 decimals: rounds to zero
  refused("b1", ".reprice", command("b1", "reprice", "other", 1));  // no new_price
  s.send(kBase + std::string("d1"), newOrder("d1", "buy", 0.01, 40000));
  ASSERT_TRUE(s.answer({kBase + std::string("d1.open")})) << s.svc->stderrText();
  refused("d1", "", newOrder("d1", "buy", 0.01, 40000));
  // Held back while the exchange asked to wait: the second order is never sent.
  s.stack.call([&] { s.stack.exchange().RateLimit({429, 1, "5", "/fapi/v3/order"}); });
  refused("w1", "", newOrder("w1", "buy", 0.01, 40000));
  refused("w2", "", newOrder("w2", "buy", 0.01, 40000));

  for (const auto& [reason, want] : std::vector<std::pair<std::string, double>>{
           {"unknown_symbol", 1}, {"precision", 1}, {"bad_command", 1}, {"duplicate", 1}, {"rate_limited", 1}}) {
    EXPECT_EQ(s.series("aster_orders_rejected_total{account=\"\",reason=\"" + reason + "\"}"), want) << reason;
  }
}
