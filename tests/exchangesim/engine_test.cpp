// The simulated venue's engine on its own, without sockets: order checks, placing, fills
// (partial, by price then time), cancels, positions, wallets, margins and funding, and the
// events it publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exchangesim/engine.hpp"

namespace aster::simtest {
namespace {

using sim::Engine;

// Mixed case on purpose: Recorder::user expects kUserLower, so the engine must lowercase the
// address before it publishes to a user stream.
constexpr const char* kUser = "0x00000000000000000000000000000000000000aA";
constexpr const char* kUserLower = "0x00000000000000000000000000000000000000aa";

// Records what the engine publishes; user streams can be made deaf.
struct Recorder : sim::Streams {
  std::vector<std::string> marketNames;  // the first name of each market event
  std::vector<std::string> userEvents;
  bool userListening = true;
  // Only the first stream name is kept; build is still called so that building each market message
  // runs during every test.
  void market(std::initializer_list<std::string> names, const std::function<std::string()>& build) override {
    marketNames.push_back(*names.begin());
    (void)build();
  }
  // The return value says whether the event was delivered; with userListening false the engine
  // sees every user event go unheard, which FillsNoStreamHeardAreCounted relies on.
  bool user(const std::string& user, const std::string& text) override {
    EXPECT_EQ(user, kUserLower);
    if (userListening) userEvents.push_back(text);
    return userListening;
  }
  // The execution types ("x") of the order events, in order; "ACCOUNT" for account updates.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto& e : userEvents) {
      if (e.find("\"ACCOUNT_UPDATE\"") != std::string::npos) {
        out.push_back("ACCOUNT");
        continue;
      }
      // The offset 5 is the length of "x":" (with its quotes), so for ..."x":"TRADE",... the
      // substring runs up to the next quote and gives TRADE; events without the key give "?".
      auto at = e.find("\"x\":\"");
      out.push_back(at == std::string::npos ? "?" : e.substr(at + 5, e.find('"', at + 5) - at - 5));
    }
    return out;
  }
};

// The fixed clock and randomWalk off keep every price at the start price until a test moves it, so
// the touch prices and fees below are exact.
sim::SimOptions options() {
  sim::SimOptions o;
  sim::InstrumentConfig ic;
  ic.symbol = "BTCUSDT";
  ic.pricePrecision = 2;
  ic.quantityPrecision = 3;
  ic.startPrice = 100;  // best bid 99.99, best ask 100.01
  o.instruments = {ic};
  o.clock = [] { return int64_t{1'700'000'000'000}; };
  o.randomWalk = false;
  return o;
}

// Builds the parameter list of a BTCUSDT limit order; the time in force defaults to GTC.
std::vector<KV> limit(const std::string& side, const std::string& qty, const std::string& price,
                      const std::string& tif = "GTC") {
  return {{"symbol", "BTCUSDT"}, {"side", side}, {"type", "LIMIT"}, {"quantity", qty}, {"price", price}, {"timeInForce", tif}};
}
std::vector<KV> market(const std::string& side, const std::string& qty) {
  return {{"symbol", "BTCUSDT"}, {"side", side}, {"type", "MARKET"}, {"quantity", qty}};
}
// with and without work on copies, so one base list such as limit(...) can be varied per case
// without changing it.
std::vector<KV> with(std::vector<KV> ps, const std::string& key, const std::string& value) {
  ps.push_back({key, value});
  return ps;
}
std::vector<KV> without(std::vector<KV> ps, const std::string& key) {
  // Removes every pair with that key, not just the first one.
  std::erase_if(ps, [&](const KV& p) { return p.Key == key; });
  return ps;
}

class EngineTest : public ::testing::Test {
 protected:
  Engine engine{options()};
  Recorder rec;
  // rec is a fixture member, so the pointer stays valid for the whole test.
  void SetUp() override { engine.setStreams(&rec); }

  // On refusal this records a failure and returns a shared default Order, so callers can still
  // read .id without crashing.
  const sim::Order& place(const std::vector<KV>& ps) {
    auto r = engine.place(kUser, ps);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    static const sim::Order none;
    return r.ok() ? *r.value() : none;
  }
  sim::Instrument& btc() { return *engine.instrument("BTCUSDT"); }
  // Prices are in cents and quantities in thousandths: tradeUnits(btc(), 99'50, 3'000, ...) is a
  // print of 3 at 99.50.
  void trade(int64_t priceC, int64_t qtyM) { engine.tradeUnits(btc(), priceC, qtyM, true); }
};

