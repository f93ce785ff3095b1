#pragma once
// Pre-trade limits: whether one new order or replacement stays within the account's configured
// limits, judged from what the account knows at that moment. Plain functions and one small
// token bucket: no I/O, no clock of their own (the caller passes the time).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/context.hpp"

namespace aster {

// The order as the limits see it.
struct LimitOrder {
  std::string_view symbol;  // hub symbol
  std::string_view side;    // "buy" or "sell"
  double qty = 0;           // the order's quantity (a replacement: the new total)
  double price = 0;         // 0: a market order
  bool reduceOnly = false;
  // What may still fill and move the position: qty for a new order; a replacement's new total
  // less what the hub order executed already (that part is in the position).
  double unfilled = 0;
};

// What the account knows when the order comes; a replacement's own order is left out.
struct LimitAccount {
  double position = 0;    // signed position of the order's symbol
  double openBuys = 0;    // what the account's open buy orders on the symbol may still fill
  double openSells = 0;   // the same for its sell orders
  size_t openOrders = 0;  // open orders of the account, all symbols
};

// The latest prices of a hub symbol; 0: not known.
struct LimitPrices {
  double mark = 0;
  double mid = 0;
};
using LimitPriceSource = std::function<LimitPrices(std::string_view hubSymbol)>;

// max_orders_per_second: a token bucket holding at most `rate` tokens, refilled at `rate` per
// second; every order admitted takes one. Starts full (a burst of the same size).
class OrderRateBucket {
 public:
  OrderRateBucket() = default;
  OrderRateBucket(int64_t rate, Clock::time_point now);
  // Takes a token; false when none is left (nothing taken).
  bool take(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  double rate_ = 0;
  double tokens_ = 0;
  Clock::time_point at_{};
};

struct LimitRefusal {
  std::string key;   // the limit's key: the reason on the refusal metric
  std::string text;  // "limit max_order_notional 50000 exceeded: order notional 61234.5"
};

// The first limit the order breaks, if any; the rate limit is judged last, and a token is taken
// only when the order passes every limit. bucket may be null when no rate is configured.
std::optional<LimitRefusal> checkLimits(const LimitsConfig& limits, const LimitOrder& order,
                                        const LimitAccount& account, const LimitPriceSource& prices,
                                        OrderRateBucket* bucket, Clock::time_point now);

}  // namespace aster
