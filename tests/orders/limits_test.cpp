// The pre-trade limits as a plain function: each limit at its bound and just over it, market
// orders valued by mark, mid or nothing, reduce-only orders against max_position, the token
// bucket, and an account's block overriding the top-level one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "orders/limits.hpp"

namespace aster {
namespace {

using namespace std::chrono_literals;

LimitsConfig deskLimits() {
  LimitsConfig l;
  l.MaxOrderNotional = 50000;
  l.MaxOpenOrders = 3;
  l.Symbols["BTC-USDT"] = SymbolLimits{2, 5};
  return l;
}

LimitOrder order(std::string_view side, double qty, double price, bool reduceOnly = false) {
  return LimitOrder{"BTC-USDT", side, qty, price, reduceOnly, qty};
}

TEST(Limits, EachLimitAtItsBoundAndJustOver) {
  struct Case {
    const char* name;
    LimitOrder o;
    LimitAccount acct;
    LimitPrices prices;
    std::string want;  // the refusal's text; empty: passes
    std::string key;
  };
  const std::vector<Case> cases = {
      {"within every limit", order("buy", 1, 20000), {}, {}, "", ""},
      {"qty at the bound", order("buy", 2, 100), {}, {}, "", ""},
      {"qty just over", order("buy", 2.001, 100), {}, {}, "limit max_order_qty 2 exceeded: order qty 2.001",
       "max_order_qty"},
      {"notional at the bound", order("sell", 1, 50000), {}, {}, "", ""},
      {"notional just over", order("sell", 1, 50000.5), {}, {},
       "limit max_order_notional 50000 exceeded: order notional 50000.5", "max_order_notional"},
      {"the issue's example", order("buy", 1.5, 40823), {}, {},
       "limit max_order_notional 50000 exceeded: order notional 61234.5", "max_order_notional"},
      {"decimal noise is not over", order("buy", 0.3, 166666.66666666666), {}, {}, "", ""},
      {"decimal noise is not shown", order("buy", 0.2, 499999.98), {}, {},
       "limit max_order_notional 50000 exceeded: order notional 99999.996", "max_order_notional"},
      {"market order valued at the mark", order("buy", 1, 0), {}, {50001, 49000},
       "limit max_order_notional 50000 exceeded: order notional at the mark price 50001", "max_order_notional"},
      {"market order valued at the mid without a mark", order("buy", 1, 0), {}, {0, 50002},
       "limit max_order_notional 50000 exceeded: order notional at the mid price 50002", "max_order_notional"},
      {"market order within at the mark", order("buy", 1, 0), {}, {49000, 51000}, "", ""},
      {"market order with no price known", order("buy", 0.1, 0), {}, {},
       "limit max_order_notional 50000 not checked: no price known to value the market order on BTC-USDT",
       "max_order_notional"},
      {"position at the bound with open buys", order("buy", 1, 100), {3, 1, 4, 0}, {}, "", ""},
      {"position just over with open buys", order("buy", 1.01, 100), {3, 1, 4, 0}, {},
       "limit max_position 5 exceeded: position with open orders 5.01", "max_position"},
      {"open sells on the other side do not count", order("buy", 2, 100), {3, 0, 9, 0}, {}, "", ""},
      {"short side just over", order("sell", 1.5, 100), {-3, 0, 0.6, 0}, {},
       "limit max_position 5 exceeded: position with open orders -5.1", "max_position"},
      {"a buy against a large short reduces it", order("buy", 2, 100), {-9, 0, 0, 0}, {}, "", ""},
      {"a sell that adds to a short", order("sell", 2, 100), {-4, 0, 0, 0}, {},
       "limit max_position 5 exceeded: position with open orders -6", "max_position"},
      {"the same sell reduce-only passes max_position", order("sell", 2, 100, true), {-4, 0, 0, 0}, {}, "", ""},
      {"reduce-only is still held to max_order_qty", order("sell", 3, 100, true), {4, 0, 0, 0}, {},
       "limit max_order_qty 2 exceeded: order qty 3", "max_order_qty"},
      {"open orders at the bound", order("buy", 1, 100), {0, 0, 0, 2}, {}, "", ""},
      {"open orders just over", order("buy", 1, 100), {0, 0, 0, 3}, {},
       "limit max_open_orders 3 exceeded: open orders 4", "max_open_orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prices = [&](std::string_view symbol) {
      EXPECT_EQ(symbol, "BTC-USDT");
      return c.prices;
    };
    auto got = checkLimits(deskLimits(), c.o, c.acct, prices, nullptr, Clock::now());
    if (c.want.empty()) {
      EXPECT_FALSE(got) << got->text;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->key, c.key);
  }
}

// A symbol without an entry and a configuration without keys limit nothing; a market order
// needs no price when no notional limit is set.
TEST(Limits, AbsentKeysLimitNothing) {
  LimitsConfig none;
  EXPECT_FALSE(checkLimits(none, order("buy", 1e9, 0), {1e9, 1e9, 0, 100000}, {}, nullptr, Clock::now()));
  LimitsConfig other;
  other.Symbols["ETH-USDT"] = SymbolLimits{0.1, 0.1};
  EXPECT_FALSE(checkLimits(other, order("buy", 50, 0), {}, {}, nullptr, Clock::now()));
}

// A burst of the rate, then one token per 1/rate seconds; a refused order takes no token.
TEST(Limits, OrdersPerSecondIsATokenBucketWithABurstOfTheRate) {
  LimitsConfig l;
  l.MaxOrdersPerSecond = 4;
  l.MaxOrderNotional = 1000;
  const auto t0 = Clock::now();
  OrderRateBucket bucket(4, t0);
  auto at = [&](Clock::time_point t, double price = 100) {
    return checkLimits(l, order("buy", 1, price), {}, {}, &bucket, t);
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(at(t0)) << i;
  auto refused = at(t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->key, "max_orders_per_second");
  EXPECT_EQ(refused->text, "limit max_orders_per_second 4 exceeded: more than 4 orders within one second");
  // Refused by another limit: no token spent, so the next refill still admits one.
  EXPECT_EQ(at(t0 + 250ms, 5000)->key, "max_order_notional");
  EXPECT_FALSE(at(t0 + 250ms));
  EXPECT_TRUE(at(t0 + 250ms));
  // A long pause refills up to the burst, never beyond.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(at(t0 + 10s)) << i;
  EXPECT_TRUE(at(t0 + 10s));
}

// The account's limits in force: its own keys over the top-level ones, one key at a time, in
// the symbol entries too.
TEST(Limits, AccountOverridesApplyKeyByKey) {
  LimitsConfig top = deskLimits();
  top.MaxOrdersPerSecond = 20;
  LimitsConfig desk;
  desk.MaxOrderNotional = 10000;
  desk.Symbols["BTC-USDT"].MaxPosition = 1;
  desk.Symbols["ETH-USDT"].MaxOrderQty = 7;
  const LimitsConfig in = mergeLimits(top, desk);
  EXPECT_EQ(in.MaxOrderNotional, 10000);
  EXPECT_EQ(in.MaxOpenOrders, 3);
  EXPECT_EQ(in.MaxOrdersPerSecond, 20);
  EXPECT_EQ(in.Symbols.at("BTC-USDT").MaxOrderQty, 2);
  EXPECT_EQ(in.Symbols.at("BTC-USDT").MaxPosition, 1);
  EXPECT_EQ(in.Symbols.at("ETH-USDT").MaxOrderQty, 7);
  EXPECT_FALSE(in.Symbols.at("ETH-USDT").MaxPosition);

  EXPECT_EQ(checkLimits(in, order("buy", 0.5, 30000), {}, {}, nullptr, Clock::now())->text,
            "limit max_order_notional 10000 exceeded: order notional 15000");
  EXPECT_EQ(checkLimits(in, order("buy", 1.5, 100), {}, {}, nullptr, Clock::now())->text,
            "limit max_position 1 exceeded: position with open orders 1.5");
}

}  // namespace
}  // namespace aster
