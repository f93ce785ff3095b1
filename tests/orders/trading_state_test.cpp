// Trading states: which commands each state admits (new orders and replacements by the
// position, cancels always), the refusal texts and counter, and the state envelope.
#include "core/metrics.hpp"
#include "orders/trading_state.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// extra is spliced in just before the closing brace, so it must start with a comma. The doubled
// braces are fmt escapes.
std::string orderPayload(const std::string& id, const std::string& side, double qty, double price,
                         const std::string& extra = "") {
  return fmt::format(R"({{"order_id":"{}","symbol":"BTC-USDT","side":"{}","qty":{},"price":{},"status":"new"{}}})", id,
                     side, formatJSONNumber(qty), formatJSONNumber(price), extra);
}

// Reads meta.message, decoded as a JSON string when possible and raw text otherwise. It returns
// empty when absent, so admitted commands match an empty refusal.
std::string messageOf(const Envelope& e) {
  auto p = payloadOf(e);
  auto it = p.Meta.find("message");
  if (it == p.Meta.end()) return "";
  std::string s;
  return json::decodeRaw(it->second, s).ok() ? s : it->second.text;
}

// These texts name acct-1, the harness account that the metric label below also shows.
const std::string kHalted = "account acct-1 is halted: new orders and replacements are refused";
const std::string kReducing = "account acct-1 is reducing: only orders that reduce the position are accepted";

// A command given in a state, with the position on BTC-USDT (none: not known), and what the hub
// hears: the status of the last envelope and the refusal text when refused.
struct AdmissionCase {
  std::string name;
  TradingState state;
  // Without a value, no BTC-USDT entry is put in the positions map.
  std::optional<double> position;
  std::string command;  // "place", "reprice", "resize", "cancel"
  std::string side = "buy";
  double qty = 1;
  bool reduceOnly = false;
  // The status of the last envelope the command produces.
  std::string status;   // of the command's answer
  std::string refusal;  // empty: admitted
};

