// Cancel (hub request or expiry) and replace (reprice, resize). The exchange offers no
// amendment: a replace cancels the exchange order and places a new limit order under a new
// client order id, while the hub keeps seeing one order with the same order_id.
#include <algorithm>
#include <optional>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "orders/orders.hpp"

namespace aster {

namespace {

constexpr std::string_view kNotTracked = "order not tracked — may have filled or service restarted";

json::RawMap venueErrorMeta(std::string_view action, std::string_view message, int64_t oid) {
  json::RawMap m = excMeta(action, message);
  m.emplace("venue_oid", metaInt(oid));
  return m;
}

}  // namespace

asio::awaitable<void> OrderManager::doCancel(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                             std::string requestedBy) {
  const std::string& hubID = p.OrderID;

  // 1. Tracked at all?
  OrderRecord rec = tracker_.byHub(hubID);
  if (!rec) {
    log::warn("aster: {} for unknown order {}", action, hubID);
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, kNotTracked)));
    co_return;
  }
  const int64_t oid = rec->orderID;

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    metrics::orderRejected(accountID_, "unknown_symbol");
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "unknown symbol: " + p.Symbol)));
    co_return;
  }

  // 3. The record is what the hub hears about. An order whose placement was never confirmed
  // has no exchange id yet: it is cancelled by its client order id.
  {
    json::RawMap meta;
    meta.emplace("action", metaString(action));
    if (oid != 0) {
      meta.emplace("venue_oid", metaInt(oid));
    } else {
      meta.emplace("cloid", metaString(rec->cloid));
    }
    meta.emplace("requested_by", metaString(requestedBy));
    co_await publish(ctx, buildRelaying(baseTopic, rec->orig, meta));
  }
  const OrderRef ref = oid != 0 ? OrderRef{sym.asterSymbol, oid, {}} : OrderRef{sym.asterSymbol, 0, rec->cloid};

  // 4. The cancel. The order's own end on the stream waits for its answer meanwhile.
  tracker_.lease(rec);
  auto reply = co_await exchange_->cancelOrder(ctx, ref);

  // 6. Accepted: the hub hears at once, with what the order executed before it ended.
  if (reply.ok()) {
    log::info("aster: {} sent order={} order_id={}", action, hubID, oid != 0 ? oid : reply.value().OrderID);
    co_await answerCancelled(ctx, baseTopic, rec, reportOf(reply.value()));
    co_return;
  }

  // 5. Refused: the order stays tracked.
  const Error& err = reply.error();
  log::warn("aster: {} order {} (order_id={}): {}", action, hubID, oid, err.text);
  // Held back by the service while the exchange asked it to wait: nothing was sent (no status).
  if (err.is(ErrorKind::rateLimited) && err.status == 0) metrics::orderRejected(accountID_, "rate_limited");
  if (outcomeOfFailure(err) == CallOutcome::refused) {
    co_await publish(ctx, buildException(baseTopic, rec->orig, venueErrorMeta(action, err.text, oid)));
    co_await releaseRecord(ctx, rec);
    co_return;
  }

  // The cancel may have been carried out: ask for the order until the exchange or the stream
  // says what became of it.
  log::warn("aster: {} order {} (order_id={}): outcome unknown, asking the exchange", action, hubID, oid);
  auto s = co_await settle(ctx, rec, ref, [rec] { return rec->finished || rec->heldEnd().has_value(); });
  if (rec->finished) co_return;  // filled meanwhile: the stream reported it
  if (s.k == Settlement::Kind::byStream) {
    VenueReport end = *rec->heldEnd();
    co_await answerCancelled(ctx, baseTopic, rec, end);
    co_return;
  }
  if (s.k == Settlement::Kind::answered) {
    switch (outcomeOf(s.answer.Status)) {
      case OrderOutcome::cancelled:
      case OrderOutcome::filled:
        co_await answerCancelled(ctx, baseTopic, rec, reportOf(s.answer));
        co_return;
      default: {
        // Still open: the cancel did not happen. Fills found on the way are reported.
        HubUpdate u = tracker_.apply(rec, reportOf(s.answer));
        co_await publishUpdate(ctx, rec->baseTopic, rec, u);
        co_await publish(ctx, buildException(baseTopic, rec->orig, venueErrorMeta(action, err.text, oid)));
        co_await releaseRecord(ctx, rec);
        co_return;
      }
    }
  }
  const std::string msg = s.k == Settlement::Kind::unknown ? unknownOutcomeText("cancel", err) : err.text;
  co_await publish(ctx, buildException(baseTopic, rec->orig, venueErrorMeta(action, msg, oid)));
  co_await releaseRecord(ctx, rec);
}