TEST_F(EngineTest, RefusesOrdersAsTheVenueDoes) {
  struct Case {
    const char* name;
    std::vector<KV> params;
    int code;
    const char* text;  // checked when set
  };
  const Case cases[] = {
      {"no symbol", without(limit("BUY", "1", "99"), "symbol"), -1102,
       "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."},
      {"unknown symbol", with(without(limit("BUY", "1", "99"), "symbol"), "symbol", "DOGEUSDT"), -1121, "Invalid symbol."},
      {"side", limit("HOLD", "1", "99"), -1117, "Invalid side."},
      {"type", with(without(limit("BUY", "1", "99"), "type"), "type", "STOP"), -1116, "Invalid orderType."},
      {"reduceOnly text", with(limit("BUY", "1", "99"), "reduceOnly", "yes"), -1130, nullptr},
      {"quantity decimals", limit("BUY", "0.0001", "99"), -1111, "Precision is over the maximum defined for this asset."},
      {"quantity zeros past the decimals", limit("BUY", "0.0000", "99"), -4003, "Quantity less than or equal to zero."},
      {"quantity text", limit("BUY", "1e3", "99"), -1100, nullptr},
      {"quantity over the maximum", limit("BUY", "1000001", "99"), -1013, "Filter failure: LOT_SIZE"},
      {"quantity overflows", limit("BUY", "99999999999999999999", "99"), -1100, nullptr},
      {"no price", without(limit("BUY", "1", "99"), "price"), -1102,
       "Mandatory parameter 'price' was not sent, was empty/null, or malformed."},
      {"no time in force", without(limit("BUY", "1", "99"), "timeInForce"), -1102, nullptr},
      {"time in force", limit("BUY", "1", "99", "DAY"), -1115, "Invalid timeInForce."},
      {"price decimals", limit("BUY", "1", "99.001"), -1111, nullptr},
      {"price zero", limit("BUY", "1", "0"), -4001, "Price less than or equal to zero."},
      {"price over the maximum", limit("BUY", "1", "10000001"), -1013, "Filter failure: PRICE_FILTER"},
      {"market with price", with(market("BUY", "1"), "price", "99"), -1106, "Parameter 'price' sent when not required."},
      {"market with time in force", with(market("BUY", "1"), "timeInForce", "GTC"), -1106, nullptr},
      {"reduce-only without a position", with(limit("SELL", "1", "101"), "reduceOnly", "true"), -2022,
       "ReduceOnly Order is rejected."},
      // 2000 at the ask of 100.01 over leverage 20 is 10001 of margin; the balance is 10000.
      {"margin", market("BUY", "2000"), -2019, "Margin is insufficient."},
  };
  // Every refusal must be an exchange error with HTTP status 400 and the venue's code; the text is
  // compared only where the case gives one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine.place(kUser, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::exchange);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, c.code);
    if (c.text) EXPECT_EQ(r.error().text, c.text);
  }
  // None of the refused orders may leave an order behind or publish a user event.
  EXPECT_TRUE(engine.orderViews().empty());
  EXPECT_TRUE(rec.userEvents.empty());
}

