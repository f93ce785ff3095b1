// How the hub learns that an order ended: the order-update listener turns the stream's
// order-trade events into updates (and commissions into fee deltas), and a sync command asks
// the exchange for the order's state.
#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "orders/orders.hpp"

namespace aster {

asio::awaitable<void> orderManager::runUserDataListener(Context ctx, std::shared_ptr<orderTradeQueue> orderCh) {
  while (!ctx.done()) {
    auto upd = co_await orderCh->pop(ctx);
    if (!upd || ctx.done()) co_return;
    co_await processOrderTradeUpdate(ctx, *upd);
  }
}

asio::awaitable<void> orderManager::processOrderTradeUpdate(Context ctx, const asterOrderTradeUpdate& upd) {
  const int64_t oid = upd.OrderID;

  // 1. The record, by exchange id, else by client id (the stream beat the placing reply).
  std::shared_ptr<activeOrder> rec;
  if (auto o = oidMap.find(oid); o != oidMap.end()) {
    rec = o->second;
  } else {
    if (upd.ClientOrderID.empty()) co_return;
    auto c = cloidMap.find(upd.ClientOrderID);
    if (c == cloidMap.end()) co_return;
    rec = c->second;
    oidMap[oid] = rec;
  }
  if (!rec) co_return;

  // 2.
  const double z = parseDecimalOrZero(upd.FilledQty);
  const double A = parseDecimalOrZero(upd.AvgPrice);
  const double Q = rec->orig.Qty;

  // 3. The commission goes into the record before the update is built, so the update carries
  // it. Fee and asset change together, with no suspension in between: every copy of the record
  // sees both whole. A text that is not a finite number reads as 0, which adds nothing.
  if (upd.ExecutionType == "TRADE") {
    const double n = parseDecimalOrZero(upd.Commission);
    // A total that would overflow is kept as it was rather than published as no number.
    if (std::isfinite(rec->orig.Fee + n)) rec->orig.Fee += n;
    if (!upd.CommissionAsset.empty()) rec->orig.FeeAsset = upd.CommissionAsset;
    if (n != 0 && feeCh) co_await feeCh->push(feeDelta{rec->orig.Symbol, n}, ctx);
  }

  // 4. By status.
  const std::string& X = upd.OrderStatus;
  if (X == "FILLED") {
    clearTrackingByOrderID(oid, *rec);
    log::printf("aster: fill order={} order_id={}", rec->orig.OrderID, oid);
    co_await publish(ctx, buildUpdate(rec->baseTopic, rec->orig, "filled", Q, A));
  } else if (X == "PARTIALLY_FILLED") {
    log::printf("aster: partial fill order={} order_id={} filled={}/{}", rec->orig.OrderID, oid, formatG(z),
                formatG(Q));
    co_await publish(ctx, buildUpdate(rec->baseTopic, rec->orig, "partial", z, A));
  } else if (X == "CANCELED" || X == "EXPIRED") {
    clearTrackingByOrderID(oid, *rec);
    const double remaining = std::max(0.0, Q - z);
    co_await publish(ctx, buildUpdate(rec->baseTopic, rec->orig, "cancelled", remaining, 0));
  }
}

asio::awaitable<void> orderManager::syncOrder(Context ctx, std::string baseTopic, OrderPayload syncPayload,
                                              std::string cloid) {
  // 1.
  OrderPayload orig = std::move(syncPayload);
  orig.Status = "new";

  // 2.
  auto sym = lookupSymbol(orig.Symbol);
  if (!sym.ok) {
    co_await publish(ctx, buildException(baseTopic, orig, excMeta("sync", "unknown symbol: " + orig.Symbol)));
    co_return;
  }

  // 3-4. A tracked order is always asked for by its exchange id.
  orderRef ref{sym.asterSymbol, 0, {}};
  if (auto z = zentoryMap.find(orig.OrderID); z != zentoryMap.end()) {
    ref.OrderID = z->second;
    if (auto o = oidMap.find(z->second); o != oidMap.end() && o->second) orig = o->second->orig;
  } else if (cloid.empty()) {
    co_await publish(ctx, buildException(baseTopic, orig,
                                         excMeta("sync", "order not tracked and no client order id available — "
                                                         "restart may have cleared state")));
    co_return;
  } else {
    ref.ClientOrderID = cloid;
  }

  // 5-6.
  const std::string hubID = orig.OrderID;
  log::printf("aster: sync query order={} ref={{Symbol:{} OrderID:{} ClientOrderID:{}}}", hubID, ref.Symbol,
              ref.OrderID, ref.ClientOrderID);
  auto reply = co_await exchange->queryOrder(ctx, ref);
  if (!reply.ok()) {
    co_await publish(ctx, buildException(baseTopic, orig, excMeta("sync", reply.error().text)));
    co_return;
  }

  // 7.
  log::printf("aster: sync order={} status={}", hubID, reply.value().Status);
  co_await resolveVenueOrder(ctx, std::move(baseTopic), std::move(orig), std::move(cloid),
                             std::move(reply.value()), "sync");
}

asio::awaitable<void> orderManager::resolveVenueOrder(Context ctx, std::string baseTopic, OrderPayload orig,
                                                      std::string cloid, OrderResponse resp, std::string trigger) {
  // 1.
  const double z = parseDecimalOrZero(resp.ExecutedQty);
  const double A = parseDecimalOrZero(resp.AvgPrice);
  json::RawMap sourceOnly;
  sourceOnly.emplace("source", metaString(trigger));

  // 2.
  const std::string& st = resp.Status;
  if (st == "FILLED") {
    clearTracking(orig.OrderID);
    co_await publish(ctx, buildUpdate(baseTopic, orig, "filled", orig.Qty, A, &sourceOnly));
    co_return;
  }
  if (st == "CANCELED" || st == "EXPIRED") {
    clearTracking(orig.OrderID);
    const double remaining = std::max(0.0, orig.Qty - z);
    co_await publish(ctx, buildUpdate(baseTopic, orig, "cancelled", remaining, 0, &sourceOnly));
    co_return;
  }
  if (st != "NEW" && st != "PARTIALLY_FILLED") {
    co_await publish(ctx, buildException(baseTopic, orig, excMeta(trigger, "unexpected status: " + st)));
    co_return;
  }

  // 3. (Re-)registration; entries for the same ids are replaced by the new record.
  if (resp.OrderID != 0) {
    std::string known = !resp.ClientOrderID.empty() ? resp.ClientOrderID : cloid;
    registerOrder(orig.OrderID, resp.OrderID, baseTopic, orig, std::move(known));
  }

  // 4. Reconciliation registers open orders without publishing anything for them.
  if (trigger != "sync") co_return;

  // 5. The caller's client order id, not the exchange's.
  json::RawMap meta;
  meta.emplace("cloid", metaString(cloid));
  meta.emplace("source", metaString(trigger));
  if (st == "NEW") {
    co_await publish(ctx, buildUpdate(baseTopic, orig, "open", orig.Qty, A, &meta));
  } else {
    co_await publish(ctx, buildUpdate(baseTopic, orig, "partial", z, A, &meta));
  }
}

}  // namespace aster