// The order ended after a cancel (or filled first): one update, with what it executed.
asio::awaitable<void> OrderManager::answerCancelled(const Context& ctx, const std::string& baseTopic,
                                                    const OrderRecord& rec, VenueReport end) {
  tracker_.endLease(rec);
  if (rec->finished) co_return;
  if (outcomeOf(end.status) != OrderOutcome::filled) end.status = "CANCELED";
  HubUpdate u = tracker_.apply(rec, end);
  co_await publishUpdate(ctx, baseTopic, rec, u);
}

struct OrderManager::Replacement {
  std::string baseTopic;
  std::string action;  // "reprice" or "resize"
  OrderRecord rec;
  SymbolLookup sym;
  int64_t oldOrderID = 0;  // the exchange order replaced
  std::string newCloid;    // the replacement's client order id
  double price = 0;        // the replacement's limit price
  double total = 0;        // the hub order's total quantity asked for
};

asio::awaitable<void> OrderManager::doReplace(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                              double newPrice, double newQty) {
  const std::string& hubID = p.OrderID;

  // 1. Tracked at all?
  OrderRecord rec = tracker_.byHub(hubID);
  if (!rec) {
    log::warn("aster: {} for unknown order {}", action, hubID);
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, kNotTracked)));
    co_return;
  }
  // New values: a reprice keeps the hub order's total quantity, a resize sets a new one.
  const double price = newPrice > 0 ? newPrice : rec->orig.Price;
  const double total = newQty > 0 ? newQty : rec->orig.Qty;
  // What the replacement would leave on the exchange: the new total less what was executed.
  if (auto refusal = admitByState(rec->orig, total - rec->priorFilled - rec->venueFilled, action); !refusal.empty()) {
    co_await publish(ctx, buildException(baseTopic, rec->orig, excMeta(action, refusal)));
    co_return;
  }

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    metrics::orderRejected(accountID_, "unknown_symbol");
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "unknown symbol: " + p.Symbol)));
    co_return;
  }

  // 3. An exchange order to replace: none while the placement is unconfirmed.
  const int64_t oid = rec->orderID;
  if (oid == 0) {
    co_await publish(ctx, buildException(baseTopic, p, excMeta(action, "active order not found — may have filled")));
    co_return;
  }

  // Pre-trade limits: the replacement is judged as a new order at the new price and total; what
  // the hub order executed is in the position already.
  const double unfilled = std::max(0.0, total - rec->priorFilled - rec->venueFilled);
  const LimitOrder o{rec->orig.Symbol, rec->orig.Side, total, price, rec->orig.ReduceOnly, unfilled};
  if (auto refused = checkOrderLimits(o, hubID)) {
    co_await refuseByLimit(ctx, baseTopic, rec->orig, action, *refused);
    co_return;
  }

  // 4. Relaying, with the replacement's client order id, written to the hub connection before
  // the cancel leg (and so before the replacement) leaves: a process killed after the
  // replacement request still leaves the hub what claims the replacement.
  const Replacement r{baseTopic, action, rec, sym, oid, newID(), price, total};
  {
    json::RawMap meta;
    meta.emplace("action", metaString(action));
    meta.emplace("venue_oid", metaInt(oid));
    meta.emplace("cloid", metaString(r.newCloid));
    co_await send_->publishWritten(buildRelaying(baseTopic, rec->orig, meta), ctx);
  }

  // 6. Quantity at the symbol's precision; the old order stays as it is when it rounds away.
  const int qp = sym.precision.QuantityPrecision;
  if (!readsPositive(formatQty(total, sym.precision.QuantityPrecision))) {
    log::warn("aster: {} order {} qty={} rounds to zero at {}'s {}-decimal precision", action, hubID, formatG(total),
              p.Symbol, qp);
    auto msg = fmt::format(
        "qty {} rounds to zero at this symbol's precision ({} decimals) — below the minimum tradable size",
        formatG(total), qp);
    metrics::orderRejected(accountID_, "precision");
    co_await publish(ctx, buildException(baseTopic, rec->orig, excMeta(action, msg)));
    co_return;
  }

  if (auto ended = co_await cancelLeg(ctx, r)) co_await placeLeg(ctx, r, *ended);
}