// Cancels pass in every state. Halted refuses place, reprice and resize. Reducing accepts a sell
// up to the long (2 of 2 passes, 3 fails) unless reduce_only, and a buy against a short. It
// refuses when the position is flat or unknown.
TEST(TradingState, AdmissionTable) {
  const std::vector<AdmissionCase> cases = {
      {"active place", TradingState::active, std::nullopt, "place", "buy", 1, false, "open", ""},
      {"halted place", TradingState::halted, 2.0, "place", "sell", 1, false, "exception", kHalted},
      {"halted reprice", TradingState::halted, 2.0, "reprice", "sell", 1, false, "exception", kHalted},
      {"halted resize", TradingState::halted, 2.0, "resize", "sell", 1, false, "exception", kHalted},
      {"halted cancel", TradingState::halted, 2.0, "cancel", "buy", 1, false, "cancelled", ""},
      {"reducing sell against long", TradingState::reducing, 2.0, "place", "sell", 1, false, "open", ""},
      {"reducing sell of the whole long", TradingState::reducing, 2.0, "place", "sell", 2, false, "open", ""},
      {"reducing sell beyond the long", TradingState::reducing, 2.0, "place", "sell", 3, false, "exception", kReducing},
      {"reducing reduce-only sell beyond the long", TradingState::reducing, 2.0, "place", "sell", 3, true, "open", ""},
      {"reducing buy on long", TradingState::reducing, 2.0, "place", "buy", 1, false, "exception", kReducing},
      {"reducing buy against short", TradingState::reducing, -2.0, "place", "buy", 1, false, "open", ""},
      {"reducing when flat", TradingState::reducing, 0.0, "place", "sell", 1, false, "exception", kReducing},
      {"reducing, position not known", TradingState::reducing, std::nullopt, "place", "sell", 1, false, "exception",
       kReducing},
      {"reducing reprice of a reducing order", TradingState::reducing, 2.0, "reprice", "sell", 1, false, "open", ""},
      {"reducing resize of a buy on long", TradingState::reducing, 2.0, "resize", "buy", 1, false, "exception",
       kReducing},
      {"reducing resize beyond the long", TradingState::reducing, 2.0, "resize", "sell", 3, false, "exception",
       kReducing},
      {"reducing cancel", TradingState::reducing, 2.0, "cancel", "buy", 1, false, "cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh registry so its rejected counter starts from zero. It is uninstalled
    // at the end of the loop.
    metrics::Registry reg;
    metrics::install(&reg);
    runIo([&](Executor ex) -> asio::awaitable<void> {
      auto states = std::make_shared<TradingStates>("aster", "aster");
      states->add(kAccount, TradingState::active);
      auto opts = FakeHarness::fastOptions();
      opts.trading = states;
      FakeHarness h(ex, opts);
      if (c.position) (*h.positions)["BTC-USDT"] = *c.position;
      std::string topic = "order.aster.r1";
      std::string payload;
      if (c.command == "place") {
        payload = orderPayload("h1", c.side, c.qty, 100, c.reduceOnly ? R"(,"reduce_only":true)" : "");
      } else {
        // The order to act on rests already; the state changes after it was placed.
        co_await h.handle(topic, orderPayload("h1", c.side, c.command == "resize" ? 1 : c.qty, 100));
        EXPECT_EQ(statusOf(drain(h.out).back()), "open");
        topic += "." + c.command;
        std::string meta = c.command == "reprice"  ? R"({"new_price":101})"
                           : c.command == "resize" ? fmt::format(R"({{"new_qty":{}}})", formatJSONNumber(c.qty))
                                                   : "{}";
        payload = fmt::format(R"({{"order_id":"h1","symbol":"BTC-USDT","side":"{}","qty":1,"status":"{}","meta":{}}})",
                              c.side, c.command, meta);
      }
      // The state changes after the order rests and before the command, and callsBefore lets a
      // refusal be checked to have reached no exchange.
      states->set(kAccount, c.state, "hub", "test");
      const size_t callsBefore = h.fake->calls.size();
      co_await h.handle(topic, payload);
      auto envs = drain(h.out);
      EXPECT_FALSE(envs.empty());
      if (envs.empty()) co_return;
      EXPECT_EQ(statusOf(envs.back()), c.status);
      EXPECT_EQ(messageOf(envs.back()), c.refusal);
      // A refusal is the only envelope, sends nothing, and names the command as its action in
      // meta.
      if (!c.refusal.empty()) {
        EXPECT_EQ(envs.size(), 1u);                        // nothing but the refusal
        EXPECT_EQ(h.fake->calls.size(), callsBefore);      // nothing sent
        EXPECT_EQ(metaOf(envs.back()).find(R"("action":")" + c.command + R"(")") != std::string::npos, true)
            << metaOf(envs.back());
      }
    });
    // The rejected counter, labelled with the state's name, reaches 1 exactly when the case is
    // refused.
    const std::string scrape = reg.scrape();
    const std::string series = fmt::format(R"(aster_orders_rejected_total{{account="acct-1",reason="{}"}} 1)",
                                           tradingStateName(c.state));
    EXPECT_EQ(scrape.find(series) != std::string::npos, !c.refusal.empty()) << series;
    metrics::install(nullptr);
  }
}

// The state envelope: durable, on the account's topic, with who changed it and why; the gauge
// shows 1 for the current state only.
TEST(TradingState, ChangesArePublishedAndShown) {
  // The first constructor argument becomes the envelope source and the second the topic's venue
  // part.
  metrics::Registry reg;
  metrics::install(&reg);
  TradingStates states("aster-a", "aster");
  // The initial envelope gives the state as its own previous state, attributed to config.
  Envelope start = states.add("desk-a", TradingState::reducing);
  EXPECT_EQ(start.Type, "trading");
  EXPECT_EQ(start.Topic, "trading.aster.desk-a");
  EXPECT_TRUE(start.Durable);
  EXPECT_EQ(start.Source, "aster-a");
  EXPECT_EQ(start.Payload.text, R"({"account_id":"desk-a","state":"reducing","previous":"reducing","by":"config"})");

  Envelope halted = states.set("desk-a", TradingState::halted, "hub", "risk check", "req-7");
  EXPECT_EQ(halted.Payload.text,
            R"({"account_id":"desk-a","state":"halted","previous":"reducing","by":"hub","reason":"risk check",)"
            R"("request_id":"req-7"})");
  EXPECT_EQ(states.of("desk-a"), TradingState::halted);
  // An account that was never added reads as active.
  EXPECT_EQ(states.of("nobody"), TradingState::active);
  const std::string scrape = reg.scrape();
  // The gauge shows 1 for the current state and 0 for the other two.
  EXPECT_NE(scrape.find(R"(aster_trading_state{account="desk-a",state="halted"} 1)"), std::string::npos);
  EXPECT_NE(scrape.find(R"(aster_trading_state{account="desk-a",state="reducing"} 0)"), std::string::npos);
  EXPECT_NE(scrape.find(R"(aster_trading_state{account="desk-a",state="active"} 0)"), std::string::npos);
  metrics::install(nullptr);

  // The single account without an ID publishes on the venue's topic.
  EXPECT_EQ(tradingTopic("aster", ""), "trading.aster");
  EXPECT_EQ(parseTradingState("reducing"), TradingState::reducing);
  // Parsing is case-sensitive.
  EXPECT_EQ(parseTradingState("Halted"), std::nullopt);
  // With no account id, the refusal says "the account". With the third argument true, reducing
  // gives no refusal.
  EXPECT_EQ(stateRefusal(TradingState::halted, "", false),
            "the account is halted: new orders and replacements are refused");
  EXPECT_EQ(stateRefusal(TradingState::reducing, "desk-a", true), "");
}

}  // namespace
}  // namespace aster
