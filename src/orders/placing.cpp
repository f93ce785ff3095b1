// New orders: the reduce-only pre-check, quantity and price at the symbol's precision, the
// client order id registered before the call, the relaying notice, the exchange call and the
// answer by the reply's status.
#include <charconv>
#include <cmath>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "orders/order_text.hpp"
#include "orders/orders.hpp"

namespace aster {

using orders_detail::readsPositive;
using orders_detail::upperASCII;

namespace {

// Beyond the exact binary value's last fractional digit (1074) only zeros follow; the cap keeps
// an absurd precision from asking for an absurd buffer.
constexpr int kMaxDecimals = 1100;

}  // namespace

std::string formatFixed(double x, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > kMaxDecimals) decimals = kMaxDecimals;
  // to_chars with a precision rounds the exact binary value, exact ties to even.
  std::string out(static_cast<size_t>(decimals) + 330, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(r.ec == std::errc() ? static_cast<size_t>(r.ptr - out.data()) : 0);
  return out;
}

std::string formatQty(double qty, const SymbolPrecision& sp) { return formatFixed(qty, sp.QuantityPrecision); }
std::string formatPrice(double price, const SymbolPrecision& sp) { return formatFixed(price, sp.PricePrecision); }

std::string orderManager::checkReduceOnly(const OrderPayload& p) const {
  if (!p.ReduceOnly || !positions) return {};
  auto it = positions->find(p.Symbol);
  if (it == positions->end()) return {};  // no position built yet: the exchange decides
  const double s = it->second;
  if (s == 0) return fmt::format("reduce_only rejected: no open position on {} to reduce", p.Symbol);
  if (p.Side == "sell" && s < 0)
    return fmt::format("reduce_only rejected: position on {} is already short, a sell would increase it", p.Symbol);
  if (p.Side == "buy" && s > 0)
    return fmt::format("reduce_only rejected: position on {} is already long, a buy would increase it", p.Symbol);
  return {};
}

asio::awaitable<void> orderManager::doPlace(Context ctx, std::string topic, OrderPayload p) {
  // 1. Reduce-only pre-check.
  if (auto reason = checkReduceOnly(p); !reason.empty()) {
    co_await publish(ctx, buildException(topic, p, excMeta("place", reason)));
    co_return;
  }

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    log::printf("aster: unknown symbol {}", quote(p.Symbol));
    co_await publish(ctx, buildException(topic, p, excMeta("place", "unknown symbol: " + p.Symbol)));
    co_return;
  }

  // 3. Quantity at the symbol's precision.
  const int qp = sym.precision.QuantityPrecision;
  std::string qtyText = formatQty(p.Qty, sym.precision);
  if (!readsPositive(qtyText)) {
    log::printf("aster: order {} qty={} rounds to zero at {}'s {}-decimal precision", p.OrderID, formatG(p.Qty),
                p.Symbol, qp);
    auto msg = fmt::format(
        "qty {} rounds to zero at this symbol's precision ({} decimals) — below the minimum tradable size",
        formatG(p.Qty), qp);
    co_await publish(ctx, buildException(topic, p, excMeta("place", msg)));
    co_return;
  }

  // 4. The client order id is registered before the call, so a stream event that beats the
  // reply finds the order.
  const std::string cloid = newID();
  auto rec = std::make_shared<activeOrder>();
  rec->baseTopic = topic;
  rec->orig = p;
  rec->cloid = cloid;
  rec->isMarket = p.Price <= 0;
  cloidMap[cloid] = rec;

  // 5. Relaying, before the exchange is called.
  {
    json::RawMap meta;
    meta.emplace("action", metaString("place"));
    meta.emplace("cloid", metaString(cloid));
    co_await publish(ctx, buildRelaying(topic, p, meta));
  }

  // 6. The request.
  const std::string side = upperASCII(p.Side);
  std::string_view orderType = "MARKET";
  std::string priceText;
  std::string_view tif;
  if (!rec->isMarket) {
    orderType = "LIMIT";
    priceText = formatPrice(p.Price, sym.precision);
    tif = p.PostOnly ? "GTX" : "GTC";
  }

  // 7. The call, bounded only by the service's cancellation.
  auto reply = co_await exchange->placeOrder(ctx, sym.asterSymbol, side, orderType, qtyText, priceText, tif, cloid,
                                             p.ReduceOnly);

  // 8. Failure.
  if (!reply.ok()) {
    cloidMap.erase(cloid);
    log::printf("aster: place order {}: {}", p.OrderID, reply.error().text);
    co_await publish(ctx, buildException(topic, p, excMeta("place", reply.error().text)));
    co_return;
  }

  // 9. Accepted.
  const OrderResponse& r = reply.value();
  const int64_t oid = r.OrderID;
  log::printf("aster: placed order={} aster_order_id={} status={}", p.OrderID, oid, r.Status);
  zentoryMap[p.OrderID] = oid;
  oidMap[oid] = rec;

  if (r.Status == "FILLED") {
    oidMap.erase(oid);
    forgetHubID(p.OrderID, oid);
    // Only if the listener has not finished the order already. Built on the record, so
    // commissions the stream reported before the reply are carried.
    if (cloidMap.erase(cloid) > 0) {
      co_await publish(ctx, buildUpdate(topic, rec->orig, "filled", p.Qty, parseDecimalOrZero(r.AvgPrice)));
    }
    co_return;
  }
  if (r.Status == "CANCELED" || r.Status == "REJECTED" || r.Status == "EXPIRED") {
    clearTrackingByOrderID(oid, *rec);
    co_await publish(ctx, buildException(topic, p, excMeta("place", "order " + r.Status + " with no fill")));
    co_return;
  }
  if (rec->isMarket) co_return;  // fills and the end come from the stream

  if (cloidMap.find(cloid) != cloidMap.end()) {
    json::RawMap meta;
    meta.emplace("cloid", metaString(cloid));
    co_await publish(ctx, buildUpdate(topic, rec->orig, "open", p.Qty, 0, &meta));
  } else {
    // The listener finished the order in the meantime: the stream has said all there is.
    oidMap.erase(oid);
    forgetHubID(p.OrderID, oid);
  }
}

}  // namespace aster
