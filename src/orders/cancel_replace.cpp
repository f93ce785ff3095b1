// Cancel (hub request or expiry) and replace (reprice, resize). The exchange offers no
// amendment: a replace cancels the exchange order and places a new limit order under a new
// client order id, while the hub keeps seeing one order with the same order_id.
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "orders/order_text.hpp"
#include "orders/orders.hpp"

namespace aster {

using orders_detail::readsPositive;
using orders_detail::upperASCII;

namespace {

constexpr std::string_view kNotTracked = "order not tracked — may have filled or service restarted";

json::RawMap venueErrorMeta(std::string_view action, std::string_view message, int64_t oid) {
  json::RawMap m = excMeta(action, message);
  m.emplace("venue_oid", metaInt(oid));
  return m;
}

}  // namespace

asio::awaitable<void> orderManager::doCancel(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                             std::string requestedBy) {
  const std::string& hubID = p.OrderID;

  // 1. Tracked at all?
  auto z = zentoryMap.find(hubID);
  if (z == zentoryMap.end()) {
    log::printf("aster: {} for unknown order {}", action, hubID);
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, kNotTracked)));
    co_return;
  }
  const int64_t oid = z->second;

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "unknown symbol: " + p.Symbol)));
    co_return;
  }

  // 3. The record, when there is one, is what the hub hears about.
  std::shared_ptr<activeOrder> rec;
  if (auto o = oidMap.find(oid); o != oidMap.end()) rec = o->second;
  if (rec) {
    json::RawMap meta;
    meta.emplace("action", metaString(action));
    meta.emplace("venue_oid", metaInt(oid));
    meta.emplace("requested_by", metaString(requestedBy));
    co_await publish(ctx, buildRelaying(baseTopic, rec->orig, meta));
  }

  // 4. The cancel, by exchange id.
  auto reply = co_await exchange->cancelOrder(ctx, orderRef{sym.asterSymbol, oid, {}});

  // 5. Refused: the order stays tracked.
  if (!reply.ok()) {
    log::printf("aster: {} order {} (order_id={}): {}", action, hubID, oid, reply.error().text);
    if (!rec) co_return;
    co_await publish(ctx, buildException(baseTopic, rec->orig, venueErrorMeta(action, reply.error().text, oid)));
    co_return;
  }

  // 6. Accepted: the hub hears at once; a later stream report finds no record.
  log::printf("aster: {} sent order={} order_id={}", action, hubID, oid);
  if (!rec) co_return;
  clearTrackingByOrderID(oid, *rec);
  co_await publish(ctx, buildUpdate(baseTopic, rec->orig, "cancelled", rec->orig.Qty, 0));
}

asio::awaitable<void> orderManager::doReplace(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                              double newPrice, double newQty) {
  const std::string& hubID = p.OrderID;

  // 1. Tracked at all?
  auto z = zentoryMap.find(hubID);
  if (z == zentoryMap.end()) {
    log::printf("aster: {} for unknown order {}", action, hubID);
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, kNotTracked)));
    co_return;
  }
  const int64_t oid = z->second;

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "unknown symbol: " + p.Symbol)));
    co_return;
  }

  // 3. The record.
  auto o = oidMap.find(oid);
  if (o == oidMap.end() || !o->second) {
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "active order not found — may have filled")));
    co_return;
  }
  std::shared_ptr<activeOrder> rec = o->second;

  // 4. Relaying.
  {
    json::RawMap meta;
    meta.emplace("action", metaString(action));
    meta.emplace("venue_oid", metaInt(oid));
    co_await publish(ctx, buildRelaying(baseTopic, rec->orig, meta));
  }

  // 5. New values.
  const double price = newPrice > 0 ? newPrice : rec->orig.Price;
  const double qty = newQty > 0 ? newQty : rec->orig.Qty;

  // 6. Quantity at the symbol's precision; the old order stays as it is when it rounds away.
  const int qp = sym.precision.QuantityPrecision;
  std::string qtyText = formatQty(qty, sym.precision);
  if (!readsPositive(qtyText)) {
    log::printf("aster: {} order {} qty={} rounds to zero at {}'s {}-decimal precision", action, hubID, formatG(qty),
                p.Symbol, qp);
    auto msg = fmt::format(
        "qty {} rounds to zero at this symbol's precision ({} decimals) — below the minimum tradable size",
        formatG(qty), qp);
    co_await publish(ctx, buildException(baseTopic, rec->orig, excMeta(action, msg)));
    co_return;
  }

  // 7. Cancel leg. While the old order's entries are out, its stream events find nothing.
  oidMap.erase(oid);
  cloidMap.erase(rec->cloid);
  auto cancelled = co_await exchange->cancelOrder(ctx, orderRef{sym.asterSymbol, oid, {}});

  // 8. Cancel refused: everything as it was.
  if (!cancelled.ok()) {
    oidMap[oid] = rec;
    if (!rec->cloid.empty()) cloidMap[rec->cloid] = rec;
    log::printf("aster: {} cancel leg for order {} (order_id={}): {}", action, hubID, oid, cancelled.error().text);
    co_await publish(ctx,
                     buildException(baseTopic, rec->orig, venueErrorMeta(action, cancelled.error().text, oid)));
    co_return;
  }

  // 9. The new order, always a limit order.
  const std::string newCloid = newID();
  auto next = std::make_shared<activeOrder>();
  next->baseTopic = baseTopic;
  next->orig = rec->orig;
  next->orig.Price = price;
  next->orig.Qty = qty;
  next->cloid = newCloid;
  next->isMarket = false;
  cloidMap[newCloid] = next;
  const std::string side = upperASCII(rec->orig.Side);
  const std::string priceText = formatPrice(price, sym.precision);
  const std::string_view tif = rec->orig.PostOnly ? "GTX" : "GTC";
  auto placed = co_await exchange->placeOrder(ctx, sym.asterSymbol, side, "LIMIT", qtyText, priceText, tif, newCloid,
                                              rec->orig.ReduceOnly);

  // 10. New order refused after the cancel: the hub order is flat and no longer tracked.
  if (!placed.ok()) {
    cloidMap.erase(newCloid);
    log::printf("aster: {} order {} (order_id={}): cancel succeeded but replace failed — order is now flat: {}", action,
                hubID, oid, placed.error().text);
    forgetHubID(hubID, oid);
    json::RawMap meta;
    meta.emplace("action", metaString(action));
    meta.emplace("message", metaString("replace failed after cancel — see server logs: " + placed.error().text));
    meta.emplace("source", metaString("aster"));
    co_await publish(ctx, buildUpdate(baseTopic, rec->orig, "cancelled", rec->orig.Qty, 0, &meta));
    co_return;
  }

  // 11. Accepted: the hub order now stands for the new exchange order. Its status is not
  // examined: an order the exchange ends at once is finished by the stream.
  const int64_t newOid = placed.value().OrderID;
  oidMap[newOid] = next;
  zentoryMap[hubID] = newOid;
  log::printf("aster: {} order={} order_id={}→{} price={} qty={}", action, hubID, oid, newOid, formatG(price),
              formatG(qty));
  json::RawMap meta;
  meta.emplace("action", metaString(action));
  meta.emplace("venue_oid", metaInt(newOid));
  co_await publish(ctx, buildUpdate(baseTopic, next->orig, "open", qty, 0, &meta));
}

}  // namespace aster
