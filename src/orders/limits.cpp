#include "orders/limits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>


namespace aster {

namespace {

// Products and sums of decimal quantities carry binary noise (0.1 x 3 = 0.30000000000000004): a
// value within this fraction of its limit is at the limit, not over it.
constexpr double kTolerance = 1e-9;

bool over(double value, double limit) { return value > limit * (1 + kTolerance); }

// A value as the refusal shows it: 12 significant digits, so that the binary noise of a product
// does not show (0.2 x 49499.98 is 9899.996, not 9899.996000000001).
std::string shown(double x) { return fmt::format("{:.12g}", x); }

LimitRefusal refusal(std::string_view key, double limit, std::string_view what) {
  return {std::string(key), fmt::format("limit {} {} exceeded: {}", key, shown(limit), what)};
}

}  // namespace

OrderRateBucket::OrderRateBucket(int64_t rate, Clock::time_point now)
    : rate_(static_cast<double>(rate)), tokens_(static_cast<double>(rate)), at_(now) {}

void OrderRateBucket::refill(Clock::time_point now) {
  if (now <= at_) return;
  const double seconds = std::chrono::duration<double>(now - at_).count();
  tokens_ = std::min(rate_, tokens_ + seconds * rate_);
  at_ = now;
}

bool OrderRateBucket::take(Clock::time_point now) {
  refill(now);
  // A token refilled up to rounding noise counts as whole.
  if (tokens_ < 1 - kTolerance) return false;
  tokens_ = std::max(0.0, tokens_ - 1);
  return true;
}

std::optional<LimitRefusal> checkLimits(const LimitsConfig& limits, const LimitOrder& order,
                                        const LimitAccount& account, const LimitPriceSource& prices,
                                        OrderRateBucket* bucket, Clock::time_point now) {
  const SymbolLimits* sym = nullptr;
  if (auto it = limits.Symbols.find(std::string(order.symbol)); it != limits.Symbols.end()) sym = &it->second;

  if (sym && sym->MaxOrderQty && over(order.qty, *sym->MaxOrderQty))
    return refusal("max_order_qty", *sym->MaxOrderQty, "order qty " + shown(order.qty));

  if (limits.MaxOrderNotional) {
    double price = order.price;
    std::string_view priced = "order notional";
    if (!(price > 0)) {
      // A market order is valued at the latest mark price, else the book's mid.
      const LimitPrices known = prices ? prices(order.symbol) : LimitPrices{};
      price = known.mark > 0 ? known.mark : known.mid;
      priced = known.mark > 0 ? "order notional at the mark price" : "order notional at the mid price";
      if (!(price > 0))
        return LimitRefusal{"max_order_notional",
                            fmt::format("limit max_order_notional {} not checked: no price known to value the market "
                                        "order on {}",
                                        shown(*limits.MaxOrderNotional), order.symbol)};
    }
    const double notional = price * order.qty;
    if (over(notional, *limits.MaxOrderNotional))
      return refusal("max_order_notional", *limits.MaxOrderNotional, fmt::format("{} {}", priced, shown(notional)));
  }

  // The position if this order and every open order on its side filled in full, in the
  // order's direction: an order that can only reduce the position never breaks it.
  if (sym && sym->MaxPosition && !order.reduceOnly) {
    const double worst = order.side == "sell" ? -(account.position - account.openSells - order.unfilled)
                                              : account.position + account.openBuys + order.unfilled;
    if (over(worst, *sym->MaxPosition))
      return refusal("max_position", *sym->MaxPosition,
                     fmt::format("position with open orders {}", shown(order.side == "sell" ? -worst : worst)));
  }

  if (limits.MaxOpenOrders && account.openOrders + 1 > static_cast<size_t>(*limits.MaxOpenOrders))
    return refusal("max_open_orders", static_cast<double>(*limits.MaxOpenOrders),
                   fmt::format("open orders {}", account.openOrders + 1));

  if (limits.MaxOrdersPerSecond && bucket && !bucket->take(now))
    return refusal("max_orders_per_second", static_cast<double>(*limits.MaxOrdersPerSecond),
                   fmt::format("more than {} orders within one second", *limits.MaxOrdersPerSecond));
  return std::nullopt;
}

}  // namespace aster