TEST_F(EngineTest, PlacesAndFillsAtTheTouch) {
  struct Case {
    const char* name;
    std::vector<KV> params;
    const char* status;
    double executed, avgPrice, commission;
    std::vector<std::string> events;
  };
  // Takers fill at the touch whatever their limit, paying 0.0004; makers rest.
  const Case cases[] = {
      {"resting limit", limit("BUY", "1", "99"), "NEW", 0, 0, 0, {"NEW"}},
      {"crossing limit", limit("BUY", "1", "100.50"), "FILLED", 1, 100.01, 0.040004, {"NEW", "TRADE", "ACCOUNT"}},
      {"market sell", market("SELL", "2"), "FILLED", 2, 99.99, 0.079992, {"NEW", "TRADE", "ACCOUNT"}},
      {"IOC away from the touch", limit("BUY", "1", "99", "IOC"), "EXPIRED", 0, 0, 0, {"NEW", "EXPIRED"}},
      {"FOK away from the touch", limit("SELL", "1", "101", "FOK"), "EXPIRED", 0, 0, 0, {"NEW", "EXPIRED"}},
      {"post-only that would take", limit("BUY", "1", "100.01", "GTX"), "EXPIRED", 0, 0, 0, {"NEW", "EXPIRED"}},
      {"post-only that rests", limit("SELL", "1", "100.02", "GTX"), "NEW", 0, 0, 0, {"NEW"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case keeps balances and resting orders from carrying over. For example,
    // the crossing limit pays 1 × 100.01 × 0.0004 = 0.040004, and the market sell pays 2 × 99.99 ×
    // 0.0004 = 0.079992.
    Engine e(options());
    Recorder r;
    e.setStreams(&r);
    auto placed = e.place(kUser, c.params);
    ASSERT_TRUE(placed.ok()) << placed.error().text;
    auto v = e.orderView(placed.value()->id).value();
    EXPECT_EQ(v.status, c.status);
    EXPECT_DOUBLE_EQ(v.executedQty, c.executed);
    EXPECT_DOUBLE_EQ(v.avgPrice, c.avgPrice);
    EXPECT_NEAR(v.commission, c.commission, 1e-12);
    EXPECT_EQ(v.fills, c.executed > 0 ? 1 : 0);
    EXPECT_EQ(r.kinds(), c.events);
    // Only an order left resting counts as open; filled and expired orders leave zero.
    EXPECT_EQ(e.accountView(kUser).openOrders, std::string(c.status) == "NEW" ? 1u : 0u);
    EXPECT_NEAR(e.accountView(kUser).walletBalance, 10000 - c.commission, 1e-9);
  }
}

TEST_F(EngineTest, TradesFillRestingOrdersByPriceThenTime) {
  auto first = place(limit("BUY", "2", "99.50")).id;
  auto second = place(limit("BUY", "2", "99.50")).id;
  auto better = place(limit("BUY", "2", "99.60")).id;
  auto ask = place(limit("SELL", "1", "101")).id;
  struct Step {
    int64_t priceC, qtyM;
    double firstQty, secondQty, betterQty;
  };
  // A print at or below a bid fills it at the bid's own price, best price first, then oldest.
  const Step steps[] = {
      {99'70, 1'000, 0, 0, 0},  // above every bid
      {99'50, 3'000, 1, 0, 2},  // the better price first, then the oldest at 99.50
      {99'00, 2'000, 2, 1, 2},  // the rest of the oldest, then the next
      {99'00, 5'000, 2, 2, 2},  // more than is left
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Worked for the second step: the print at 99.50 for 3 reaches both bids; the 99.60 bid takes
    // 2, then the oldest 99.50 bid takes the remaining 1.
    trade(steps[i].priceC, steps[i].qtyM);
    EXPECT_DOUBLE_EQ(engine.orderView(first)->executedQty, steps[i].firstQty);
    EXPECT_DOUBLE_EQ(engine.orderView(second)->executedQty, steps[i].secondQty);
    EXPECT_DOUBLE_EQ(engine.orderView(better)->executedQty, steps[i].betterQty);
  }
  EXPECT_EQ(engine.orderView(first)->status, "FILLED");
  // The first order filled across two prints, both at its own 99.50, so its average stays 99.5.
  EXPECT_EQ(engine.orderView(first)->fills, 2);
  EXPECT_DOUBLE_EQ(engine.orderView(first)->avgPrice, 99.5);
  EXPECT_EQ(engine.orderView(ask)->status, "NEW");  // every print was below the ask
  auto acct = engine.accountView(kUser);
  // Six bought at 99.50, 99.50, 99.60 (two each), maker fee 0.0002; one ask still open.
  EXPECT_DOUBLE_EQ(acct.positions.at("BTCUSDT").amount, 6);
  EXPECT_NEAR(acct.positions.at("BTCUSDT").entryPrice, (4 * 99.5 + 2 * 99.6) / 6, 1e-9);
  EXPECT_NEAR(acct.walletBalance, 10000 - (4 * 99.5 + 2 * 99.6) * 0.0002, 1e-9);
  EXPECT_EQ(acct.openOrders, 1u);
  // One aggTrade is published per print, including the first print, which filled nothing.
  EXPECT_EQ(std::count(rec.marketNames.begin(), rec.marketNames.end(), "btcusdt@aggTrade"), 4);
}

TEST_F(EngineTest, PartialFillsKeepTheOrderOpen) {
  auto id = place(limit("SELL", "3", "100.50")).id;
  // A print at 100.60 reaches the 100.50 ask and fills 1 of its 3; the order stays open with 2
  // left.
  trade(100'60, 1'000);
  auto v = engine.orderView(id).value();
  EXPECT_EQ(v.status, "PARTIALLY_FILLED");
  EXPECT_DOUBLE_EQ(v.executedQty, 1);
  EXPECT_EQ(engine.openOrders(kUser).size(), 1u);
  // The touch moving through it fills the rest at its own price.
  engine.setPrice(btc(), 101);
  v = engine.orderView(id).value();
  EXPECT_EQ(v.status, "FILLED");
  EXPECT_DOUBLE_EQ(v.executedQty, 3);
  EXPECT_DOUBLE_EQ(v.avgPrice, 100.5);
  EXPECT_EQ(v.fills, 2);
  EXPECT_TRUE(engine.openOrders(kUser).empty());
  // Each fill publishes an order TRADE event followed by an account update.
  EXPECT_EQ(rec.kinds(), (std::vector<std::string>{"NEW", "TRADE", "ACCOUNT", "TRADE", "ACCOUNT"}));
}

TEST_F(EngineTest, CancelsAndQueries) {
  auto& o = place(with(limit("BUY", "1", "99"), "newClientOrderId", "c1"));
  const int64_t id = o.id;
  // Reusing client id c1 while its order is open is refused, so the cases below still find only
  // one c1.
  EXPECT_FALSE(engine.place(kUser, with(limit("BUY", "1", "98"), "newClientOrderId", "c1")).ok());  // -4116 while open
  struct Case {
    const char* name;
    bool cancel;
    std::vector<KV> params;
    int code;  // 0: answered
    const char* status;
  };
  const std::string ids = std::to_string(id);
  const Case cases[] = {
      {"query by id", false, {{"symbol", "BTCUSDT"}, {"orderId", ids}}, 0, "NEW"},
      {"query by client id", false, {{"symbol", "BTCUSDT"}, {"origClientOrderId", "c1"}}, 0, "NEW"},
      {"query other symbol", false, {{"symbol", "ETHUSDT"}, {"orderId", ids}}, -1121, nullptr},
      {"query neither id", false, {{"symbol", "BTCUSDT"}}, -1102, nullptr},
      {"query id text", false, {{"symbol", "BTCUSDT"}, {"orderId", "12x"}}, -1100, nullptr},
      {"query unknown", false, {{"symbol", "BTCUSDT"}, {"orderId", "7"}}, -2013, nullptr},
      {"cancel unknown", true, {{"symbol", "BTCUSDT"}, {"orderId", "7"}}, -2011, nullptr},
      {"cancel by client id", true, {{"symbol", "BTCUSDT"}, {"origClientOrderId", "c1"}}, 0, "CANCELED"},
      {"cancel again", true, {{"symbol", "BTCUSDT"}, {"orderId", ids}}, -2011, nullptr},
      {"query after cancel", false, {{"symbol", "BTCUSDT"}, {"orderId", ids}}, 0, "CANCELED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Query and cancel both return a pointer to the matching order, so id and status are checked
    // the same way.
    auto r = c.cancel ? engine.cancel(kUser, c.params) : engine.query(kUser, c.params);
    if (c.code != 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value()->id, id);
    EXPECT_EQ(r.value()->status, c.status);
  }
  // The next place of the symbol is taken as replacing the cancelled order; the client id is free again.
  auto& next = place(with(limit("BUY", "1", "98"), "newClientOrderId", "c1"));
  // afterCancelOf links the new order to the order cancelled just before it in the same symbol.
  EXPECT_EQ(engine.orderView(next.id)->afterCancelOf, id);
  // The client id now resolves to the newer order, not the cancelled one.
  EXPECT_EQ(engine.orderByClientID(kUser, "BTCUSDT", "c1")->id, next.id);
  EXPECT_EQ(engine.accountView(kUser).openOrders, 1u);
}

TEST_F(EngineTest, PositionsWalletAndMargin) {
  place(market("BUY", "2"));  // long 2 at 100.01
  place(limit("BUY", "1", "99"));  // holds 99 / 20 of margin
  auto acct = engine.accountView(kUser);
  // fee1 = 2 × 100.01 × 0.0004 = 0.080008, the taker fee on the opening buy.
  const double fee1 = 2 * 100.01 * 0.0004;
  EXPECT_NEAR(acct.walletBalance, 10000 - fee1, 1e-9);
  // Mark 100: unrealized 2 × (100 - 100.01); margin 2 × 100 / 20 for the position, 99 / 20 for the order.
  EXPECT_NEAR(acct.unrealizedProfit, -0.02, 1e-9);
  EXPECT_NEAR(acct.availableBalance, 10000 - fee1 - 0.02 - 10 - 4.95, 1e-9);

  // The bid moves to 109.99, still far above the 99 buy, so that order keeps resting and holding
  // its margin.
  engine.setPrice(btc(), 110);  // the resting bid stays away from the touch
  EXPECT_NEAR(engine.accountView(kUser).unrealizedProfit, 2 * (110 - 100.01), 1e-9);
  // Selling three closes the long at 109.99 and opens a short of one there.
  place(market("SELL", "3"));
  acct = engine.accountView(kUser);
  const double fee2 = 3 * 109.99 * 0.0004;
  // Closing the long realizes 2 × (109.99 - 100.01) = 19.96, which goes into the wallet together
  // with both fees.
  EXPECT_NEAR(acct.walletBalance, 10000 - fee1 - fee2 + 2 * (109.99 - 100.01), 1e-9);
  EXPECT_DOUBLE_EQ(acct.positions.at("BTCUSDT").amount, -1);
  EXPECT_DOUBLE_EQ(acct.positions.at("BTCUSDT").entryPrice, 109.99);
  auto& a = engine.account(kUser);
  std::vector<std::string> types;
  for (auto& i : a.income) types.push_back(i.type);
  // The income log keeps the order of booking: the first buy's fee, then the realized profit of
  // the close, then that sell's fee.
  EXPECT_EQ(types, (std::vector<std::string>{"COMMISSION", "REALIZED_PNL", "COMMISSION"}));
  EXPECT_NEAR(a.income[1].amount, 2 * (109.99 - 100.01), 1e-9);

  // Funding at the rate 0.0001 and mark 110: the short of one is paid 0.011.
  double before = a.wallet;
  engine.settleFunding(btc());
  // Worked: rate 0.0001 × 1 × mark 110 = 0.011, credited to the short.
  EXPECT_NEAR(a.wallet - before, 0.011, 1e-12);
  EXPECT_EQ(a.income.back().type, "FUNDING_FEE");
}

TEST_F(EngineTest, ReduceOnlyOrdersNeverGrowThePosition) {
  place(market("BUY", "2"));
  auto reduceOnly = [](std::vector<KV> ps) { return with(std::move(ps), "reduceOnly", "true"); };
  // Selling 3 against a long of 2 is refused rather than reduced to 2.
  EXPECT_EQ(engine.place(kUser, reduceOnly(limit("SELL", "3", "101"))).error().code, -2022);  // larger than the position
  EXPECT_EQ(engine.place(kUser, reduceOnly(limit("BUY", "1", "99"))).error().code, -2022);    // would grow it
  auto resting = place(reduceOnly(limit("SELL", "2", "101"))).id;
  // Reduce-only orders hold no margin.
  EXPECT_NEAR(engine.accountView(kUser).availableBalance,
              10000 - 2 * 100.01 * 0.0004 - 0.02 - 10, 1e-9);
  // The position closed by other means: the resting reduce-only order expires.
  place(market("SELL", "2"));
  // Once the position is flat, the reduce-only sell can no longer reduce anything, so the engine
  // ends it as EXPIRED; it is not cancelled.
  EXPECT_EQ(engine.orderView(resting)->status, "EXPIRED");
  // A flat position no longer appears in the account view.
  EXPECT_TRUE(engine.accountView(kUser).positions.empty());
  EXPECT_EQ(engine.accountView(kUser).openOrders, 0u);
}

TEST_F(EngineTest, FillsNoStreamHeardAreCounted) {
  rec.userListening = false;
  auto id = place(market("BUY", "1")).id;
  auto v = engine.orderView(id).value();
  // The market buy's single fill went unheard, so it is counted as undelivered together with its
  // commission of 100.01 × 0.0004.
  EXPECT_EQ(v.undeliveredFills, 1);
  EXPECT_NEAR(v.undeliveredCommission, 100.01 * 0.0004, 1e-12);
}

}  // namespace
}  // namespace aster::simtest