// 7. The cancel leg. The old order stays tracked: its fills on the stream are reported as they
// come; its end waits for this command. How the old order ended; none when the replace is
// over (the old order filled, or stands as it was).
asio::awaitable<std::optional<VenueReport>> OrderManager::cancelLeg(const Context& ctx, const Replacement& r) {
  tracker_.lease(r.rec);
  auto cancelled = co_await exchange_->cancelOrder(ctx, OrderRef{r.sym.asterSymbol, r.oldOrderID, {}});
  if (r.rec->finished) {
    // Filled before the cancel took: the stream reported it, nothing is left to replace.
    log::info("aster: {} order {} (order_id={}): filled before the cancel — no replacement", r.action,
              r.rec->orig.OrderID, r.oldOrderID);
    co_return std::nullopt;
  }
  if (cancelled.ok()) co_return reportOf(cancelled.value());
  co_return co_await cancelLegFailed(ctx, r, cancelled.error());
}

// 8. A failed cancel leg. When the cancel may have taken, or the old order may have ended
// already (an unknown order), the exchange's word on the old order decides; else the old order
// stands, everything as it was.
asio::awaitable<std::optional<VenueReport>> OrderManager::cancelLegFailed(const Context& ctx, const Replacement& r,
                                                                          const Error& err) {
  const OrderRecord& rec = r.rec;
  log::warn("aster: {} cancel leg for order {} (order_id={}): {}", r.action, rec->orig.OrderID, r.oldOrderID,
            err.text);
  if (err.is(ErrorKind::rateLimited) && err.status == 0) metrics::orderRejected(accountID_, "rate_limited");
  std::string failure = err.text;
  if (outcomeOfFailure(err) == CallOutcome::unknown || isUnknownOrder(err)) {
    const OrderRef oldRef{r.sym.asterSymbol, r.oldOrderID, {}};
    auto s = co_await settle(ctx, rec, oldRef, [rec] { return rec->finished || rec->heldEnd().has_value(); });
    if (rec->finished) co_return std::nullopt;  // filled: the stream reported it
    if (s.k == Settlement::Kind::byStream) co_return *rec->heldEnd();
    if (s.k == Settlement::Kind::answered) {
      const OrderOutcome o = outcomeOf(s.answer.Status);
      if (o == OrderOutcome::cancelled) co_return reportOf(s.answer);
      // Filled (the hub order is over), or still open: what it executed is reported.
      if (o == OrderOutcome::filled) tracker_.endLease(rec);
      co_await publishUpdate(ctx, rec->baseTopic, rec, tracker_.apply(rec, reportOf(s.answer)));
      if (o == OrderOutcome::filled) co_return std::nullopt;
    } else if (s.k == Settlement::Kind::unknown && !isUnknownOrder(err)) {
      failure = unknownOutcomeText("cancel", err);
    }
  }
  co_await publish(ctx, buildException(r.baseTopic, rec->orig, venueErrorMeta(r.action, failure, r.oldOrderID)));
  co_await releaseRecord(ctx, rec);
  co_return std::nullopt;
}

// 9. The placement leg: what is left to place, the target minus what the hub order has
// executed, as a new limit order. A resize below that leaves the executed quantity as the
// order's total.
asio::awaitable<void> OrderManager::placeLeg(const Context& ctx, const Replacement& r, VenueReport ended) {
  const OrderRecord& rec = r.rec;
  const double executedOld = std::max(ended.filled, rec->venueFilled);
  const double done = rec->priorFilled + executedOld;
  const double finalTotal = std::max(r.total, done);
  std::string qtyText = formatQty(finalTotal - done, r.sym.precision.QuantityPrecision);
  if (!readsPositive(qtyText)) {
    log::info("aster: {} order {} (order_id={}): {} of {} executed — nothing left to replace", r.action,
              rec->orig.OrderID, r.oldOrderID, formatG(done), formatG(finalTotal));
    tracker_.endLease(rec);
    tracker_.setTotal(rec, finalTotal);
    HubUpdate u = tracker_.apply(rec, VenueReport{"FILLED", executedOld, ended.avgPrice});
    co_await publishUpdate(ctx, r.baseTopic, rec, u);
    co_return;
  }

  const OrderPayload before = rec->orig;
  tracker_.replaceLeg(rec, executedOld, ended.avgPrice, r.newCloid, r.price, finalTotal);
  auto placed = co_await exchange_->placeOrder(ctx, orderRequest(r.sym, rec->orig, std::move(qtyText), r.price, r.newCloid));
  const double sentQty = finalTotal - done;
  if (placed.ok()) {
    co_await answerReplaced(ctx, r, sentQty, &placed.value());
    co_return;
  }
  co_await placeLegFailed(ctx, r, placed.error(), before, sentQty);
}

