#include "orders/cancel_all.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/task.hpp"
#include "json/writer.hpp"
#include "orders/orders.hpp"
#include "orders/trading_state.hpp"

namespace aster {

// ---- the bookkeeping ------------------------------------------------------------------------

CancelAllMachine::CancelAllMachine(std::vector<std::string> asterSymbols, size_t maxInflight, int64_t retryBaseMs,
                                   int64_t retryMaxMs, Backoff::Rand jitter)
    : maxInflight_(maxInflight == 0 ? 1 : maxInflight),
      retryBaseMs_(retryBaseMs),
      retryMaxMs_(retryMaxMs),
      jitter_(std::move(jitter)) {
  for (auto& s : asterSymbols) {
    if (listOf(s)) continue;
    SymbolList l;
    l.asterSymbol = std::move(s);
    lists_.push_back(std::move(l));
  }
}

CancelAllMachine::Entry* CancelAllMachine::find(const CancelTarget& t) {
  for (auto& e : entries_) {
    if (e.t.asterSymbol != t.asterSymbol) continue;
    const bool sameID = t.orderID != 0 && e.t.orderID == t.orderID;
    const bool sameCloid = !t.cloid.empty() && e.t.cloid == t.cloid;
    if (!sameID && !sameCloid) continue;
    if (e.t.orderID == 0) e.t.orderID = t.orderID;  // a pending placement found on the exchange
    if (e.t.cloid.empty()) e.t.cloid = t.cloid;
    return &e;
  }
  return nullptr;
}

CancelAllMachine::SymbolList* CancelAllMachine::listOf(const std::string& asterSymbol) {
  for (auto& l : lists_)
    if (l.asterSymbol == asterSymbol) return &l;
  return nullptr;
}

bool CancelAllMachine::unsettledOn(const std::string& asterSymbol) const {
  for (const auto& e : entries_)
    if (e.t.asterSymbol == asterSymbol && e.state != TargetState::cancelled && e.state != TargetState::gone) return true;
  return false;
}

void CancelAllMachine::track(CancelTarget t) {
  if (find(t)) return;
  entries_.push_back(Entry{std::move(t)});
}

std::vector<std::string> CancelAllMachine::listsDue(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto& l : lists_) {
    if (l.asking || l.clean || now < l.notBefore) continue;
    // The first list is asked at once; later ones once what the last one showed is settled.
    if (l.asked && unsettledOn(l.asterSymbol)) continue;
    l.asking = true;
    l.asked = true;
    out.push_back(l.asterSymbol);
  }
  return out;
}

void CancelAllMachine::listed(const std::string& asterSymbol, const std::vector<OrderResponse>& open,
                              Clock::time_point now) {
  SymbolList* l = listOf(asterSymbol);
  if (!l) return;
  l->asking = false;
  l->clean = open.empty();
  for (const auto& o : open) {
    CancelTarget t{asterSymbol, o.OrderID, o.ClientOrderID};
    Entry* e = find(t);
    if (!e) {
      entries_.push_back(Entry{std::move(t)});
      continue;
    }
    // Listed after its cancel was answered: the exchange still has it (or the list is older
    // than the answer); cancelled again, the exchange's answer settles it.
    if (e->state == TargetState::cancelled || e->state == TargetState::gone) e->state = TargetState::pending;
  }
  if (!l->clean) {
    // Asked again once settled, not faster than the back-off: a list that lags the cancels
    // must not be asked in a tight loop.
    if (!l->backoff) l->backoff.emplace(newBackoff());
    l->notBefore = now + std::chrono::milliseconds(l->backoff->jitteredMs());
    l->backoff->advance();
  }
}

void CancelAllMachine::listFailed(const std::string& asterSymbol, Clock::time_point now) {
  SymbolList* l = listOf(asterSymbol);
  if (!l) return;
  l->asking = false;
  if (!l->backoff) l->backoff.emplace(newBackoff());
  l->notBefore = now + std::chrono::milliseconds(l->backoff->jitteredMs());
  l->backoff->advance();
}

std::optional<CancelTarget> CancelAllMachine::nextCancel(Clock::time_point now) {
  if (inFlight_ >= maxInflight_) return std::nullopt;
  for (auto& e : entries_) {
    if (e.state == TargetState::pending || (e.state == TargetState::retrying && now >= e.notBefore)) {
      e.state = TargetState::inFlight;
      ++inFlight_;
      return e.t;
    }
  }
  return std::nullopt;
}

