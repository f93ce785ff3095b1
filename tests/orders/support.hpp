#pragma once
// Fixtures of the order manager tests: the simulated exchange on loopback with a real REST
// client, an outbound queue to inspect, a fee queue, log capture and small helpers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchangesim/sim.hpp"
#include "json/json.hpp"
#include "orders/orders.hpp"
#include "support/fake_exchange.hpp"
#include "support/co.hpp"
#include "support/commands.hpp"
#include "support/env.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

namespace aster::orders_testing {

using namespace std::chrono_literals;

inline const std::string kKeyHex = "0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1";
inline const std::string kUser = "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e";
inline constexpr const char* kAccount = "acct-1";

using aster::testing::runIo;

using aster::testing::waitUntil;

using aster::testing::LogCapture;

using aster::testing::NoProxyEnv;

inline std::shared_ptr<Config> testConfig(const std::string& rest = "", const std::string& ws = "") {
  auto cfg = std::make_shared<Config>();
  cfg->Name = "aster";
  cfg->Venue = "aster";
  cfg->AsterRestURL = rest;
  cfg->AsterWSURL = ws;
  cfg->Domain = {"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
  cfg->ReconnectBaseMs = 10;
  cfg->ReconnectMaxMs = 40;
  // ETH-USDT is configured but has no precision: unknown to lookupSymbol as well.
  cfg->Symbols = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}};
  return cfg;
}

inline std::shared_ptr<PrecisionMap> testPrecision() {
  auto p = std::make_shared<PrecisionMap>();
  (*p)["BTC-USDT"] = SymbolPrecision{2, 3, 0.01, 0.001};
  return p;
}

using aster::testing::commandEnvelope;

inline std::vector<Envelope> drain(OutboundQueue& q) {
  std::vector<Envelope> out;
  q.take(out, q.size());
  return out;
}

// The next envelope of the outbound queue, waiting for it; nullopt when ctx ends first.
inline asio::awaitable<std::optional<Envelope>> next(OutboundQueue& q, const Context& ctx) {
  std::vector<Envelope> one;
  while (q.take(one, 1) == 0) {
    if (co_await q.waitReady(ctx) == Waker::Wake::done) co_return std::nullopt;
  }
  co_return std::move(one.front());
}

inline OrderPayload payloadOf(const Envelope& env) {
  auto p = json::decodeAs<OrderPayload>(env.Payload.text);
  EXPECT_TRUE(p.ok()) << env.Payload.text;
  return p.ok() ? p.value() : OrderPayload{};
}

// The meta map of an envelope's payload as JSON text, for exact comparison.
inline std::string metaOf(const Envelope& env) {
  auto p = payloadOf(env);
  if (p.Meta.empty()) return "";
  return json::encode(p.Meta);
}

inline std::string statusOf(const Envelope& env) { return payloadOf(env).Status; }

// Everything a test needs around one manager. Without a simulated exchange the manager has no
// client: only commands that never reach the exchange may be given then.
struct Harness {
  explicit Harness(Executor ex, bool withExchange = true) : root(Context::background(ex)) {
    if (withExchange) {
      sim::SimOptions so;
      sim::InstrumentConfig ic;
      ic.symbol = "BTCUSDT";
      ic.pricePrecision = 2;
      ic.quantityPrecision = 3;
      ic.startPrice = 100;
      so.instruments = {ic};
      so.marketPaused = true;
      so.randomWalk = false;
      so.randomTradeChance = 0;
      exch = std::make_unique<sim::SimExchange>(ex, so);
      auto port = exch->listen(0);
      EXPECT_TRUE(port.ok());
      cfg = testConfig(exch->restURL(), exch->wsURL());
      auto priv = keyFromHex(kKeyHex);
      EXPECT_TRUE(priv.ok());
      AccountConfig acct{kAccount, kUser, addressFromKey(*priv), kKeyHex};
      auto c = newExchangeClient(*cfg, acct, ex);
      EXPECT_TRUE(c.ok());
      if (c.ok()) client = c.value();
    } else {
      cfg = testConfig();
    }
    OrderManagerOptions opts;
    opts.notFoundGrace = 1ms;  // "does not exist" settles on the second answer
    opts.positions = positions;
    om = newOrderManager(cfg, kAccount, client, testPrecision(), fees, &out, opts);
  }
  ~Harness() {
    root.cancel();
    if (exch) exch->stop();
  }

  // Hands one command to the manager as the manager's task would.
  asio::awaitable<void> handle(std::string topic, std::string payload, std::string type = "order") {
    co_await om->handle(root, commandEnvelope(std::move(topic), std::move(payload), std::move(type)));
  }

