#include "orders/reconcile.hpp"

#include <map>
#include <unordered_map>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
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

bool isReplaceAction(const OrderPayload& p) {
  const std::string action = metaText(p.Meta, "action");
  return action == "reprice" || action == "resize";
}

bool isReplaceRelaying(const OrderPayload& p) { return p.Status == "relaying" && isReplaceAction(p); }

// The quantity of the newest resize command older than events[end].
double resizeTarget(const std::vector<Envelope>& events, size_t end) {
  for (size_t i = end; i-- > 0;) {
    if (!events[i].Topic.ends_with(".resize")) continue;
    OrderPayload p;
    if (!json::decodeRaw(events[i].Payload, p).ok()) continue;
    double q = 0;
    auto v = p.Meta.find("new_qty");
    if (v != p.Meta.end() && json::decodeRaw(v->second, q).ok() && q > 0) return q;
  }
  return 0;
}

}  // namespace

namespace {
// The statuses of the updates the service publishes about an order (a command says "new" or
// anything its sender chose).
bool isOrderUpdateStatus(std::string_view status) {
  for (std::string_view s : {"relaying", "open", "partial", "filled", "cancelled", "exception"})
    if (status == s) return true;
  return false;
}
}  // namespace

LatestOrder latestOrderState(const std::vector<Envelope>& events) {
  LatestOrder out;
  if (events.empty()) return out;
  if (!json::decodeRaw(events.back().Payload, out.payload).ok()) return out;
  // The newest envelope may be a strategy's command, which carries no fee: the fee the order has
  // paid is the one of the service's newest update about it (a rebate makes it negative, so it
  // is not the largest one on record).
  out.payload.Fee = 0;
  out.payload.FeeAsset.clear();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    OrderPayload p;
    if (!json::decodeRaw(it->Payload, p).ok() || !isOrderUpdateStatus(p.Status)) continue;
    out.payload.Fee = p.Fee;
    out.payload.FeeAsset = p.FeeAsset;
    break;
  }
  for (const auto& env : events) {
    OrderPayload p;
    if (!json::decodeRaw(env.Payload, p).ok() || isReplaceRelaying(p)) continue;
    out.cloid = metaText(p.Meta, "cloid");
    if (!out.cloid.empty()) break;
  }
  bool relayingSeen = false;
  for (size_t i = events.size(); i-- > 0;) {
    OrderPayload p;
    if (!json::decodeRaw(events[i].Payload, p).ok() || !isReplaceAction(p)) continue;
    if (p.Status == "relaying" && !relayingSeen) {
      relayingSeen = true;
      out.replacementCloid = metaText(p.Meta, "cloid");
      if (!out.replacementCloid.empty())
        out.replacementTotal = metaText(p.Meta, "action") == "resize" ? resizeTarget(events, i) : p.Qty;
    }
    if (p.Status != "open") continue;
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

asio::awaitable<RouteClaims> reconcileOpenOrders(Context ctx, std::shared_ptr<OrderManager> om, RouteConfig rc) {
  const std::string& topic = rc.Topics.Order;
  RouteClaims claims;

  // 1.
  auto sym = om->lookupSymbol(rc.Symbol);
  if (!sym.ok) {
    log::warn("aster: reconcile {}: unknown symbol {}", topic, quote(rc.Symbol));
    co_return claims;
  }
  claims.asterSymbol = sym.asterSymbol;

  // 2-3. A route without open orders on the hub costs the exchange nothing.
  const std::string& hubURL = om->config().ZentoryWSURL;
  const std::string& hubKey = om->config().ZentoryAPIKey;
  auto hubOpen = co_await fetchOpenOrderIDs(ctx, hubURL, hubKey, topic);
  if (!hubOpen.ok()) {
    log::error("aster: reconcile {}: fetch open orders: {}", topic, hubOpen.error().text);
    co_return claims;
  }
  const std::vector<std::string> hubIDs = std::move(hubOpen.value());
  claims.complete = true;
  if (hubIDs.empty()) co_return claims;

  // 4.
  auto venueOpen = co_await om->exchange().fetchOpenOrders(ctx, sym.asterSymbol);
  if (!venueOpen.ok()) {
    log::error("aster: reconcile {}: fetch venue open orders: {}", topic, venueOpen.error().text);
    claims.complete = false;
    co_return claims;
  }

  // 5. The later of two orders with the same client order id wins.
  std::unordered_map<std::string, OrderResponse> byCloid;
  std::unordered_map<int64_t, OrderResponse> byOrderID;
  for (const auto& o : venueOpen.value()) {
    if (!o.ClientOrderID.empty()) byCloid[o.ClientOrderID] = o;
    byOrderID[o.OrderID] = o;
  }

  // 6.
  log::info("aster: reconcile {}: {} Zentory-open order(s) against {} venue-open order(s)", topic, hubIDs.size(),
            venueOpen.value().size());

  // 7.
  for (const std::string& H : hubIDs) {
    auto history = co_await fetchOrderHistory(ctx, hubURL, hubKey, H);
    if (!history.ok()) {
      log::warn("aster: reconcile order={}: fetch history: {}", H, history.err->text);
      claims.complete = false;  // what it claims is not known
      continue;
    }
    LatestOrder latest = latestOrderState(history.envelopes);
    if (!latest.ok) {
      log::warn("aster: reconcile order={}: no history found", H);
      claims.complete = false;
      continue;
    }
    const std::string& C = latest.cloid;
    if (!C.empty()) claims.cloids.insert(C);
    if (latest.replacedOrderID != 0) claims.orderIDs.insert(latest.replacedOrderID);
    if (!latest.replacementCloid.empty()) claims.cloids.insert(latest.replacementCloid);

    // A replace cut off before the hub heard of its replacement: the replacement, when it went
    // out, is the order now. It is found by the client order id its relaying announced.
    if (!latest.replacementCloid.empty()) {
      const std::string& R = latest.replacementCloid;
      // The order as the replacement carries it: its price, and the quantity it was sent for.
      auto origOf = [&](const OrderResponse& o) {
        OrderPayload orig = reconcileOrigOf(latest.payload);
        if (latest.replacementTotal > 0) orig.Qty = latest.replacementTotal;
        if (const double px = parseDecimalOrZero(o.Price); px > 0) orig.Price = px;
        return orig;
      };
      if (auto w = byCloid.find(R); w != byCloid.end()) {
        OrderPayload orig = origOf(w->second);
        const double prior = executedBefore(orig, w->second);
        om->tracker().restore(topic, std::move(orig), w->second.OrderID, R, reportOf(w->second), prior);
        log::info("aster: reconcile order={} cloid={}: still {}, re-registered", H, R, w->second.Status);
        continue;
      }
      log::info("aster: reconcile query order={} cloid={}", H, R);
      auto answer = co_await om->exchange().queryOrder(ctx, OrderRef{sym.asterSymbol, 0, R});
      if (answer.ok()) {
        log::info("aster: reconcile order={} cloid={} status={}", H, R, answer.value().Status);
        OrderPayload orig = origOf(answer.value());
        const double prior = executedBefore(orig, answer.value());
        co_await om->resolveVenueOrder(ctx, topic, std::move(orig), R, std::move(answer.value()), "reconcile", prior);
        continue;
      }
      if (!isUnknownOrder(answer.error())) {
        log::warn("aster: reconcile order={} cloid={}: query status: {}", H, R, answer.error().text);
        continue;
      }
      // The replacement never went out: the exchange order it was to replace decides.
      log::info("aster: reconcile order={} cloid={}: replacement never placed", H, R);
    }

    if (C.empty()) {
      log::warn(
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
        log::info("aster: reconcile order={} cloid={}: still {}, re-registered", H, C2, w->second.Status);
        continue;
      }
      log::info("aster: reconcile query order={} order_id={}", H, E);
      auto answer = co_await om->exchange().queryOrder(ctx, OrderRef{sym.asterSymbol, E, ""});
      if (!answer.ok()) {
        log::warn("aster: reconcile order={} order_id={}: query status: {}", H, E, answer.error().text);
        continue;
      }
      std::string C2 = answer.value().ClientOrderID;
      log::info("aster: reconcile order={} cloid={} status={}", H, C2, answer.value().Status);
      const double prior = executedBefore(orig, answer.value());
      co_await om->resolveVenueOrder(ctx, topic, std::move(orig), C2, std::move(answer.value()), "reconcile", prior);
      continue;
    }

    // Still open on the exchange: tracked again, nothing published.
    if (auto w = byCloid.find(C); w != byCloid.end()) {
      om->tracker().restore(topic, std::move(orig), w->second.OrderID, C, reportOf(w->second));
      log::info("aster: reconcile order={} cloid={}: still {}, re-registered", H, C, w->second.Status);
      continue;
    }

    log::info("aster: reconcile query order={} cloid={}", H, C);
    auto answer = co_await om->exchange().queryOrder(ctx, OrderRef{sym.asterSymbol, 0, C});
    if (!answer.ok()) {
      log::warn("aster: reconcile order={} cloid={}: query status: {}", H, C, answer.error().text);
      continue;
    }
    log::info("aster: reconcile order={} cloid={} status={}", H, C, answer.value().Status);
    co_await om->resolveVenueOrder(ctx, topic, std::move(orig), C, std::move(answer.value()), "reconcile");
  }
  co_return claims;
}

namespace {

// The exchange orders no hub order claims among those listed before the routes were read.
asio::awaitable<void> reportUnclaimed(const Context& parent, const std::shared_ptr<OrderManager>& om,
                                      const std::map<std::string, std::vector<OrderResponse>>& listed,
                                      const std::map<std::string, RouteClaims>& claims, Clock::duration bound) {
  const std::string account = quote(om->accountID());
  const bool cancel = om->config().CancelUnclaimedOrders;
  const metrics::Counter unclaimed = metrics::account(om->accountID()).unclaimed;
  for (const auto& [symbol, orders] : listed) {
    auto c = claims.find(symbol);
    if (c != claims.end() && !c->second.complete) {
      log::warn("aster: reconcile account_id={} {}: not every open hub order could be read, unclaimed orders not "
                "looked for",
                account, symbol);
      continue;
    }
    Context ctx = parent.withTimeout(bound);
    for (const OrderResponse& o : orders) {
      if (c != claims.end() && (c->second.cloids.count(o.ClientOrderID) || c->second.orderIDs.count(o.OrderID)))
        continue;
      const OrderTracker& t = om->tracker();
      if (t.byOrderID(o.OrderID) || t.byCloid(o.ClientOrderID)) continue;
      unclaimed.inc();
      log::warn("aster: reconcile account_id={} {}: unclaimed order order_id={} cloid={} status={}: no hub order "
                "claims it{}",
                account, symbol, o.OrderID, o.ClientOrderID, o.Status, cancel ? ", cancelling" : "");
      if (!cancel) continue;
      auto r = co_await om->exchange().cancelOrder(ctx, OrderRef{symbol, o.OrderID, {}});
      if (r.ok()) {
        log::info("aster: reconcile account_id={} {}: unclaimed order order_id={} cloid={}: cancelled", account,
                  symbol, o.OrderID, o.ClientOrderID);
      } else {
        log::error("aster: reconcile account_id={} {}: unclaimed order order_id={} cloid={}: cancel: {}", account,
                   symbol, o.OrderID, o.ClientOrderID, r.error().text);
      }
    }
    ctx.cancel();
  }
}

}  // namespace

asio::awaitable<void> reconcileRoutes(Context parent, std::shared_ptr<OrderManager> om,
                                      std::vector<RouteConfig> routes, Clock::duration bound, UnclaimedCheck check) {
  // The exchange's open orders are listed before any hub order is read: an order placed later
  // (by another instance, say) cannot be taken for one nobody claims.
  std::map<std::string, std::vector<OrderResponse>> listed;
  if (check == UnclaimedCheck::on) {
    for (const auto& s : om->config().Symbols) {
      auto sym = om->lookupSymbol(s.Symbol);
      if (!sym.ok || listed.count(sym.asterSymbol)) continue;
      Context ctx = parent.withTimeout(bound);
      auto open = co_await om->exchange().fetchOpenOrders(ctx, sym.asterSymbol);
      ctx.cancel();
      if (!open.ok()) {
        log::warn("aster: reconcile account_id={} {}: fetch venue open orders: {}", quote(om->accountID()),
                  sym.asterSymbol, open.error().text);
        continue;
      }
      listed.emplace(sym.asterSymbol, std::move(open.value()));
    }
  }
  std::map<std::string, RouteClaims> claims;  // by exchange symbol, over every route of it
  for (auto& rc : routes) {
    Context routeCtx = parent.withTimeout(bound);
    RouteClaims c = co_await reconcileOpenOrders(routeCtx, om, std::move(rc));
    routeCtx.cancel();  // releases the route's timer at once
    if (c.asterSymbol.empty()) continue;
    auto [it, fresh] = claims.try_emplace(c.asterSymbol, c);
    if (fresh) continue;
    it->second.cloids.merge(c.cloids);
    it->second.orderIDs.merge(c.orderIDs);
    it->second.complete = it->second.complete && c.complete;
  }
  if (check == UnclaimedCheck::on) co_await reportUnclaimed(parent, om, listed, claims, bound);
}

}  // namespace aster
