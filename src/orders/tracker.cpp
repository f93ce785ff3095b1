/*
 * Keeps an account's orders tied together across four maps: hub id to current exchange id,
 * exchange id to record, client order id to record, and pending hub id to record. A bounded memory
 * of ended exchange orders sits beside them. A placement enters through registerPending, is bound
 * by bind, moves to a new exchange order through rebind or replaceLeg, and leaves through finish;
 * restore enters an order already bound. Venue reports pass through apply, which lets cumulative
 * figures only grow and turns them into the one HubUpdate to publish; applyRetired does this for
 * exchange orders a replace left behind. While a lease is held, an end of the order waits until
 * release or endLease.
 */
#include "orders/tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "exchange/aster_exchange.hpp"

namespace aster {

// Statuses are compared exactly, so any other spelling, including an empty status, is unexpected,
// and applyReport turns that into no update.
OrderOutcome outcomeOf(std::string_view s) {
  if (s == "NEW") return OrderOutcome::open;
  if (s == "PARTIALLY_FILLED") return OrderOutcome::partial;
  if (s == "FILLED") return OrderOutcome::filled;
  if (s == "CANCELED" || s == "EXPIRED") return OrderOutcome::cancelled;
  if (s == "REJECTED") return OrderOutcome::rejected;
  return OrderOutcome::unexpected;
}

// An executed quantity or price that does not parse reads as 0. A 0 fill never exceeds
// venueFilled, so such a report moves no figure.
VenueReport reportOf(const OrderResponse& r) {
  return VenueReport{r.Status, parseDecimalOrZero(r.ExecutedQty), parseDecimalOrZero(r.AvgPrice)};
}

VenueReport reportOf(const AsterOrderTradeUpdate& u) {
  return VenueReport{u.OrderStatus, parseDecimalOrZero(u.FilledQty), parseDecimalOrZero(u.AvgPrice)};
}

// ---- look-ups -------------------------------------------------------------------------------

OrderRecord OrderTracker::byHub(std::string_view hubID) const {
  const std::string key(hubID);
  // A bound hub order is looked up through its current exchange id and never falls through to
  // pending_, even when oidMap has lost that id.
  if (auto z = zentoryMap_.find(key); z != zentoryMap_.end()) return byOrderID(z->second);
  if (auto p = pending_.find(key); p != pending_.end()) return p->second;
  return nullptr;
}

OrderRecord OrderTracker::byOrderID(int64_t orderID) const {
  auto o = oidMap_.find(orderID);
  return o == oidMap_.end() ? nullptr : o->second;
}

OrderRecord OrderTracker::byCloid(std::string_view cloid) const {
  // An empty client order id never matches, so records without one never collide in
  // registerPending or restore.
  if (cloid.empty()) return nullptr;
  auto c = cloidMap_.find(std::string(cloid));
  return c == cloidMap_.end() ? nullptr : c->second;
}

std::optional<int64_t> OrderTracker::orderIDOf(std::string_view hubID) const {
  auto z = zentoryMap_.find(std::string(hubID));
  if (z == zentoryMap_.end()) return std::nullopt;
  return z->second;
}

// Returns shared pointers, so callers such as resyncOrders can keep iterating over them while
// awaiting, even as the maps change. Bound entries come first, then pending ones.
std::vector<OrderRecord> OrderTracker::all() const {
  std::vector<OrderRecord> out;
  out.reserve(size());
  for (const auto& [hub, oid] : zentoryMap_)
    if (auto rec = byOrderID(oid)) out.push_back(rec);
  for (const auto& [hub, rec] : pending_) out.push_back(rec);
  return out;
}

// ---- operations -----------------------------------------------------------------------------

bool OrderTracker::registerPending(const OrderRecord& rec) {
  const std::string& hubID = rec->orig.OrderID;
  // The hub id must not be tracked in either state, and a non-empty cloid must not be held by any
  // record. On refusal the record is left untouched.
  if (tracks(hubID) || byCloid(rec->cloid)) return false;
  rec->orderID = 0;
  rec->finished = false;
  pending_[hubID] = rec;
  if (!rec->cloid.empty()) cloidMap_[rec->cloid] = rec;
  countChanged_.notify();
  return true;
}

void OrderTracker::bind(const OrderRecord& rec, int64_t orderID) {
  // Only an unfinished, pending record is bound, and 0 is never taken as an exchange id. Moving a
  // bound record to a new id is rebind's job.
  if (rec->finished || rec->orderID != 0 || orderID == 0) return;
  // Another hub order under the same exchange id cannot be right: the exchange's word wins.
  if (auto other = byOrderID(orderID); other && other != rec) finish(other);
  const std::string& hubID = rec->orig.OrderID;
  // The entry is erased only while it still points at this record, so a stale record cannot remove
  // another's entry.
  if (auto p = pending_.find(hubID); p != pending_.end() && p->second == rec) pending_.erase(p);
  rec->orderID = orderID;
  zentoryMap_[hubID] = orderID;
  oidMap_[orderID] = rec;
  rec->changed.notify();
}

void OrderTracker::rebind(const OrderRecord& rec, int64_t orderID) {
  if (rec->finished || orderID == 0 || rec->orderID == orderID) return;
  if (rec->orderID == 0) {
    bind(rec, orderID);
    return;
  }
  // Another hub order under the new id cannot be right: the exchange's word wins, as in bind.
  if (auto other = byOrderID(orderID); other && other != rec) finish(other);
  // Example: old order 111 executed 2 at an average of 100, so priorFilled grows by 2,
  // priorNotional by 200, and retired[111] becomes 2. The new order then starts at 0. When no
  // average is known, the order's own price stands in.
  const double done = rec->venueFilled;
  const double px = rec->venueAvg > 0 ? rec->venueAvg : rec->orig.Price;
  rec->priorFilled += done;
  rec->priorNotional += done * px;
  rec->retired[rec->orderID] = done;  // stays in oidMap: late events of it still count
  rec->orderID = orderID;
  rec->venueFilled = 0;
  rec->venueAvg = 0;
  zentoryMap_[rec->orig.OrderID] = orderID;
  oidMap_[orderID] = rec;
  rec->changed.notify();
}

void OrderTracker::replaceLeg(const OrderRecord& rec, double executed, double avgPrice, std::string newCloid,
                              double price, double totalQty) {
  if (rec->finished) return;
  const std::string& hubID = rec->orig.OrderID;
  // The larger of the caller's figure and the last report is taken, so a stale reply never drops
  // counted fills. For example, executed 1.5 with venueFilled 2 puts 2 into priorFilled.
  const double done = std::max(executed, rec->venueFilled);
  double px = avgPrice > 0 ? avgPrice : rec->venueAvg > 0 ? rec->venueAvg : rec->orig.Price;
  rec->priorFilled += done;
  rec->priorNotional += done * px;
  if (rec->orderID != 0) {
    rec->retired[rec->orderID] = done;  // stays in oidMap: late events of it still count
    // The hub id leaves zentoryMap because it goes back to pending_. The retired id stays in
    // oidMap for its late events.
    if (auto z = zentoryMap_.find(hubID); z != zentoryMap_.end() && z->second == rec->orderID) zentoryMap_.erase(z);
  }
  if (auto c = cloidMap_.find(rec->cloid); c != cloidMap_.end() && c->second == rec) cloidMap_.erase(c);
  rec->cloid = std::move(newCloid);
  rec->orderID = 0;
  rec->venueFilled = 0;
  rec->venueAvg = 0;
  // Resets everything the settlement of the earlier placement relied on, so the new placement is
  // judged from scratch.
  rec->progressed = false;
  rec->heldEnd_.reset();
  rec->placeFailedAt = {};
  rec->notFoundAnswers = 0;
  rec->orig.Price = price;
  rec->orig.Qty = totalQty;
  pending_[hubID] = rec;
  if (!rec->cloid.empty()) cloidMap_[rec->cloid] = rec;
  rec->changed.notify();
}

void OrderTracker::setTotal(const OrderRecord& rec, double totalQty) {
  // The negated comparison also refuses NaN, so the total never drops below what was already
  // published.
  if (rec->finished || !(totalQty >= rec->reportedFilled)) return;
  rec->orig.Qty = totalQty;
}

// Example: priorFilled 2 with priorNotional 200, plus venueFilled 1 at 110, gives 310 / 3 =
// 103.33. Current fills without a known average are left out of both sums.
double OrderTracker::averagePrice(const ActiveOrder& rec) {
  const double n = rec.venueAvg > 0 ? rec.venueFilled : 0;
  const double q = rec.priorFilled + n;
  if (q <= 0) return rec.venueAvg;
  return (rec.priorNotional + n * rec.venueAvg) / q;
}

HubUpdate OrderTracker::apply(const OrderRecord& rec, const VenueReport& r, ReportMode mode) {
  if (rec->finished) return {};
  const bool held = rec->heldEnd_.has_value();
  HubUpdate u = applyReport(rec, r, mode);
  // A report counts when it yields an update or changes what is held. syncOrder compares this
  // counter to tell that its answer is older.
  if (u || rec->heldEnd_.has_value() != held) ++rec->reports;
  return u;
}

HubUpdate OrderTracker::applyReport(const OrderRecord& rec, const VenueReport& r, ReportMode mode) {
  const OrderOutcome outcome = outcomeOf(r.status);
  // Cumulative figures only grow: an older answer racing a newer event changes nothing.
  if (r.filled > rec->venueFilled) {
    rec->venueFilled = r.filled;
    if (r.avgPrice > 0) rec->venueAvg = r.avgPrice;
  } else if (r.filled == rec->venueFilled && r.avgPrice > 0 && (rec->venueAvg == 0 || outcome == OrderOutcome::filled)) {
    rec->venueAvg = r.avgPrice;
  }
  const double Q = rec->orig.Qty;
  // Example: Q 5, priorFilled 2, venueFilled 4 and reportedFilled 3 give max(min(5, 6), 3) = 5.
  const double F = std::max(std::min(Q, rec->priorFilled + rec->venueFilled), rec->reportedFilled);

  HubUpdate u;
  switch (outcome) {
    case OrderOutcome::filled:
      // A fill reports the full quantity, whatever the current exchange order's figure says.
      rec->reportedFilled = Q;
      rec->progressed = true;
      u = {"filled", Q, averagePrice(*rec)};
      finish(rec);
      return u;
    case OrderOutcome::cancelled:
      // The held end counts as a report in apply, because the held state changed.
      if (rec->leased_) {
        rec->heldEnd_ = r;
        rec->changed.notify();
        return {};
      }
      rec->reportedFilled = F;
      rec->progressed = true;
      // Reports what was left unfilled: Q 5 with F 3 gives 2.
      u = {"cancelled", std::max(0.0, Q - F), 0};
      finish(rec);
      return u;
    case OrderOutcome::partial:
      // In changes mode a partial fill is published only when the filled quantity grew.
      if (mode == ReportMode::changes && F <= rec->reportedFilled) return {};
      rec->reportedFilled = F;
      rec->progressed = true;
      rec->changed.notify();
      return {"partial", F, averagePrice(*rec)};
    case OrderOutcome::open:
      rec->changed.notify();
      // An open order in changes mode only wakes waiters on the record.
      if (mode == ReportMode::changes) return {};
      return {"open", Q, r.avgPrice};
    case OrderOutcome::rejected:
    case OrderOutcome::unexpected:
      return {};
  }
  return {};
}

HubUpdate OrderTracker::applyRetired(const OrderRecord& rec, int64_t orderID, const VenueReport& r) {
  if (rec->finished) return {};
  auto it = rec->retired.find(orderID);
  // Only ids this record retired qualify, and only with growth. For example, retired[111] at 2 and
  // a late report of 2.5 add a delta of 0.5.
  if (it == rec->retired.end() || r.filled <= it->second) return {};
  const double delta = r.filled - it->second;
  it->second = r.filled;
  rec->priorFilled += delta;
  rec->priorNotional += delta * (r.avgPrice > 0 ? r.avgPrice : rec->orig.Price);
  const double F = std::min(rec->orig.Qty, rec->priorFilled + rec->venueFilled);
  // Once clamped to the quantity, a late fill may add nothing to publish.
  if (F <= rec->reportedFilled) return {};
  rec->reportedFilled = F;
  ++rec->reports;
  rec->changed.notify();
  return {"partial", F, averagePrice(*rec)};
}

void OrderTracker::lease(const OrderRecord& rec) { rec->leased_ = true; }

HubUpdate OrderTracker::release(const OrderRecord& rec) {
  // The lease is cleared first, so that the apply below can end the order.
  rec->leased_ = false;
  if (rec->finished || !rec->heldEnd_) return {};
  VenueReport end = std::move(*rec->heldEnd_);
  rec->heldEnd_.reset();
  return apply(rec, end);
}

void OrderTracker::endLease(const OrderRecord& rec) {
  rec->leased_ = false;
  rec->heldEnd_.reset();
}

void OrderTracker::finish(const OrderRecord& rec) {
  if (rec->finished) return;
  rec->finished = true;
  const std::string& hubID = rec->orig.OrderID;
  auto drop = [&](int64_t oid) {
    // Only oidMap entries still pointing at this record are dropped. Each id's symbol is
    // remembered, so late commissions still reach the fee total.
    if (auto o = oidMap_.find(oid); o != oidMap_.end() && o->second == rec) oidMap_.erase(o);
    remember(oid, rec->orig.Symbol);
  };
  if (rec->orderID != 0) drop(rec->orderID);
  for (const auto& [oid, filled] : rec->retired) drop(oid);
  if (auto z = zentoryMap_.find(hubID); z != zentoryMap_.end() && z->second == rec->orderID) zentoryMap_.erase(z);
  if (auto p = pending_.find(hubID); p != pending_.end() && p->second == rec) pending_.erase(p);
  if (auto c = cloidMap_.find(rec->cloid); c != cloidMap_.end() && c->second == rec) cloidMap_.erase(c);
  rec->heldEnd_.reset();
  rec->changed.notify();
  countChanged_.notify();
}

OrderRecord OrderTracker::restore(std::string baseTopic, OrderPayload orig, int64_t orderID, std::string cloid,
                                  const VenueReport& current, double priorFilled) {
  // Whatever the maps held under any of the keys ends here: one record per hub order.
  for (const auto& old : {byHub(orig.OrderID), byOrderID(orderID), byCloid(cloid)})
    if (old) finish(old);
  auto rec = std::make_shared<ActiveOrder>();
  rec->baseTopic = std::move(baseTopic);
  rec->orig = std::move(orig);
  rec->cloid = std::move(cloid);
  // A negative figure is clamped to 0. The earlier fills' prices are not known, so the order's
  // price stands in for their notional.
  rec->priorFilled = std::max(0.0, priorFilled);
  rec->priorNotional = rec->priorFilled * rec->orig.Price;
  rec->venueFilled = std::max(0.0, current.filled);
  rec->venueAvg = current.avgPrice;
  // Starts from what was already executed, capped at the quantity, so later reports publish only
  // growth.
  rec->reportedFilled = std::min(rec->orig.Qty, rec->priorFilled + rec->venueFilled);
  rec->orderID = orderID;
  const std::string& hubID = rec->orig.OrderID;
  zentoryMap_[hubID] = orderID;
  oidMap_[orderID] = rec;
  if (!rec->cloid.empty()) cloidMap_[rec->cloid] = rec;
  countChanged_.notify();
  return rec;
}

void OrderTracker::remember(int64_t orderID, const std::string& symbol) {
  if (orderID == 0) return;
  // insert_or_assign is true only for a new id, so an id remembered again keeps its place. Past
  // kEndedMemo ids, the oldest are forgotten first.
  if (ended_.insert_or_assign(orderID, symbol).second) endedOrder_.push_back(orderID);
  while (endedOrder_.size() > kEndedMemo) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

std::optional<std::string> OrderTracker::endedSymbol(int64_t orderID) const {
  auto it = ended_.find(orderID);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

// ---- invariants -----------------------------------------------------------------------------

std::string OrderTracker::checkInvariants() const {
  // Failures are joined with "; ", and an empty result means every rule holds.
  std::string bad;
  auto fail = [&](std::string what) {
    if (!bad.empty()) bad += "; ";
    bad += what;
  };
  for (const auto& [hub, oid] : zentoryMap_) {
    auto rec = byOrderID(oid);
    if (!rec) {
      fail(fmt::format("hub order {} names exchange order {} that is not tracked", hub, oid));
      continue;
    }
    if (rec->finished) fail(fmt::format("hub order {} is finished but still tracked", hub));
    if (rec->orderID != oid) fail(fmt::format("hub order {}: exchange order {} is not its current one", hub, oid));
    if (rec->orig.OrderID != hub) fail(fmt::format("hub order {} maps to the record of {}", hub, rec->orig.OrderID));
    if (!rec->cloid.empty() && byCloid(rec->cloid) != rec)
      fail(fmt::format("hub order {}: client order id {} not tracked", hub, rec->cloid));
    if (pending_.count(hub)) fail(fmt::format("hub order {} is both bound and pending", hub));
  }
  for (const auto& [hub, rec] : pending_) {
    if (rec->finished) fail(fmt::format("pending hub order {} is finished", hub));
    if (rec->orderID != 0) fail(fmt::format("pending hub order {} has exchange order {}", hub, rec->orderID));
    // A pending order must have a non-empty client order id, because it is found only through that
    // id until bind.
    if (rec->cloid.empty() || byCloid(rec->cloid) != rec)
      fail(fmt::format("pending hub order {}: client order id {} not tracked", hub, rec->cloid));
  }
  for (const auto& [oid, rec] : oidMap_) {
    if (byHub(rec->orig.OrderID) != rec) fail(fmt::format("exchange order {} belongs to no tracked hub order", oid));
    if (rec->orderID != oid && !rec->retired.count(oid))
      fail(fmt::format("exchange order {} is neither current nor retired for {}", oid, rec->orig.OrderID));
  }
  for (const auto& [cloid, rec] : cloidMap_) {
    if (byHub(rec->orig.OrderID) != rec) fail(fmt::format("client order id {} belongs to no tracked hub order", cloid));
    if (rec->cloid != cloid) fail(fmt::format("client order id {} is not current for {}", cloid, rec->orig.OrderID));
  }
  // all() skips bound entries whose exchange id is missing from oidMap; the first loop has already
  // reported those.
  for (const auto& rec : all()) {
    if (rec->reportedFilled > rec->orig.Qty)
      fail(fmt::format("hub order {}: reported filled {} above its quantity {}", rec->orig.OrderID,
                       rec->reportedFilled, rec->orig.Qty));
  }
  return bad;
}

}  // namespace aster
