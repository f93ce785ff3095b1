// How the hub learns that an order ended: the order-update listener turns the stream's
// order-trade events into updates (and commissions into fee deltas), and a sync command asks
// the exchange for the order's state.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "orders/orders.hpp"

namespace aster {

asio::awaitable<void> OrderManager::runUserDataListener(Context ctx, std::shared_ptr<OrderTradeQueue> orderCh) {
  while (!ctx.done()) {
    auto upd = co_await orderCh->pop(ctx);
    if (!upd || ctx.done()) co_return;
    co_await processOrderTradeUpdate(ctx, *upd);
  }
}

asio::awaitable<void> OrderManager::processOrderTradeUpdate(Context ctx, const AsterOrderTradeUpdate& upd) {
  const int64_t oid = upd.OrderID;

  // 1. The record, by exchange id, else by client id (the stream beat the placing reply).
  OrderRecord rec = tracker_.byOrderID(oid);
  if (!rec && !upd.ClientOrderID.empty()) {
    rec = tracker_.byCloid(upd.ClientOrderID);
    if (rec && rec->orderID == 0) {
      tracker_.bind(rec, oid);
    } else if (rec && rec->orderID != oid) {
      // The client order id is the hub order's: the event is its, under an exchange id the
      // exchange gives it now.
      log::warn("aster: order={} cloid={}: the exchange reports it as order_id={}, tracked as {}: now tracked "
                "under the new id",
                rec->orig.OrderID, rec->cloid, oid, rec->orderID);
      tracker_.rebind(rec, oid);
    }
  }
  const bool trade = upd.ExecutionType == "TRADE";
  // A number that is not finite reads as 0, which adds nothing.
  const double n = trade ? parseDecimalOrZero(upd.Commission) : 0;
  if (!rec) {
    // An order that ended a moment ago may still report a trade: its commission counts.
    if (n != 0 && feeCh_)
      if (auto symbol = tracker_.endedSymbol(oid)) co_await feeCh_->push(FeeDelta{*symbol, n}, ctx);
    co_return;
  }

  // 3. The commission goes into the record before the update is built, so the update carries
  // it. Fee and asset change together, with no suspension in between: every copy of the record
  // sees both whole.
  if (trade) {
    // A total that would overflow is kept as it was rather than published as no number.
    if (std::isfinite(rec->orig.Fee + n)) rec->orig.Fee += n;
    if (!upd.CommissionAsset.empty()) rec->orig.FeeAsset = upd.CommissionAsset;
  }

  // 2, 4. The report, through the tracker: the update is built now, from the record as it is.
  const VenueReport r = reportOf(upd);
  const HubUpdate u = rec->orderID == oid ? tracker_.apply(rec, r) : tracker_.applyRetired(rec, oid, r);
  std::optional<Envelope> env;
  if (u) {
    if (u.status == "filled") {
      log::info("aster: fill order={} order_id={}", rec->orig.OrderID, oid);
    } else if (u.status == "partial") {
      log::info("aster: partial fill order={} order_id={} filled={}/{}", rec->orig.OrderID, oid, formatG(u.qty),
                formatG(rec->orig.Qty));
    }
    env = buildUpdate(rec->baseTopic, rec->orig, u.status, u.qty, u.avgPx);
  }
  if (n != 0 && feeCh_) co_await feeCh_->push(FeeDelta{rec->orig.Symbol, n}, ctx);
  if (env) co_await publish(ctx, std::move(*env));
}

asio::awaitable<void> OrderManager::syncOrder(Context ctx, std::string baseTopic, OrderPayload syncPayload,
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

  // 3-4. A tracked order is always asked for by its exchange id (by its client order id while
  // its placement is unconfirmed).
  OrderRef ref{sym.asterSymbol, 0, {}};
  const OrderRecord rec = tracker_.byHub(orig.OrderID);
  if (rec) {
    if (rec->orderID != 0) {
      ref.OrderID = rec->orderID;
    } else {
      ref.ClientOrderID = rec->cloid;
    }
    orig = rec->orig;
  } else if (cloid.empty()) {
    co_await publish(ctx, buildException(baseTopic, orig,
                                         excMeta("sync", "order not tracked and no client order id available — "
                                                         "restart may have cleared state")));
    co_return;
  } else {
    ref.ClientOrderID = cloid;
  }

  // 5-6. At most a few of the account's syncs ask the exchange at once; the others wait their
  // turn, in order.
  const std::string hubID = orig.OrderID;
  log::info("aster: sync query order={} ref={{Symbol:{} OrderID:{} ClientOrderID:{}}}", hubID, ref.Symbol,
            ref.OrderID, ref.ClientOrderID);
  if (!co_await syncLimiter_.acquire(ctx)) co_return;
  Result<OrderResponse> reply = Error("not asked");
  // What the record had been told before the question went out.
  const uint64_t reportsBefore = rec ? rec->reports : 0;
  const double filledBefore = rec ? rec->venueFilled : 0;
  const auto askedAt = Clock::now();
  {
    LimiterTurn turn(&syncLimiter_);
    reply = co_await exchange_->queryOrder(ctx, ref);
  }
  if (!reply.ok() && rec && ref.OrderID == 0 && isUnknownOrder(reply.error())) {
    // An order whose placement is unsettled: "does not exist" may only mean not yet.
    if (rec->finished || rec->orderID != 0) co_return;  // settled meanwhile: the hub heard of it
    if (rec->leased()) {
      log::info("aster: sync order={} cloid={}: not on the exchange yet, its placement is still being settled",
                hubID, rec->cloid);
      co_return;
    }
    bool neverPlaced = provesNeverPlaced(*rec, askedAt);
    if (!neverPlaced) {
      auto s = co_await settle(
          ctx, rec, ref, [rec] { return rec->orderID != 0 || rec->finished; }, true, true);
      if (s.k == Settlement::Kind::answered) {
        reply = std::move(s.answer);
      } else if (s.k == Settlement::Kind::byStream || ctx.done()) {
        co_return;  // the stream told the hub
      }
      neverPlaced = s.k == Settlement::Kind::notFound;
    }
    if (neverPlaced && !rec->finished && !rec->leased() && rec->orderID == 0) {
      log::warn("aster: sync order={} cloid={}: not on the exchange, never placed; no longer tracked", hubID,
                rec->cloid);
      tracker_.finish(rec);
    }
  }
  if (!reply.ok()) {
    co_await publish(ctx, buildException(baseTopic, orig, excMeta("sync", reply.error().text)));
    co_return;
  }

  // An answer that comes after the order ended, or after a newer report, is older than what the
  // hub was told: it changes nothing (the tracker's figures never go back either).
  if (rec && (rec->finished || rec->reports != reportsBefore ||
              (rec->orderID == reply.value().OrderID && parseDecimalOrZero(reply.value().ExecutedQty) < filledBefore))) {
    log::info("aster: sync order={} status={}: older than the order's last report, nothing changed", hubID,
              reply.value().Status);
    co_return;
  }

  // 7.
  log::info("aster: sync order={} status={}", hubID, reply.value().Status);
  co_await resolveVenueOrder(ctx, std::move(baseTopic), std::move(orig), std::move(cloid),
                             std::move(reply.value()), "sync");
}

asio::awaitable<void> OrderManager::resolveVenueOrder(Context ctx, std::string baseTopic, OrderPayload orig,
                                                      std::string cloid, OrderResponse resp, std::string trigger,
                                                      double priorFilled) {
  json::RawMap sourceOnly;
  sourceOnly.emplace("source", metaString(trigger));
  json::RawMap withCloid;
  withCloid.emplace("cloid", metaString(cloid));
  withCloid.emplace("source", metaString(trigger));
  const std::string& st = resp.Status;
  const OrderOutcome outcome = outcomeOf(st);
  const bool isSync = trigger == "sync";

  if (outcome == OrderOutcome::rejected || outcome == OrderOutcome::unexpected) {
    co_await publish(ctx, buildException(baseTopic, orig, excMeta(trigger, "unexpected status: " + st)));
    co_return;
  }

  // A hub order we track, answered about its current exchange order: the tracker applies the
  // answer, so what the hub was told never goes backwards.
  OrderRecord rec = tracker_.byHub(orig.OrderID);
  if (rec && rec->orderID == 0 && resp.OrderID != 0 && (resp.ClientOrderID.empty() || resp.ClientOrderID == rec->cloid))
    tracker_.bind(rec, resp.OrderID);
  if (rec && !rec->finished && rec->orderID != 0 && rec->orderID == resp.OrderID) {
    const HubUpdate u =
        tracker_.apply(rec, reportOf(resp), isSync ? OrderTracker::ReportMode::always : OrderTracker::ReportMode::changes);
    if (!u) co_return;
    if (u.status == "filled" || u.status == "cancelled") {
      co_await publishUpdate(ctx, baseTopic, rec, u, &sourceOnly);
    } else if (isSync) {
      co_await publishUpdate(ctx, baseTopic, rec, u, &withCloid);
    }
    co_return;
  }
  if (rec && !rec->finished && (rec->leased() || rec->retired.count(resp.OrderID))) {
    // About an exchange order the hub order had before a replace, or answered while a command
    // moves it on: late fills count, the rest is the command's business.
    const HubUpdate u = tracker_.applyRetired(rec, resp.OrderID, reportOf(resp));
    co_await publishUpdate(ctx, rec->baseTopic, rec, u);
    co_return;
  }

  // 1-2. Not tracked (or tracked under another exchange order): the answer alone decides.
  const double z = parseDecimalOrZero(resp.ExecutedQty);
  const double A = parseDecimalOrZero(resp.AvgPrice);
  if (outcome == OrderOutcome::filled || outcome == OrderOutcome::cancelled) {
    if (rec) tracker_.finish(rec);
    if (outcome == OrderOutcome::filled) {
      co_await publish(ctx, buildUpdate(baseTopic, orig, "filled", orig.Qty, A, &sourceOnly));
    } else {
      const double remaining = std::max(0.0, orig.Qty - std::min(orig.Qty, priorFilled + z));
      co_await publish(ctx, buildUpdate(baseTopic, orig, "cancelled", remaining, 0, &sourceOnly));
    }
    co_return;
  }

  // 3. (Re-)registration, under all its keys at once.
  if (resp.OrderID != 0) {
    std::string known = !resp.ClientOrderID.empty() ? resp.ClientOrderID : cloid;
    tracker_.restore(baseTopic, orig, resp.OrderID, std::move(known), reportOf(resp), priorFilled);
  }

  // 4. Reconciliation registers open orders without publishing anything for them.
  if (!isSync) co_return;

  // 5. The caller's client order id, not the exchange's.
  if (outcome == OrderOutcome::open) {
    co_await publish(ctx, buildUpdate(baseTopic, orig, "open", orig.Qty, A, &withCloid));
  } else {
    const double filled = std::min(orig.Qty, priorFilled + z);
    co_await publish(ctx, buildUpdate(baseTopic, orig, "partial", filled, A, &withCloid));
  }
}

// ---- a gap in the user-data stream -----------------------------------------------------------

asio::awaitable<void> OrderManager::resyncOrders(Context ctx) {
  size_t checked = 0;
  for (const OrderRecord& rec : tracker_.all()) {
    if (ctx.done()) co_return;
    // A placement still waiting for its answer is its command's to settle.
    if (rec->finished || (rec->orderID == 0 && rec->leased())) continue;
    auto sym = lookupSymbol(rec->orig.Symbol);
    if (!sym.ok) continue;
    ++checked;
    co_await resyncOne(ctx, rec, sym.asterSymbol);
  }
  log::info("aster: account_id={} resync after user-data reconnect: {} order(s) checked", quote(accountID_), checked);
}

asio::awaitable<void> OrderManager::resyncOne(const Context& ctx, const OrderRecord& rec, const std::string& asterSymbol) {
  const bool pending = rec->orderID == 0;
  const OrderRef ref = pending ? OrderRef{asterSymbol, 0, rec->cloid} : OrderRef{asterSymbol, rec->orderID, {}};
  const auto askedAt = Clock::now();
  auto answer = co_await exchange_->queryOrder(ctx, ref);
  if (rec->finished) co_return;
  const std::string& hubID = rec->orig.OrderID;
  if (!answer.ok()) {
    // A placement that stayed unconfirmed and that the exchange does not know never happened,
    // once the answers prove it.
    if (pending && !rec->leased() && isUnknownOrder(answer.error()) && provesNeverPlaced(*rec, askedAt)) {
      log::warn("aster: resync order={} cloid={}: not on the exchange, no longer tracked", hubID, rec->cloid);
      tracker_.finish(rec);
      co_return;
    }
    log::warn("aster: resync order={} ref={{Symbol:{} OrderID:{} ClientOrderID:{}}}: {}", hubID, ref.Symbol,
              ref.OrderID, ref.ClientOrderID, answer.error().text);
    co_return;
  }
  const OrderResponse& r = answer.value();
  if (pending) {
    if (rec->leased() || rec->orderID != 0) co_return;  // a command took it up meanwhile
    tracker_.bind(rec, r.OrderID);
    if (rec->orderID != r.OrderID) co_return;
  } else if (r.OrderID != rec->orderID) {
    co_return;  // replaced meanwhile: the new exchange order speaks for itself
  }
  const HubUpdate u = tracker_.apply(rec, reportOf(r));
  if (u) {
    if (u.status == "filled") log::info("aster: fill order={} order_id={}", hubID, r.OrderID);
    co_await publishUpdate(ctx, rec->baseTopic, rec, u);
  } else if (pending && outcomeOf(r.Status) == OrderOutcome::open && !rec->progressed && !rec->finished) {
    // The order whose placement we could not confirm is open after all: the hub hears it.
    json::RawMap meta;
    meta.emplace("cloid", metaString(rec->cloid));
    co_await publish(ctx, buildUpdate(rec->baseTopic, rec->orig, "open", rec->orig.Qty, 0, &meta));
  }
}

}  // namespace aster
