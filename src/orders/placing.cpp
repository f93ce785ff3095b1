// New orders: the reduce-only pre-check, quantity and price at the symbol's precision, the
// client order id registered before the call, the relaying notice, the exchange call and the
// answer by the reply's status.
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "orders/orders.hpp"

namespace aster {

std::string unsendableNumbers(double qty, double price) {
  if (!std::isfinite(qty)) return fmt::format("qty {} is not a finite number", formatG(qty));
  if (!std::isfinite(price) || price < 0)
    return fmt::format("price {} is not valid: give a positive price, or 0 for a market order", formatG(price));
  return {};
}

PlaceRequest OrderManager::orderRequest(const SymbolLookup& sym, const OrderPayload& p, std::string quantity,
                                        std::optional<double> limitPrice, std::string cloid) {
  PlaceRequest req;
  req.symbol = sym.asterSymbol;
  req.side = upperASCII(p.Side);
  req.orderType = "MARKET";
  if (limitPrice) {
    req.orderType = "LIMIT";
    req.price = formatPrice(*limitPrice, sym.precision.PricePrecision);
    req.timeInForce = p.PostOnly ? "GTX" : "GTC";
  }
  req.quantity = std::move(quantity);
  req.clientOrderID = std::move(cloid);
  req.reduceOnly = p.ReduceOnly;
  return req;
}

std::string OrderManager::checkReduceOnly(const OrderPayload& p) const {
  if (!p.ReduceOnly || !positions_) return {};
  auto it = positions_->find(p.Symbol);
  if (it == positions_->end()) return {};  // no position built yet: the exchange decides
  const double s = it->second;
  if (s == 0) return fmt::format("reduce_only rejected: no open position on {} to reduce", p.Symbol);
  if (p.Side == "sell" && s < 0)
    return fmt::format("reduce_only rejected: position on {} is already short, a sell would increase it", p.Symbol);
  if (p.Side == "buy" && s > 0)
    return fmt::format("reduce_only rejected: position on {} is already long, a buy would increase it", p.Symbol);
  return {};
}

asio::awaitable<void> OrderManager::refuseByLimit(const Context& ctx, std::string_view baseTopic,
                                                 const OrderPayload& p, std::string_view action,
                                                 const LimitRefusal& refused) {
  log::warn("aster: account_id={} {} order {}: refused: {}", quote(accountID_), action, p.OrderID, refused.text);
  metrics::orderRejected(accountID_, refused.key);
  co_await publish(ctx, buildException(baseTopic, p, excMeta(action, refused.text)));
}

asio::awaitable<void> OrderManager::doPlace(Context ctx, std::string topic, OrderPayload p) {
  if (auto refusal = admitByState(p, p.Qty, "place"); !refusal.empty()) {
    co_await publish(ctx, buildException(topic, p, excMeta("place", refusal)));
    co_return;
  }

  // 0. One placement per hub order: a second one would leave the first untracked.
  if (tracker_.tracks(p.OrderID)) {
    log::warn("aster: order {}: duplicate order_id, refused", p.OrderID);
    metrics::orderRejected(accountID_, "duplicate");
    co_await publish(ctx, buildException(topic, p, excMeta("place", "duplicate order_id")));
    co_return;
  }

  // 1. Reduce-only pre-check.
  if (auto reason = checkReduceOnly(p); !reason.empty()) {
    metrics::orderRejected(accountID_, "reduce_only");
    co_await publish(ctx, buildException(topic, p, excMeta("place", reason)));
    co_return;
  }

  // 2. Symbol.
  auto sym = lookupSymbol(p.Symbol);
  if (!sym.ok) {
    log::warn("aster: unknown symbol {}", quote(p.Symbol));
    metrics::orderRejected(accountID_, "unknown_symbol");
    co_await publish(ctx, buildException(topic, p, excMeta("place", "unknown symbol: " + p.Symbol)));
    co_return;
  }

  if (const std::string invalid = unsendableNumbers(p.Qty, p.Price); !invalid.empty()) {
    log::warn("aster: order {}: {}", p.OrderID, invalid);
    metrics::orderRejected(accountID_, "bad_command");
    co_await publish(ctx, buildException(topic, p, excMeta("place", invalid)));
    co_return;
  }

  // 3. Quantity at the symbol's precision.
  const int qp = sym.precision.QuantityPrecision;
  std::string qtyText = formatQty(p.Qty, sym.precision.QuantityPrecision);
  if (!readsPositive(qtyText)) {
    log::warn("aster: order {} qty={} rounds to zero at {}'s {}-decimal precision", p.OrderID, formatG(p.Qty),
              p.Symbol, qp);
    auto msg = fmt::format(
        "qty {} rounds to zero at this symbol's precision ({} decimals) — below the minimum tradable size",
        formatG(p.Qty), qp);
    metrics::orderRejected(accountID_, "precision");
    co_await publish(ctx, buildException(topic, p, excMeta("place", msg)));
    co_return;
  }

  // Pre-trade limits, before anything is registered or sent.
  if (auto refused = checkOrderLimits({p.Symbol, p.Side, p.Qty, p.Price, p.ReduceOnly, p.Qty})) {
    co_await refuseByLimit(ctx, topic, p, "place", *refused);
    co_return;
  }

  // 4. The client order id is registered before the call, so a stream event that beats the
  // reply finds the order. Nothing suspended since step 0: the hub order is still untracked.
  const std::string cloid = newID();
  auto rec = std::make_shared<ActiveOrder>();
  rec->baseTopic = topic;
  rec->orig = p;
  rec->cloid = cloid;
  rec->isMarket = p.Price <= 0;
  tracker_.registerPending(rec);
  tracker_.lease(rec);

  // 5. Relaying, written to the hub connection before the exchange is called: a process killed
  // after the request still leaves the hub the client order id that claims the order.
  {
    json::RawMap meta;
    meta.emplace("action", metaString("place"));
    meta.emplace("cloid", metaString(cloid));
    co_await send_->publishWritten(buildRelaying(topic, p, meta), ctx);
  }

  // 6-7. The request, and the call, bounded only by the service's cancellation.
  const std::optional<double> limitPrice = rec->isMarket ? std::nullopt : std::optional<double>(p.Price);
  auto reply = co_await exchange_->placeOrder(ctx, orderRequest(sym, p, std::move(qtyText), limitPrice, cloid));
  if (reply.ok()) {
    co_await answerPlaced(ctx, topic, rec, &reply.value());
    co_return;
  }

  // 8. Refused, or nothing sent: the order does not exist.
  const Error& err = reply.error();
  if (outcomeOfFailure(err) == CallOutcome::refused) {
    tracker_.finish(rec);
    // Held back by the service while the exchange asked it to wait: nothing was sent (no status).
    if (err.is(ErrorKind::rateLimited) && err.status == 0) metrics::orderRejected(accountID_, "rate_limited");
    log::warn("aster: place order {}: {}", p.OrderID, err.text);
    co_await publish(ctx, buildException(topic, p, excMeta("place", err.text)));
    co_return;
  }

  // The order may be on the exchange, or still on its way there: ask for it by its client order
  // id until the exchange or the stream says what became of it.
  log::warn("aster: place order {} cloid={}: outcome unknown, asking the exchange: {}", p.OrderID, cloid, err.text);
  rec->placeFailedAt = Clock::now();
  auto s = co_await settle(
      ctx, rec, OrderRef{sym.asterSymbol, 0, cloid}, [rec] { return rec->orderID != 0 || rec->finished; }, true);
  switch (s.k) {
    case Settlement::Kind::answered:
      co_await answerPlaced(ctx, topic, rec, &s.answer, true);
      co_return;
    case Settlement::Kind::byStream:
      co_await answerPlaced(ctx, topic, rec, nullptr);
      co_return;
    case Settlement::Kind::notFound:
      tracker_.finish(rec);
      log::warn("aster: place order {}: {}", p.OrderID, err.text);
      co_await publish(ctx, buildException(topic, p, excMeta("place", err.text)));
      co_return;
    case Settlement::Kind::unknown:
      log::error("aster: place order {} cloid={}: outcome still unknown, kept under its client order id", p.OrderID,
                 cloid);
      co_await publish(ctx, buildException(topic, rec->orig, excMeta("place", unknownOutcomeText("order", err))));
      co_await releaseRecord(ctx, rec);
      co_return;
  }
}

// 9. What the exchange said about a placement (its reply, or its answer to our question; none
// when the stream told us first).
asio::awaitable<void> OrderManager::answerPlaced(const Context& ctx, const std::string& topic, const OrderRecord& rec,
                                                 const OrderResponse* reply, bool asked) {
  const std::string& hubID = rec->orig.OrderID;
  if (reply) {
    log::info("aster: placed order={} aster_order_id={} status={}", hubID, reply->OrderID, reply->Status);
    if (!rec->finished && rec->orderID == 0) tracker_.bind(rec, reply->OrderID);
  }
  // The listener finished the order in the meantime: the stream has said all there is.
  if (rec->finished) co_return;

  if (reply) {
    const VenueReport r = reportOf(*reply);
    switch (outcomeOf(reply->Status)) {
      case OrderOutcome::filled: {
        // The fills' commissions come with the stream's trade events: let the stream finish
        // the order when it comes soon, so that the "filled" update carries the fee.
        co_await awaitStreamFill(ctx, rec);
        if (rec->finished) co_return;
        HubUpdate u = tracker_.apply(rec, r);
        co_await publishUpdate(ctx, topic, rec, u);
        co_return;
      }
      case OrderOutcome::cancelled:
      case OrderOutcome::rejected:
        tracker_.endLease(rec);
        // Ended at once; an order that filled in part before it ended is reported as such.
        if (r.filled > 0 || rec->venueFilled > 0) {
          HubUpdate u = tracker_.apply(rec, VenueReport{"CANCELED", r.filled, r.avgPrice});
          co_await publishUpdate(ctx, topic, rec, u);
          co_return;
        }
        tracker_.finish(rec);
        co_await publish(ctx,
                         buildException(topic, rec->orig, excMeta("place", "order " + reply->Status + " with no fill")));
        co_return;
      case OrderOutcome::partial:
        if (asked) co_await publishUpdate(ctx, topic, rec, tracker_.apply(rec, r));
        break;
      default:
        break;
    }
  }

  // Only the stream answered, with the order's end before any fill: as if the reply had said so.
  if (!reply && rec->heldEnd() && rec->venueFilled <= 0) {
    const std::string status = rec->heldEnd()->status;
    tracker_.endLease(rec);
    tracker_.finish(rec);
    co_await publish(ctx, buildException(topic, rec->orig, excMeta("place", "order " + status + " with no fill")));
    co_return;
  }

  // Open (or partly filled): a market order's fills and end come from the stream; a limit
  // order is reported open unless the stream got further first.
  if (rec->isMarket || rec->heldEnd() || rec->progressed) {
    co_await releaseRecord(ctx, rec);
    co_return;
  }
  tracker_.endLease(rec);
  json::RawMap meta;
  meta.emplace("cloid", metaString(rec->cloid));
  co_await publish(ctx, buildUpdate(topic, rec->orig, "open", rec->orig.Qty, 0, &meta));
}

}  // namespace aster