  // Waits until the outbound queue holds n envelopes (then takes them all).
  asio::awaitable<std::vector<Envelope>> take(size_t n, Clock::duration limit = 10s) {
    co_await waitUntil(root, [&] { return out.size() >= n; }, limit);
    co_return drain(out);
  }

  // Places a resting limit buy of qty at price and returns its exchange order id (0 on failure).
  asio::awaitable<int64_t> placeResting(const std::string& hubID, double qty = 2, double price = 99,
                                        std::string topic = "order.aster.r1") {
    co_await handle(topic, placePayload(hubID, qty, price));
    drain(out);
    co_return om->tracker().orderIDOf(hubID).value_or(0);
  }

  static std::string placePayload(const std::string& hubID, double qty, double price, std::string extra = "") {
    return fmt::format(R"({{"order_id":"{}","symbol":"BTC-USDT","side":"buy","qty":{},"price":{},"status":"new"{}}})",
                       hubID, formatJSONNumber(qty), formatJSONNumber(price), extra);
  }

  size_t requests(std::string_view method, std::string_view path) const {
    size_t n = 0;
    for (const auto& r : exch->requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  // Nothing tracked, and nothing left over under any key.
  bool untracked() const { return om->tracker().size() == 0 && om->tracker().checkInvariants().empty(); }

  NoProxyEnv noProxy;
  Context root;
  std::unique_ptr<sim::SimExchange> exch;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<ExchangeClient> client;
  OutboundQueue out{256};
  std::shared_ptr<FeeQueue> fees = std::make_shared<FeeQueue>(kFeeQueueCapacity);
  // The account's positions as the position publisher would write them.
  std::shared_ptr<PositionsMap> positions = std::make_shared<PositionsMap>();
  std::shared_ptr<OrderManager> om;
};

// Hub order id -> exchange order id of every hub order bound to one.
// Starts the manager's command task on the queue until ctx ends; the flag turns true once the
// task has returned (every command it took finished).
inline std::shared_ptr<bool> startCommands(Executor ex, std::shared_ptr<OrderManager> om, Context ctx,
                                           std::shared_ptr<EnvelopeQueue> orders) {
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [om = std::move(om), ctx = std::move(ctx), orders = std::move(orders), ended]() -> asio::awaitable<void> {
        co_await om->run(ctx, orders);
        *ended = true;
      },
      asio::detached);
  return ended;
}

inline std::unordered_map<std::string, int64_t> boundOrders(const OrderTracker& t) {
  std::unordered_map<std::string, int64_t> out;
  for (const auto& rec : t.all())
    if (rec->orderID != 0) out[rec->orig.OrderID] = rec->orderID;
  return out;
}

// As after a restart: nothing tracked any more.
inline void forgetAll(OrderTracker& t) {
  for (const auto& rec : t.all()) t.finish(rec);
}

// A stream event for an order.
inline AsterOrderTradeUpdate tradeEvent(int64_t oid, std::string cloid, std::string status, std::string filled,
                                        std::string avg, std::string exec = "TRADE", std::string commission = "",
                                        std::string asset = "") {
  AsterOrderTradeUpdate u;
  u.Symbol = "BTCUSDT";
  u.OrderID = oid;
  u.ClientOrderID = std::move(cloid);
  u.OrderStatus = std::move(status);
  u.FilledQty = std::move(filled);
  u.AvgPrice = std::move(avg);
  u.ExecutionType = std::move(exec);
  u.Commission = std::move(commission);
  u.CommissionAsset = std::move(asset);
  return u;
}

// A manager on the scripted exchange, without sockets. An unknown outcome is asked about at
// once and then every few milliseconds, up to a short bound.
struct FakeHarness {
  static OrderManagerOptions fastOptions() {
    OrderManagerOptions o;
    o.unknownOutcomeBound = 300ms;
    o.retryBaseMs = 5;
    o.retryMaxMs = 20;
    o.jitter = [] { return 1.0; };
    o.countLogPeriod = 50ms;
    o.streamFillWait = 20ms;
    o.notFoundGrace = 1ms;  // "does not exist" settles on the second answer
    return o;
  }

  explicit FakeHarness(Executor ex, OrderManagerOptions opts = fastOptions()) : root(Context::background(ex)) {
    if (!opts.positions) opts.positions = positions;
    om = newOrderManager(cfg, kAccount, fake, testPrecision(), fees, &out, std::move(opts));
  }
  ~FakeHarness() { root.cancel(); }