void CancelAllMachine::answered(const CancelTarget& t, Result r, Clock::time_point now) {
  Entry* e = find(t);
  if (!e || e->state != TargetState::inFlight) return;
  --inFlight_;
  switch (r) {
    case Result::cancelled:
      e->state = TargetState::cancelled;
      e->tookCancel = true;
      break;
    case Result::gone:
      e->state = e->tookCancel ? TargetState::cancelled : TargetState::gone;
      break;
    case Result::failed:
      e->state = TargetState::retrying;
      if (!e->backoff) e->backoff.emplace(newBackoff());
      e->notBefore = now + std::chrono::milliseconds(e->backoff->jitteredMs());
      e->backoff->advance();
      return;
  }
  // Settled: the symbol's list is asked again to see nothing is left.
  if (SymbolList* l = listOf(e->t.asterSymbol)) l->clean = false;
}

bool CancelAllMachine::finished() const {
  if (inFlight_ > 0) return false;
  for (const auto& l : lists_)
    if (!l.clean || l.asking) return false;
  for (const auto& e : entries_)
    if (e.state != TargetState::cancelled && e.state != TargetState::gone) return false;
  return true;
}

std::optional<Clock::time_point> CancelAllMachine::nextWake() const {
  std::optional<Clock::time_point> out;
  auto take = [&](Clock::time_point t) {
    if (!out || t < *out) out = t;
  };
  for (const auto& e : entries_)
    if (e.state == TargetState::retrying) take(e.notBefore);
  // A list waits for its back-off only once what it showed is settled; until then an answer
  // wakes the run.
  for (const auto& l : lists_)
    if (!l.asking && !l.clean && !(l.asked && unsettledOn(l.asterSymbol))) take(l.notBefore);
  return out;
}

size_t CancelAllMachine::count(TargetState s) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [s](const Entry& e) { return e.state == s; }));
}

std::vector<CancelTarget> CancelAllMachine::unsettled() const {
  std::vector<CancelTarget> out;
  for (const auto& e : entries_)
    if (e.state != TargetState::cancelled && e.state != TargetState::gone) out.push_back(e.t);
  return out;
}

std::vector<CancelTarget> CancelAllMachine::inState(TargetState s) const {
  std::vector<CancelTarget> out;
  for (const auto& e : entries_)
    if (e.state == s) out.push_back(e.t);
  return out;
}

// ---- the report -----------------------------------------------------------------------------

