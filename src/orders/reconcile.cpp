#include "orders/reconcile.hpp"

#include <unordered_map>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/hubhttp.hpp"
#include "json/json.hpp"

namespace aster {
namespace {

// What the replaced exchange orders of a hub order executed: the replacement went out for the
// hub order's total minus that.
double executedBefore(const OrderPayload& orig, const OrderResponse& replacement) {
  const double qty = parseDecimalOrZero(replacement.OrigQty);
  if (qty <= 0 || qty >= orig.Qty) return 0;
  return orig.Qty - qty;
}

}  // namespace

latestOrder latestOrderState(const std::vector<Envelope>& events) {
  latestOrder out;
  if (events.empty()) return out;
  if (!json::decodeRaw(events.back().Payload, out.payload).ok()) return out;
  for (const auto& env : events) {
    OrderPayload p;
    if (!json::decodeRaw(env.Payload, p).ok()) continue;
    out.cloid = metaText(p.Meta, "cloid");
    if (!out.cloid.empty()) break;
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    OrderPayload p;
    if (!json::decodeRaw(it->Payload, p).ok() || p.Status != "open") continue;
    const std::string action = metaText(p.Meta, "action");
    if (action != "reprice" && action != "resize") continue;
    int64_t oid = 0;
    if (auto v = p.Meta.find("venue_oid"); v != p.Meta.end() && json::decodeRaw(v->second, oid).ok()) {
      out.replacedOrderID = oid;
      break;
    }
  }
  out.ok = true;
  return out;
}

OrderPayload reconcileOrigOf(const OrderPayload& latest) {
  OrderPayload orig = latest;
  if (latest.Status == "partial" && latest.OrigQty > 0) orig.Qty = latest.OrigQty;
  orig.Status = "new";
  return orig;
}

asio::awaitable<void> reconcileOpenOrders(Context ctx, std::shared_ptr<orderManager> om, RouteConfig rc) {
  const std::string& topic = rc.Topics.Order;

  // 1.
  auto sym = om->lookupSymbol(rc.Symbol);
  if (!sym.ok) {
    log::printf("aster: reconcile {}: unknown symbol {}", topic, quote(rc.Symbol));
    co_return;
  }

  // 2-3. A route without open orders on the hub costs the exchange nothing.
  const std::string& hubURL = om->config().ZentoryWSURL;
  const std::string& hubKey = om->config().ZentoryAPIKey;
  auto hubOpen = co_await fetchOpenOrderIDs(ctx, hubURL, hubKey, topic);
  if (!hubOpen.ok()) {
    log::printf("aster: reconcile {}: fetch open orders: {}", topic, hubOpen.error().text);
    co_return;
  }
  const std::vector<std::string> hubIDs = std::move(hubOpen.value());
  if (hubIDs.empty()) co_return;

  // 4.
  auto venueOpen = co_await om->exchange().fetchOpenOrders(ctx, sym.asterSymbol);
  if (!venueOpen.ok()) {
    log::printf("aster: reconcile {}: fetch venue open orders: {}", topic, venueOpen.error().text);
    co_return;
  }

  // 5. The later of two orders with the same client order id wins.
  std::unordered_map<std::string, OrderResponse> byCloid;
  std::unordered_map<int64_t, OrderResponse> byOrderID;
  for (const auto& o : venueOpen.value()) {
    if (!o.ClientOrderID.empty()) byCloid[o.ClientOrderID] = o;
    byOrderID[o.OrderID] = o;
  }

  // 6.
  log::printf("aster: reconcile {}: {} Zentory-open order(s) against {} venue-open order(s)", topic, hubIDs.size(),
              venueOpen.value().size());

  // 7.
  for (const std::string& H : hubIDs) {
    auto history = co_await fetchOrderHistory(ctx, hubURL, hubKey, H);
    if (!history.ok()) {
      log::printf("aster: reconcile order={}: fetch history: {}", H, history.err->text);
      continue;
    }
    latestOrder latest = latestOrderState(history.envelopes);
    if (!latest.ok) {
      log::printf("aster: reconcile order={}: no history found", H);
      continue;
    }
    const std::string& C = latest.cloid;
    if (C.empty()) {
      log::printf(
          "aster: reconcile order={}: no client order id on record — cannot correlate to a venue order, skipping", H);
      continue;
    }
    OrderPayload orig = reconcileOrigOf(latest.payload);

    // A replaced order lives on as its replacement: look that one up by its exchange id, under
    // the client order id the exchange reports for it. (By the original client order id the
    // exchange would answer CANCELED, and a live order would be reported cancelled.)
    if (latest.replacedOrderID != 0) {
      const int64_t E = latest.replacedOrderID;
      if (auto w = byOrderID.find(E); w != byOrderID.end()) {
        std::string C2 = w->second.ClientOrderID;
        const double prior = executedBefore(orig, w->second);
        om->tracker().restore(topic, std::move(orig), E, C2, reportOf(w->second), prior);
        log::printf("aster: reconcile order={} cloid={}: still {}, re-registered", H, C2, w->second.Status);
        continue;
      }
      log::printf("aster: reconcile query order={} order_id={}", H, E);
      auto answer = co_await om->exchange().queryOrder(ctx, orderRef{sym.asterSymbol, E, ""});
      if (!answer.ok()) {
        log::printf("aster: reconcile order={} order_id={}: query status: {}", H, E, answer.error().text);
        continue;
      }
      std::string C2 = answer.value().ClientOrderID;
      log::printf("aster: reconcile order={} cloid={} status={}", H, C2, answer.value().Status);
      const double prior = executedBefore(orig, answer.value());
      co_await om->resolveVenueOrder(ctx, topic, std::move(orig), C2, std::move(answer.value()), "reconcile", prior);
      continue;
    }

    // Still open on the exchange: tracked again, nothing published.
    if (auto w = byCloid.find(C); w != byCloid.end()) {
      om->tracker().restore(topic, std::move(orig), w->second.OrderID, C, reportOf(w->second));
      log::printf("aster: reconcile order={} cloid={}: still {}, re-registered", H, C, w->second.Status);
      continue;
    }

    log::printf("aster: reconcile query order={} cloid={}", H, C);
    auto answer = co_await om->exchange().queryOrder(ctx, orderRef{sym.asterSymbol, 0, C});
    if (!answer.ok()) {
      log::printf("aster: reconcile order={} cloid={}: query status: {}", H, C, answer.error().text);
      continue;
    }
    log::printf("aster: reconcile order={} cloid={} status={}", H, C, answer.value().Status);
    co_await om->resolveVenueOrder(ctx, topic, std::move(orig), C, std::move(answer.value()), "reconcile");
  }
}

asio::awaitable<void> reconcileRoutes(Context parent, std::shared_ptr<orderManager> om,
                                      std::vector<RouteConfig> routes, Clock::duration bound) {
  for (auto& rc : routes) {
    Context routeCtx = parent.withTimeout(bound);
    co_await reconcileOpenOrders(routeCtx, om, std::move(rc));
    routeCtx.cancel();  // releases the route's timer at once
  }
}

}  // namespace aster