  asio::awaitable<void> handle(std::string topic, std::string payload, std::string type = "order") {
    co_await om->handle(root, commandEnvelope(std::move(topic), std::move(payload), std::move(type)));
  }
  // A sync command of the hub order, carried out to its end (a sync runs in a task of its own).
  asio::awaitable<void> sync(const std::string& hubID, std::string topic = "order.aster.r1") {
    co_await handle(topic + ".sync", fmt::format(R"({{"order_id":"{}","symbol":"BTC-USDT"}})", hubID), "order.sync");
    EXPECT_TRUE(co_await idle());
  }
  // Until no task of the manager runs any more: each one holds the manager while it runs.
  asio::awaitable<bool> idle(Clock::duration limit = 5s) {
    co_return co_await waitUntil(root, [&] { return om.use_count() == 1; }, limit);
  }
  // The stream reports an event of the account.
  asio::awaitable<void> stream(AsterOrderTradeUpdate ev) { co_await om->processOrderTradeUpdate(root, ev); }
  asio::awaitable<std::vector<Envelope>> take(size_t n, Clock::duration limit = 5s) {
    co_await waitUntil(root, [&] { return out.size() >= n; }, limit);
    co_return drain(out);
  }
  bool untracked() const { return om->tracker().size() == 0 && om->tracker().checkInvariants().empty(); }
  // The exchange order that stands for a hub order now (0: none).
  int64_t orderIDOf(const std::string& hubID) const { return om->tracker().orderIDOf(hubID).value_or(0); }

  Context root;
  std::shared_ptr<Config> cfg = testConfig();
  std::shared_ptr<ScriptedExchange> fake = std::make_shared<ScriptedExchange>();
  OutboundQueue out{256};
  std::shared_ptr<FeeQueue> fees = std::make_shared<FeeQueue>(kFeeQueueCapacity);
  std::shared_ptr<PositionsMap> positions = std::make_shared<PositionsMap>();
  std::shared_ptr<OrderManager> om;
};

// One envelope as a line: topic [status] qty/filled/leaves @price {meta}, client order ids
// named C1, C2... in order of appearance and the given texts replaced by their names.
class EnvelopeText {
 public:
  void name(std::string text, std::string as) { names_.emplace_back(std::move(text), std::move(as)); }
  std::string operator()(const Envelope& e) {
    auto p = payloadOf(e);
    std::string s = fmt::format("{} [{}] {}/{}/{} @{}", e.Topic, p.Status, formatG(p.Qty), formatG(p.FilledQty),
                                formatG(p.LeavesQty), formatG(p.Price));
    if (auto c = p.Meta.find("cloid"); c != p.Meta.end() && c->second.text != R"("")") {
      auto [it, fresh] = cloids_.emplace(c->second.text, "\"C" + std::to_string(cloids_.size() + 1) + "\"");
      c->second.text = it->second;
    }
    if (!p.Meta.empty()) s += " " + json::encode(p.Meta);
    for (const auto& [text, as] : names_) {
      std::string escaped;
      json::appendString(escaped, text);
      escaped = escaped.substr(1, escaped.size() - 2);
      for (size_t at = s.find(escaped); !escaped.empty() && at != std::string::npos; at = s.find(escaped, at + as.size()))
        s.replace(at, escaped.size(), as);
    }
    return s;
  }
  std::vector<std::string> operator()(const std::vector<Envelope>& envs) {
    std::vector<std::string> out;
    for (const auto& e : envs) out.push_back((*this)(e));
    return out;
  }

 private:
  std::map<std::string, std::string> cloids_;
  std::vector<std::pair<std::string, std::string>> names_;
};

// Each envelope as "topic [status]".
inline std::vector<std::string> topics(const std::vector<Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.Topic + " [" + statusOf(e) + "]");
  return out;
}

// What the hub must never see about one hub order: filled_qty going down or above the order's
// quantity, or "open" after "filled" or "cancelled". Empty when all holds.
inline std::string hubViolations(const std::vector<Envelope>& envs) {
  std::map<std::string, double> filled;
  std::map<std::string, bool> ended;
  std::string bad;
  for (const auto& e : envs) {
    auto p = payloadOf(e);
    const std::string& id = p.OrderID;
    if (p.Status == "open" && ended[id]) bad += "open after the end of " + id + "; ";
    if (p.Status == "partial" || p.Status == "filled" || p.Status == "cancelled") {
      if (p.FilledQty < filled[id]) bad += fmt::format("{} filled {} after {}; ", id, p.FilledQty, filled[id]);
      if (p.FilledQty > p.OrigQty + 1e-12) bad += fmt::format("{} filled {} above {}; ", id, p.FilledQty, p.OrigQty);
      filled[id] = std::max(filled[id], p.FilledQty);
      if (p.Status != "partial") ended[id] = true;
    }
  }
  return bad;
}

}  // namespace aster::orders_testing