std::string encodeCancelAllReport(const CancelAllReport& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("account_id", r.accountID);
  w.field("request_id", r.requestID);
  w.field("by", r.by);
  w.key("halt").boolean(r.halt);
  w.key("cancelled").integer(r.cancelled);
  w.key("already_gone").integer(r.alreadyGone);
  w.key("failed").integer(r.failed);
  w.key("still_open").beginArray();
  for (const auto& o : r.stillOpen) {
    w.beginObject();
    w.field("symbol", o.symbol);
    w.key("venue_oid").integer(o.venueOid);
    w.field("cloid", o.cloid);
    w.fieldIfNotEmpty("order_id", o.orderID);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.out();
  return out;
}

std::string cancelAllTopic(std::string_view venue, std::string_view accountID) {
  return tradingTopic(venue, accountID) + ".cancel_all";
}

// ---- the run --------------------------------------------------------------------------------

namespace {

struct RunState {
  explicit RunState(CancelAllMachine m) : machine(std::move(m)) {}
  CancelAllMachine machine;
  size_t running = 0;  // exchange calls out
  Waker changed;
};

// The hub order whose current exchange order the target is; null when none (an order no hub
// order claims, one a replace retired, or one already ended).
OrderRecord claimOf(const OrderManager& om, const CancelTarget& t) {
  const OrderTracker& tr = om.tracker();
  OrderRecord rec = t.orderID != 0 ? tr.byOrderID(t.orderID) : nullptr;
  if (!rec && !t.cloid.empty()) rec = tr.byCloid(t.cloid);
  if (!rec || rec->finished) return nullptr;
  if (t.orderID != 0 && rec->orderID != 0 && rec->orderID != t.orderID) return nullptr;
  if (rec->orderID == 0 && rec->cloid != t.cloid) return nullptr;
  return rec;
}

OrderRef refOf(const CancelTarget& t) {
  return t.orderID != 0 ? OrderRef{t.asterSymbol, t.orderID, {}} : OrderRef{t.asterSymbol, 0, t.cloid};
}

// Tells the hub how the target's hub order ended, as a cancel would: "cancelled" with what it
// executed, or "filled" when it filled first. A command working on the order gets the end
// instead (the tracker holds it for that command).
asio::awaitable<void> reportEnd(const Context& ctx, OrderManager& om, const CancelTarget& t, VenueReport end,
                                const CancelAllOptions& opts) {
  OrderRecord rec = claimOf(om, t);
  if (!rec) co_return;
  const OrderOutcome o = outcomeOf(end.status);
  if (o != OrderOutcome::filled && o != OrderOutcome::cancelled) co_return;
  if (o != OrderOutcome::filled) end.status = "CANCELED";
  HubUpdate u = om.tracker().apply(rec, end);
  if (!u) co_return;
  json::RawMap meta;
  meta.emplace("action", metaString("cancel_all"));
  if (t.orderID != 0) meta.emplace("venue_oid", metaInt(t.orderID));
  meta.emplace("requested_by", metaString(opts.by));
  co_await om.publish(ctx, om.buildUpdate(rec->baseTopic, rec->orig, u.status, u.qty, u.avgPx, &meta));
}

asio::awaitable<void> cancelOne(Context callCtx, Context pubCtx, std::shared_ptr<OrderManager> om,
                                std::shared_ptr<RunState> st, CancelTarget t, CancelAllOptions opts) {
  auto res = co_await om->exchange().cancelOrder(callCtx, refOf(t));
  CancelAllMachine::Result r = CancelAllMachine::Result::failed;
  std::optional<VenueReport> end;
  if (res.ok()) {
    r = CancelAllMachine::Result::cancelled;
    end = reportOf(res.value());
  } else if (isUnknownOrder(res.error())) {
    r = CancelAllMachine::Result::gone;
  } else {
    log::warn("aster: account={} cancel-all: cancel {} order_id={} cloid={}: {} — tried again", quote(om->accountID()),
              t.asterSymbol, t.orderID, t.cloid, res.error().text);
  }
  st->machine.answered(t, r, Clock::now());
  st->changed.notify();
  if (r == CancelAllMachine::Result::gone && claimOf(*om, t)) {
    // The hub order ended without our cancel, or an earlier cancel's answer was lost: the
    // exchange's record of it says how.
    auto q = co_await om->exchange().queryOrder(callCtx, refOf(t));
    if (q.ok()) end = reportOf(q.value());
  }
  // The run waits for the exchange's answers only: with the hub link down the update waits in
  // the outbound queue for the link to return, and must not hold up the rest.
  --st->running;
  st->changed.notify();
  if (end) co_await reportEnd(pubCtx, *om, t, *end, opts);
}

asio::awaitable<void> listOne(Context callCtx, std::shared_ptr<OrderManager> om, std::shared_ptr<RunState> st,
                              std::string asterSymbol) {
  auto res = co_await om->exchange().fetchOpenOrders(callCtx, asterSymbol);
  if (res.ok()) {
    st->machine.listed(asterSymbol, res.value(), Clock::now());
  } else {
    log::warn("aster: account={} cancel-all: open orders of {}: {} — asked again", quote(om->accountID()), asterSymbol,
              res.error().text);
    st->machine.listFailed(asterSymbol, Clock::now());
  }
  --st->running;
  st->changed.notify();
}

}  // namespace

asio::awaitable<CancelAllReport> runCancelAll(Context ctx, std::shared_ptr<OrderManager> om, CancelAllOptions opts) {
  const Config& cfg = om->config();
  std::vector<std::string> symbols;
  std::map<std::string, std::string> hubSymbol, asterSymbol;
  for (const auto& s : cfg.Symbols) {
    symbols.push_back(s.AsterSymbol);
    hubSymbol.emplace(s.AsterSymbol, s.Symbol);
    asterSymbol.emplace(s.Symbol, s.AsterSymbol);
  }
  auto st = std::make_shared<RunState>(
      CancelAllMachine(symbols, opts.maxInflight, opts.retryBaseMs, opts.retryMaxMs, opts.jitter));
  // In the order of their exchange ids: the report lists them so.
  auto tracked = om->tracker().all();
  std::sort(tracked.begin(), tracked.end(), [](const OrderRecord& a, const OrderRecord& b) {
    return std::tie(a->orderID, a->cloid) < std::tie(b->orderID, b->cloid);
  });
  for (const auto& rec : tracked) {
    auto a = asterSymbol.find(rec->orig.Symbol);
    if (a == asterSymbol.end() || (rec->orderID == 0 && rec->cloid.empty())) continue;
    st->machine.track(CancelTarget{a->second, rec->orderID, rec->cloid});
  }

  const auto deadline = Clock::now() + opts.deadline;
  Context callCtx = ctx.withDeadline(deadline);
  while (!callCtx.done() && Clock::now() < deadline && !st->machine.finished()) {
    const auto now = Clock::now();
    bool started = false;
    for (auto& sym : st->machine.listsDue(now)) {
      ++st->running;
      started = true;
      asio::co_spawn(ctx.executor(), listOne(callCtx, om, st, std::move(sym)), onTaskEnd);
    }
    while (auto t = st->machine.nextCancel(now)) {
      ++st->running;
      started = true;
      asio::co_spawn(ctx.executor(), cancelOne(callCtx, ctx, om, st, std::move(*t), opts), onTaskEnd);
    }
    // A call may have been answered already, before anything waits for its notice.
    if (started) continue;
    const auto wake = st->machine.nextWake();
    co_await st->changed.wait(callCtx, wake ? std::min(*wake, deadline) : deadline);
  }
  // The calls still out end with callCtx; their answers count.
  callCtx.cancel();
  auto waitCtx = Context::background(ctx.executor());
  while (st->running > 0) co_await st->changed.wait(waitCtx);

  CancelAllReport r;
  r.accountID = om->accountID();
  r.requestID = opts.requestID;
  r.by = opts.by;
  r.halt = opts.halt;
  r.cancelled = st->machine.count(CancelAllMachine::TargetState::cancelled);
  r.alreadyGone = st->machine.count(CancelAllMachine::TargetState::gone);
  auto hubOf = [&](const std::string& aster) { return hubSymbol.count(aster) ? hubSymbol[aster] : aster; };
  for (const auto& t : st->machine.inState(CancelAllMachine::TargetState::cancelled)) {
    // The hub order has ended by now: its id is known from its exchange order only while tracked.
    r.cancelledOrders.push_back(fmt::format("{}:{}", hubOf(t.asterSymbol), t.orderID != 0 ? std::to_string(t.orderID) : t.cloid));
  }
  const double seconds = std::chrono::duration<double>(opts.deadline).count();
  std::string open;
  std::vector<std::pair<OrderRecord, int64_t>> claimed;  // hub orders still open, with their exchange order
  for (const auto& t : st->machine.unsettled()) {
    StillOpenOrder o{hubOf(t.asterSymbol), t.orderID, t.cloid, {}};
    if (OrderRecord rec = claimOf(*om, t)) {
      o.orderID = rec->orig.OrderID;
      claimed.emplace_back(rec, t.orderID);
    }
    open += fmt::format(" {}:{}{}", o.symbol, t.orderID, o.orderID.empty() ? "" : "(" + o.orderID + ")");
    r.stillOpen.push_back(std::move(o));
  }
  r.failed = r.stillOpen.size();
  metrics::cancelAllResult(r.accountID, "cancelled", static_cast<double>(r.cancelled));
  metrics::cancelAllResult(r.accountID, "already_gone", static_cast<double>(r.alreadyGone));
  metrics::cancelAllResult(r.accountID, "failed", static_cast<double>(r.failed));
  if (r.failed == 0) {
    log::info("aster: account={} cancel-all (by {}{}): cancelled={} already_gone={} failed=0", quote(r.accountID), r.by,
              r.requestID.empty() ? "" : ", request " + r.requestID, r.cancelled, r.alreadyGone);
  } else {
    log::error("aster: account={} cancel-all (by {}{}): cancelled={} already_gone={} failed={} still open:{}",
               quote(r.accountID), r.by, r.requestID.empty() ? "" : ", request " + r.requestID, r.cancelled,
               r.alreadyGone, r.failed, open);
  }
  for (const auto& [rec, oid] : claimed) {
    json::RawMap meta = excMeta(
        "cancel_all", fmt::format("still open on the exchange after cancel-all's {}s deadline", formatG(seconds)));
    if (oid != 0) meta.emplace("venue_oid", metaInt(oid));
    co_await om->publish(ctx, om->buildException(rec->baseTopic, rec->orig, meta));
  }
  co_return r;
}

}  // namespace aster