// 10. The new order failed after the cancel: asked for while its outcome is unknown; refused or
// not on the exchange, the hub order is over with what it executed.
asio::awaitable<void> OrderManager::placeLegFailed(const Context& ctx, const Replacement& r, const Error& err,
                                                   const OrderPayload& before, double sentQty) {
  const OrderRecord& rec = r.rec;
  const std::string& hubID = rec->orig.OrderID;
  if (outcomeOfFailure(err) == CallOutcome::unknown) {
    log::warn("aster: {} order {} (order_id={}) cloid={}: outcome of the new order unknown, asking the exchange: {}",
              r.action, hubID, r.oldOrderID, r.newCloid, err.text);
    rec->placeFailedAt = Clock::now();
    auto s = co_await settle(
        ctx, rec, OrderRef{r.sym.asterSymbol, 0, r.newCloid}, [rec] { return rec->orderID != 0 || rec->finished; },
        true);
    if (s.k == Settlement::Kind::answered) {
      co_await answerReplaced(ctx, r, sentQty, &s.answer, true);
      co_return;
    }
    if (s.k == Settlement::Kind::byStream) {
      co_await answerReplaced(ctx, r, sentQty, nullptr);
      co_return;
    }
    if (s.k == Settlement::Kind::unknown) {
      log::error("aster: {} order {} cloid={}: outcome still unknown, kept under its client order id", r.action, hubID,
                 r.newCloid);
      co_await publish(ctx, buildException(r.baseTopic, rec->orig,
                                           excMeta(r.action, unknownOutcomeText("replacement order", err))));
      co_await releaseRecord(ctx, rec);
      co_return;
    }
    // Not on the exchange: the same as a refusal.
  }
  if (rec->finished) co_return;
  log::error("aster: {} order {} (order_id={}): cancel succeeded but replace failed — order is now flat: {}", r.action,
             hubID, r.oldOrderID, err.text);
  tracker_.finish(rec);
  json::RawMap meta = excMeta(r.action, "replace failed after cancel — see server logs: " + err.text);
  // The old order as the hub knew it, with what the hub order executed.
  const double leaves = std::max(0.0, before.Qty - std::min(before.Qty, rec->priorFilled));
  co_await publish(ctx, buildUpdate(r.baseTopic, before, "cancelled", leaves, 0, &meta));
}

// 11. What the exchange said about the replacement (none when the stream told us first).
asio::awaitable<void> OrderManager::answerReplaced(const Context& ctx, const Replacement& r, double sentQty,
                                                   const OrderResponse* reply, bool asked) {
  const OrderRecord& rec = r.rec;
  if (reply && !rec->finished && rec->orderID == 0) tracker_.bind(rec, reply->OrderID);
  const int64_t newOid = reply ? reply->OrderID : rec->orderID;
  log::info("aster: {} order={} order_id={}→{} price={} qty={}", r.action, rec->orig.OrderID, r.oldOrderID, newOid,
            formatG(rec->orig.Price), formatG(sentQty));
  if (rec->finished) co_return;  // the stream finished it first

  // A replacement the exchange ended at once (post-only that would cross, say) ends the hub
  // order now, with what it executed.
  if (reply) {
    const VenueReport v = reportOf(*reply);
    switch (outcomeOf(reply->Status)) {
      case OrderOutcome::filled: {
        co_await awaitStreamFill(ctx, rec);  // for the fee, as a placement does
        if (rec->finished) co_return;
        tracker_.endLease(rec);
        co_await publishUpdate(ctx, r.baseTopic, rec, tracker_.apply(rec, v));
        co_return;
      }
      case OrderOutcome::cancelled:
      case OrderOutcome::rejected:
        tracker_.endLease(rec);
        co_await publishUpdate(ctx, r.baseTopic, rec, tracker_.apply(rec, VenueReport{"CANCELED", v.filled, v.avgPrice}));
        co_return;
      case OrderOutcome::partial:
        if (asked) co_await publishUpdate(ctx, r.baseTopic, rec, tracker_.apply(rec, v));
        break;
      default:
        break;
    }
  }
  if (rec->heldEnd() || rec->progressed) {
    co_await releaseRecord(ctx, rec);
    co_return;
  }
  tracker_.endLease(rec);
  json::RawMap meta;
  meta.emplace("action", metaString(r.action));
  meta.emplace("venue_oid", metaInt(newOid));
  co_await publish(ctx, buildUpdate(r.baseTopic, rec->orig, "open", rec->orig.Qty, 0, &meta));
}

}  // namespace aster
