/*
 * Simulates the venue's order book and accounts: instruments hold integer price and quantity units
 * (10^-pp and 10^-qp), accounts hold wallet, positions and income, and orders sit in indexes
 * (per-user open sets, client-id counts, per-side books, reserved margin). place validates a
 * request, stores the order, tracks it and fills it when marketable. Trade prints (tradeUnits) and
 * touch moves (setPrice via matchTouch) fill resting orders. Each fill runs fill, then fillOnce,
 * then applyPosition, then publishes user events through streams_. An order must be untracked
 * before its status or filled quantity changes and tracked again afterwards, or the indexes and
 * margin sums drift.
 */
#include "exchangesim/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/log.hpp"

namespace aster::sim {

namespace {

// A refusal as the venue answers it.
Error refusal(int status, int code, std::string msg) {
  Error e(std::move(msg), ErrorKind::exchange, status);
  e.code = code;
  return e;
}

std::string mandatory(std::string_view key) {
  return fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", key);
}

// A quantity or price parameter in units of 10^-decimals, or the venue's refusal of its text.
Result<int64_t> unitsParam(std::string_view text, int decimals, std::string_view param) {
  int64_t u = 0;
  // A precision error becomes -1111; every other parse error becomes -1100 naming the parameter,
  // as the venue words it.
  switch (parseUnits(text, decimals, u)) {
    case DecErr::none: return u;
    case DecErr::precision: return refusal(400, -1111, "Precision is over the maximum defined for this asset.");
    default:
      return refusal(400, -1100, "Illegal characters found in parameter '" + std::string(param) +
                                     "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  }
}

}  // namespace

Engine::Engine(SimOptions o)
    : opts(std::move(o)), rng(opts.seed), faultRng(opts.seed ^ 0x9e3779b97f4a7c15ULL), clockOffset(opts.clockSkew.count()) {
  auto list = opts.instruments;
  for (auto& ic : list) addInstrument(ic);
}

int64_t Engine::nowMs() const {
  // A configured clock replaces the wall clock, and the skew is added in either case.
  int64_t base = opts.clock ? opts.clock()
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  return base + clockOffset;
}

void Engine::vlog(std::string_view s) const {
  if (opts.verbose) log::line(s);
}

Instrument* Engine::instrument(const std::string& sym) {
  auto it = instruments_.find(sym);
  return it == instruments_.end() ? nullptr : &it->second;
}

Account& Engine::account(const std::string& user) {
  // Accounts are keyed by the lowercased user, so "Alice" and "alice" share one. The first lookup
  // creates the account with the starting balance.
  auto key = lowerASCII(user);
  auto it = accounts.find(key);
  if (it == accounts.end()) {
    it = accounts.emplace(key, Account{}).first;
    it->second.user = key;
    it->second.wallet = opts.startingBalance;
  }
  return it->second;
}

void Engine::addInstrument(const InstrumentConfig& c) {
  Instrument in;
  in.cfg = c;
  in.pp = c.pricePrecision;
  in.qp = c.quantityPrecision;
  // A tick is at least one unit. With pp 2, a tick size of 0.05 is 5 units, and a missing tick
  // size means 1 unit.
  in.tickU = std::max<int64_t>(1, c.tickSize > 0 ? toUnits(c.tickSize, in.pp) : 1);
  in.stepU = std::max<int64_t>(1, c.stepSize > 0 ? toUnits(c.stepSize, in.qp) : 1);
  // The minimum quantity and minimum price are never below one step or one tick.
  in.minQtyU = std::max<int64_t>(in.stepU, c.minQty > 0 ? toUnits(c.minQty, in.qp) : 0);
  in.maxQtyU = toUnits(c.maxQty, in.qp);
  in.minPriceU = std::max<int64_t>(in.tickU, c.minPrice > 0 ? toUnits(c.minPrice, in.pp) : 0);
  in.maxPriceU = toUnits(c.maxPrice, in.pp);
  // The start price is rounded down to a whole tick but kept at least halfSpreadTicks ticks above
  // the minimum price. For example, with tick 5, minimum 5, half spread 2 and start 12 units:
  // 12/5*5 = 10, below 5+10 = 15, so mid is 15.
  in.midU = std::max(in.minPriceU + in.tickU * opts.halfSpreadTicks,
                     toUnits(c.startPrice, in.pp) / in.tickU * in.tickU);
  in.fundingRate = c.fundingRate;
  in.nextFunding = firstFundingTime();
  refreshBook(in);
  instruments_[c.symbol] = std::move(in);
}

int64_t Engine::firstFundingTime() const {
  // The interval is at least 1 ms so the division below cannot be by zero.
  int64_t iv = std::max<int64_t>(1, opts.fundingInterval.count());
  // Rounds up to the next interval boundary strictly after now. With an interval of 1000 ms, now
  // 2500 gives 3000 and now 3000 gives 4000.
  return (nowMs() / iv + 1) * iv;
}

// ---- matching and accounting -----------------------------------------------------------------

// A trade print: the event, then resting orders at or through the price fill up to qty on
// each side, best price first, then oldest.
void Engine::tradeUnits(Instrument& in, int64_t pU, int64_t qU, bool buyerMaker) {
  int64_t id = nextAggId++;
  auto ls = lowerASCII(in.cfg.symbol);
  // The trade event is published before any resting order fills.
  publishMarket({ls + "@aggTrade"}, [&] { return tradeEvent(in, id, pU, qU, buyerMaker); });
  auto& book = books[in.cfg.symbol];
  for (bool buySide : {true, false}) {
    // Bids are keyed by negated price and asks by price, each with the order id second. begin() is
    // therefore the best price, and equal prices go by ascending id, which is age since ids come
    // from nextOrderId.
    auto& side = buySide ? book.bids : book.asks;
    // Fills take orders out of the book (and may expire others), so each step looks up the
    // next key after the last one served instead of holding an iterator.
    std::optional<std::pair<int64_t, int64_t>> last;
    int64_t left = qU;
    // Each side fills up to qU on its own, so a print of 3 can fill 3 on the bids and 3 on the
    // asks.
    while (left > 0) {
      auto it = last ? side.upper_bound(*last) : side.begin();
      if (it == side.end()) break;
      int64_t priceU = buySide ? -it->first : it->first;
      // Stops at the first order the print does not reach: a bid below the print or an ask above
      // it.
      if (buySide ? priceU < pU : priceU > pU) break;
      last = *it;
      auto& o = orders.at(it->second);
      int64_t q = std::min(left, o.qtyU - o.filledU);
      // Fills at the order's own price as maker. fill may return less than q (a reduce-only cap),
      // and then left shrinks only by what was filled.
      left -= fill(o, q, o.priceU, true);
    }
  }
}

// Resting orders the touch now crosses fill whole at their own price.
void Engine::matchTouch(Instrument& in) {
  auto& book = books[in.cfg.symbol];
  std::vector<int64_t> ids;
  for (auto& [key, oid] : book.bids) {
    // Collects bids at or above the best ask and asks at or below the best bid.
    if (-key < bestAskU(in)) break;
    ids.push_back(oid);
  }
  for (auto& [key, oid] : book.asks) {
    if (key > bestBidU(in)) break;
    ids.push_back(oid);
  }
  // Oldest first across both sides.
  std::sort(ids.begin(), ids.end());
  for (int64_t oid : ids) {
    auto& o = orders.at(oid);
    // The open check is needed because an earlier fill here can expire a reduce-only order further
    // down the list.
    if (o.open()) fill(o, o.qtyU - o.filledU, o.priceU, true);
  }
}

// Adds an open order to the indexes (no-op when finished or already in).
void Engine::track(Order& o) {
  // The indexed flag makes track idempotent, and orders that are no longer open are never indexed.
  if (o.indexed || !o.open()) return;
  o.indexed = true;
  openByUser[o.user].insert(o.id);
  // Counts open orders per user and client id; place uses this count to refuse duplicates.
  ++openCloids[{o.user, o.cloid}];
  if (o.type == "LIMIT") {
    auto& b = books[o.symbol];
    if (o.buy) b.bids.emplace(-o.priceU, o.id);
    else b.asks.emplace(o.priceU, o.id);
  }
  if (o.reduceOnly) openReduceOnly[{o.user, o.symbol}].insert(o.id);
  else orderMarginUnits[o.user][o.symbol] += static_cast<WideUnits>(o.qtyU - o.filledU) * o.priceU;
}

// Takes an order out of the indexes; call before its status or filled quantity changes.
void Engine::untrack(Order& o) {
  if (!o.indexed) return;
  o.indexed = false;
  if (auto it = openByUser.find(o.user); it != openByUser.end()) {
    it->second.erase(o.id);
    if (it->second.empty()) openByUser.erase(it);
  }
  // The count drops by one per untracked order, and the entry goes when nothing open uses that
  // client id.
  if (auto it = openCloids.find({o.user, o.cloid}); it != openCloids.end() && --it->second <= 0)
    openCloids.erase(it);
  if (o.type == "LIMIT") {
    auto& b = books[o.symbol];
    if (o.buy) b.bids.erase({-o.priceU, o.id});
    else b.asks.erase({o.priceU, o.id});
  }
  if (o.reduceOnly) {
    if (auto it = openReduceOnly.find({o.user, o.symbol}); it != openReduceOnly.end()) {
      it->second.erase(o.id);
      if (it->second.empty()) openReduceOnly.erase(it);
    }
  } else if (auto ui = orderMarginUnits.find(o.user); ui != orderMarginUnits.end()) {
    auto si = ui->second.find(o.symbol);
    if (si != ui->second.end()) {
      // Subtracts the same remaining-times-price that track added. This only cancels out if
      // filledU has not yet changed, which is why untrack must come first.
      si->second -= static_cast<WideUnits>(o.qtyU - o.filledU) * o.priceU;
      // Zero entries and empty users are erased, so totals walks only live reservations.
      if (si->second == 0) ui->second.erase(si);
    }
    if (ui->second.empty()) orderMarginUnits.erase(ui);
  }
}

double Engine::unrealized(const Instrument& in, const Position& p) const {
  // Signed quantity times the move from entry: a short of -1 entered at 100 with mark 90 gains 10.
  return in.qty(p.amtU) * (in.mark() - p.entry);
}

Engine::Totals Engine::totals(const Account& a) const {
  Totals t;
  for (auto& [sym, p] : a.pos) {
    auto it = instruments_.find(sym);
    if (it == instruments_.end() || p.amtU == 0) continue;
    t.unrealized += unrealized(it->second, p);
    t.positionMargin += std::fabs(it->second.qty(p.amtU)) * it->second.mark() / opts.leverage;
  }
  // Summed in exact units per symbol, so the total has no drift from orders coming and going.
  if (auto ui = orderMarginUnits.find(a.user); ui != orderMarginUnits.end()) {
    for (auto& [sym, units] : ui->second) {
      auto it = instruments_.find(sym);
      if (it == instruments_.end()) continue;
      // Converts exact units back to money: 19,800,000 / (10^3 × 10^2) = 198, then divides by
      // leverage.
      double scale = static_cast<double>(pow10(it->second.qp)) * static_cast<double>(pow10(it->second.pp));
      t.orderMargin += static_cast<double>(units) / scale / opts.leverage;
    }
  }
  return t;
}

double Engine::available(const Account& a) const {
  auto t = totals(a);
  // Never below zero, even when losses and margin exceed the wallet.
  return std::max(0.0, a.wallet + t.unrealized - t.positionMargin - t.orderMargin);
}

void Engine::addIncome(Account& a, const std::string& sym, const std::string& type, double amount, std::string info) {
  a.income.push_back(Income{sym, type, amount, nowMs(), nextTranId++, std::move(info)});
}

// Applies a signed fill to the position; returns the realized profit.
double Engine::applyPosition(Position& p, int64_t deltaU, double px, const Instrument& in) {
  double realized = 0;
  // Opening or adding on the same side averages the entry by quantity: long 1 at 100 plus a buy of
  // 1 at 110 gives entry 105.
  if (p.amtU == 0 || (p.amtU > 0) == (deltaU > 0)) {
    double oldQ = std::fabs(in.qty(p.amtU)), q = std::fabs(in.qty(deltaU));
    p.entry = (oldQ * p.entry + q * px) / (oldQ + q);
    p.amtU += deltaU;
    return 0;
  }
  int64_t closeU = std::min<int64_t>(std::llabs(deltaU), std::llabs(p.amtU));
  // Only the closed part realizes. Long 2 at 100 sold 3 at 110 closes 2 for 2 × 10 = 20 and leaves
  // short 1.
  realized = in.qty(closeU) * (px - p.entry) * (p.amtU > 0 ? 1 : -1);
  p.amtU += deltaU;
  if (p.amtU == 0) p.entry = 0;
  else if ((p.amtU > 0) == (deltaU > 0)) p.entry = px;  // flipped through zero
  return realized;
}

// Fills q units of an open order at priceU; returns the quantity filled (a reduce-only order
// never fills beyond the position it reduces and ends "EXPIRED" when nothing is left to
// reduce). With the fill.partial fault the fill comes as two to four trades in a row.
int64_t Engine::fill(Order& o, int64_t q, int64_t priceU, bool maker) {
  auto stepU = instruments_.at(o.symbol).stepU;
  int64_t steps = q / stepU;
  // Splitting needs the fault enabled, at least two whole steps, and a draw under the fault rate;
  // otherwise the whole quantity fills once.
  if (opts.faults.fillPartial <= 0 || steps < 2 || fault01() >= opts.faults.fillPartial)
    return fillOnce(o, q, priceU, maker);
  ++faultCounts_.partialFills;
  // Cut points at distinct whole steps, so every piece is a tradable quantity.
  int64_t pieces = faultInt(2, std::min<int64_t>(4, steps));
  std::set<int64_t> cuts;
  while (static_cast<int64_t>(cuts.size()) < pieces - 1) cuts.insert(faultInt(1, steps - 1));
  int64_t done = 0, prev = 0;
  cuts.insert(steps);
  for (int64_t cut : cuts) {
    // The last piece runs to q, not to steps × stepU, so a remainder below one step joins it. With
    // stepU 1, q 5 and cuts {2,5}, the pieces are 2 and 3.
    int64_t piece = (cut == steps ? q : cut * stepU) - prev * stepU;
    prev = cut;
    if (!o.open()) break;
    int64_t got = fillOnce(o, piece, priceU, maker);
    done += got;
    // Stops splitting once the order has closed or a piece filled short, as a reduce-only cap
    // does.
    if (got < piece) break;
  }
  return done;
}

int64_t Engine::fillOnce(Order& o, int64_t q, int64_t priceU, bool maker) {
  auto& in = instruments_.at(o.symbol);
  auto& acct = account(o.user);
  auto& pos = acct.pos[o.symbol];
  if (o.reduceOnly) {
    bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != o.buy);
    // A reduce-only fill is capped at the position size, and it expires instead when the position
    // is flat or on the same side.
    q = reduces ? std::min<int64_t>(q, std::llabs(pos.amtU)) : 0;
    if (q == 0) {
      finish(o, "EXPIRED", "EXPIRED");
      return 0;
    }
  }
  if (q <= 0) return 0;
  double px = in.px(priceU), qty = in.qty(q);
  // The fee is notional times the maker or taker rate; it leaves the wallet together with realized
  // profit.
  double fee = px * qty * (maker ? opts.makerFeeRate : opts.takerFeeRate);
  double realized = applyPosition(pos, o.buy ? q : -q, px, in);
  acct.wallet += realized - fee;
  if (realized != 0) addIncome(acct, o.symbol, "REALIZED_PNL", realized);
  addIncome(acct, o.symbol, "COMMISSION", -fee);
  // untrack and track wrap the status and filledU change so that reserved margin follows the new
  // remaining quantity; track re-indexes the order only if it is still open.
  untrack(o);
  o.filledU += q;
  o.quote += px * qty;
  o.status = o.filledU >= o.qtyU ? "FILLED" : "PARTIALLY_FILLED";
  o.updateTime = nowMs();
  ++o.fills;
  o.commission += fee;
  track(o);
  int64_t tradeId = nextTradeId++;
  // When the user stream does not take the trade event, the order counts it as an undelivered
  // fill, and its views expose that count.
  if (!publishUser(o.user, orderEvent(o, "TRADE", q, priceU, fee, realized, maker, tradeId))) {
    ++o.undeliveredFills;
    o.undeliveredCommission += fee;
  }
  publishUser(o.user, accountEvent(acct, "ORDER", {o.symbol}));
  vlog(fmt::format("exchange-sim: fill order={} {} {}@{} status={}", o.id, o.buy ? "BUY" : "SELL",
                   fmtUnits(q, in.qp), fmtUnits(priceU, in.pp), o.status));
  // The position just changed, so reduce-only orders that no longer reduce it expire.
  expireStaleReduceOnly(o.user, o.symbol);
  return q;
}

// Reduce-only orders that could only grow the position now end "EXPIRED".
void Engine::expireStaleReduceOnly(const std::string& user, const std::string& sym) {
  auto& pos = account(user).pos[sym];
  auto it = openReduceOnly.find({user, sym});
  if (it == openReduceOnly.end()) return;
  // A copy: finishing an order takes it out of the set.
  std::vector<int64_t> ids(it->second.begin(), it->second.end());
  for (int64_t oid : ids) {
    auto& o = orders.at(oid);
    if (!o.open()) continue;
    bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != o.buy);
    if (!reduces) finish(o, "EXPIRED", "EXPIRED");
  }
}

void Engine::finish(Order& o, const std::string& status, const std::string& execType) {
  // Untracks before the status change, per the tracking rule; the event carries zero fill fields.
  untrack(o);
  o.status = status;
  o.updateTime = nowMs();
  publishUser(o.user, orderEvent(o, execType, 0, 0, 0, 0, false, 0));
}

std::string avgPrice(const Order& o, const Instrument& in) {
  // The average is quote over filled quantity, or "0" before any fill.
  if (o.filledU == 0) return "0";
  return fmtShort(o.quote / in.qty(o.filledU));
}

// ---- order calls ------------------------------------------------------------------------------

Result<const Order*> Engine::place(const std::string& user, const std::vector<KV>& ps) {
  auto& a = account(user);
  // Any order call after a cancel ends the "placed right after a cancel" window.
  std::pair<int64_t, std::string> cancelledBefore;
  // The last-cancel record is consumed even when this placement is then refused.
  if (auto lc = lastCancelled.find(a.user); lc != lastCancelled.end()) {
    cancelledBefore = lc->second;
    lastCancelled.erase(lc);
  }
  auto get = [&](const char* k) { auto* v = findParam(ps, k); return v ? *v : std::string(); };
  // The first missing one of these four parameters is the one named in the refusal.
  for (const char* k : {"symbol", "side", "type", "quantity"})
    if (get(k).empty())
      return refusal(400, -1102, mandatory(k));
  auto* in = instrument(get("symbol"));
  if (!in) return refusal(400, -1121, "Invalid symbol.");
  if (a.dual) return refusal(400, -4061, "Order's position side does not match user's setting.");
  std::string side = get("side"), type = get("type"), tif = get("timeInForce");
  if (side != "BUY" && side != "SELL") return refusal(400, -1117, "Invalid side.");
  if (type != "LIMIT" && type != "MARKET") return refusal(400, -1116, "Invalid orderType.");
  bool reduceOnly = false;
  if (auto* r = findParam(ps, "reduceOnly")) {
    if (*r != "true" && *r != "false") return refusal(400, -1130, "Data sent for parameter 'reduceOnly' is not valid.");
    reduceOnly = *r == "true";
  }
  auto qty = unitsParam(get("quantity"), in->qp, "quantity");
  if (!qty) return qty.error();
  int64_t qU = *qty;
  if (qU <= 0) return refusal(400, -4003, "Quantity less than or equal to zero.");
  // The quantity must be a whole number of steps and lie within min and max; otherwise the result
  // is LOT_SIZE.
  if (qU % in->stepU != 0 || qU < in->minQtyU || qU > in->maxQtyU) return refusal(400, -1013, "Filter failure: LOT_SIZE");
  int64_t pU = 0;
  if (type == "LIMIT") {
    if (get("price").empty())
      return refusal(400, -1102, mandatory("price"));
    if (tif.empty()) return refusal(400, -1102, mandatory("timeInForce"));
    if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "GTX") return refusal(400, -1115, "Invalid timeInForce.");
    auto price = unitsParam(get("price"), in->pp, "price");
    if (!price) return price.error();
    pU = *price;
    if (pU <= 0) return refusal(400, -4001, "Price less than or equal to zero.");
    if (pU % in->tickU != 0 || pU < in->minPriceU || pU > in->maxPriceU) return refusal(400, -1013, "Filter failure: PRICE_FILTER");
  } else {
    // MARKET orders are refused when they carry a price or a time in force.
    if (findParam(ps, "price")) return refusal(400, -1106, "Parameter 'price' sent when not required.");
    if (!tif.empty()) return refusal(400, -1106, "Parameter 'timeInForce' sent when not required.");
  }
  std::string cloid = get("newClientOrderId");
  // Only open orders count, so the client id of a finished order can be reused.
  if (!cloid.empty() && openCloids.count({a.user, cloid}))
    return refusal(400, -4116, "ClientOrderId is duplicated.");
  auto& pos = a.pos[in->cfg.symbol];
  if (reduceOnly) {
    bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != (side == "BUY"));
    // A reduce-only order must shrink the position and may not be larger than it.
    if (!reduces || qU > std::llabs(pos.amtU)) return refusal(400, -2022, "ReduceOnly Order is rejected.");
  } else {
    // The margin check prices a market order at the touch and a limit order at its price;
    // reduce-only orders skip it.
    double px = type == "MARKET" ? in->px(side == "BUY" ? bestAskU(*in) : bestBidU(*in)) : in->px(pU);
    if (in->qty(qU) * px / opts.leverage > available(a)) return refusal(400, -2019, "Margin is insufficient.");
  }

  Order o;
  o.id = nextOrderId++;
  o.cloid = cloid.empty() ? fmt::format("sim{}", o.id) : cloid;
  o.symbol = in->cfg.symbol;
  o.user = a.user;
  o.buy = side == "BUY";
  o.type = type;
  o.tif = type == "LIMIT" ? tif : "";
  o.priceU = pU;
  o.qtyU = qU;
  o.reduceOnly = reduceOnly;
  o.time = o.updateTime = nowMs();
  // The order is linked to the last cancel only when that cancel was on the same symbol.
  if (cancelledBefore.first != 0 && cancelledBefore.second == o.symbol) o.afterCancelOf = cancelledBefore.first;
  auto& ord = orders[o.id] = o;
  // The newest order with a given client id replaces older ones for lookups by client id.
  newestByCloid[{ord.user, ord.symbol, ord.cloid}] = ord.id;
  int64_t touch = ord.buy ? bestAskU(*in) : bestBidU(*in);
  // A buy is marketable at or above the best ask and a sell at or below the best bid.
  bool marketable = type == "MARKET" || (ord.buy ? pU >= touch : pU <= touch);
  if (tif == "GTX" && marketable) {
    // Post-only would take liquidity: the venue expires it without a fill.
    ord.status = "EXPIRED";
    publishUser(a.user, orderEvent(ord, "NEW", 0, 0, 0, 0, false, 0));
    publishUser(a.user, orderEvent(ord, "EXPIRED", 0, 0, 0, 0, false, 0));
    return &ord;
  }
  track(ord);
  publishUser(a.user, orderEvent(ord, "NEW", 0, 0, 0, 0, false, 0));
  if (marketable) {
    // A marketable order fills its whole quantity as taker at the touch price, even a limit order
    // priced through the touch.
    fill(ord, ord.qtyU, touch, false);
  } else if (tif == "IOC" || tif == "FOK") {
    // A non-marketable IOC or FOK order expires at once; GTC and GTX orders rest.
    finish(ord, "EXPIRED", "EXPIRED");
  }
  vlog(fmt::format("exchange-sim: order {} {} {} {} {}@{} -> {}", ord.id, ord.symbol, side, type,
                   fmtUnits(qU, in->qp), fmtUnits(pU, in->pp), ord.status));
  return &ord;
}

Result<Order*> Engine::findOrder(const Account& a, const std::vector<KV>& ps, int unknownCode,
                                 std::string_view unknownMsg) {
  auto* sym = findParam(ps, "symbol");
  if (!sym || sym->empty())
    return refusal(400, -1102, mandatory("symbol"));
  if (!instrument(*sym))
    return refusal(400, -1121, "Invalid symbol.");
  auto* id = findParam(ps, "orderId");
  auto* cl = findParam(ps, "origClientOrderId");
  if ((!id || id->empty()) && (!cl || cl->empty()))
    return refusal(400, -1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  Order* found = nullptr;
  // orderId wins when both are sent; the client id is used only when orderId is empty or missing.
  if (id && !id->empty()) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(id->data(), id->data() + id->size(), v);
    // The whole text must parse as a number, so "12x" is refused.
    if (ec != std::errc() || ptr != id->data() + id->size())
      return refusal(400, -1100, "Illegal characters found in parameter 'orderId'.");
    auto it = orders.find(v);
    if (it != orders.end()) found = &it->second;
  } else {
    // The newest order with that client id.
    if (auto it = newestByCloid.find({a.user, *sym, *cl}); it != newestByCloid.end())
      found = &orders.at(it->second);
  }
  // Orders of another user or symbol get the same refusal as ids that do not exist.
  if (!found || found->user != a.user || found->symbol != *sym)
    return refusal(400, unknownCode, std::string(unknownMsg));
  return found;
}

Result<const Order*> Engine::cancel(const std::string& user, const std::vector<KV>& ps) {
  auto& a = account(user);
  auto found = findOrder(a, ps, -2011, "Unknown order sent.");
  if (!found) return found.error();
  Order* o = found.value();
  // Cancelling a finished order gets the same refusal as an unknown one.
  if (!o->open()) return refusal(400, -2011, "Unknown order sent.");
  finish(*o, "CANCELED", "CANCELED");
  // The next place call by this user reads and clears this record.
  lastCancelled[a.user] = {o->id, o->symbol};
  return o;
}

Result<const Order*> Engine::query(const std::string& user, const std::vector<KV>& ps) {
  auto found = findOrder(account(user), ps, -2013, "Order does not exist.");
  if (!found) return found.error();
  return found.value();
}

std::vector<const Order*> Engine::openOrders(const std::string& user, const std::string& symbol) const {
  std::vector<const Order*> out;
  if (auto it = openByUser.find(lowerASCII(user)); it != openByUser.end())
    for (int64_t oid : it->second) {
      auto& o = orders.at(oid);
      // An empty symbol returns all of the user's open orders.
      if (symbol.empty() || o.symbol == symbol) out.push_back(&o);
    }
  return out;
}

size_t Engine::openOrderCount(const std::string& user) const {
  auto it = openByUser.find(lowerASCII(user));
  return it == openByUser.end() ? 0 : it->second.size();
}

double Engine::liquidationPrice(const Account& a, const Instrument& in, const Position& p) const {
  if (p.amtU == 0) return 0;
  // Cross margin, one position: the price at which the margin balance is gone.
  double q = in.qty(p.amtU);
  auto t = totals(a);
  double other = t.unrealized - unrealized(in, p);
  // The price where wallet plus other unrealized profit is used up: long 2 at 100 with wallet 50
  // gives 100 - 50/2 = 75. A short has negative q, so its price lies above entry. The result is
  // never below 0.
  double liq = p.entry - (a.wallet + other) / q;
  return liq > 0 ? liq : 0;
}

void Engine::setPrice(Instrument& in, double mid) {
  // Rounds down to a tick with the same floor as at start, then fills any resting orders the new
  // touch crosses.
  int64_t u = toUnits(mid, in.pp) / in.tickU * in.tickU;
  in.midU = std::max(u, in.minPriceU + in.tickU * opts.halfSpreadTicks);
  matchTouch(in);
}

const Instrument* Engine::instrument(const std::string& sym) const {
  auto it = instruments_.find(sym);
  return it == instruments_.end() ? nullptr : &it->second;
}

// ---- views ------------------------------------------------------------------------------------

AccountView Engine::accountView(const std::string& user) {
  auto& a = account(user);
  AccountView v;
  v.walletBalance = a.wallet;
  v.unrealizedProfit = totals(a).unrealized;
  v.availableBalance = available(a);
  for (auto& [sym, p] : a.pos) {
    if (p.amtU == 0) continue;
    auto& in = instruments_.at(sym);
    v.positions[sym] = PositionView{in.qty(p.amtU), p.entry};
  }
  v.openOrders = openOrderCount(a.user);
  return v;
}

OrderView Engine::view(const Order& o) const {
  auto& in = instruments_.at(o.symbol);
  OrderView v;
  v.id = o.id;
  v.cloid = o.cloid;
  v.symbol = o.symbol;
  v.user = o.user;
  v.buy = o.buy;
  v.type = o.type;
  v.status = o.status;
  v.reduceOnly = o.reduceOnly;
  v.price = in.px(o.priceU);
  v.origQty = in.qty(o.qtyU);
  v.executedQty = in.qty(o.filledU);
  v.avgPrice = o.filledU > 0 ? o.quote / in.qty(o.filledU) : 0;
  v.fills = o.fills;
  v.commission = o.commission;
  v.undeliveredFills = o.undeliveredFills;
  v.undeliveredCommission = o.undeliveredCommission;
  v.afterCancelOf = o.afterCancelOf;
  v.time = o.time;
  v.updateTime = o.updateTime;
  return v;
}

std::vector<OrderView> Engine::orderViews(const std::string& user) const {
  std::vector<OrderView> out;
  auto who = lowerASCII(user);
  for (auto& [id, o] : orders)
    if (who.empty() || o.user == who) out.push_back(view(o));
  return out;
}

std::optional<OrderView> Engine::orderView(int64_t id) const {
  auto it = orders.find(id);
  if (it == orders.end()) return std::nullopt;
  return view(it->second);
}

std::optional<OrderView> Engine::orderByClientID(const std::string& user, const std::string& symbol,
                                                 const std::string& cloid) const {
  auto it = newestByCloid.find({lowerASCII(user), symbol, cloid});
  if (it == newestByCloid.end()) return std::nullopt;
  return orderView(it->second);
}

// ---- streams ----------------------------------------------------------------------------------

void Engine::publishMarket(std::initializer_list<std::string> names, const std::function<std::string()>& build) {
  // Without streams the event is dropped; the text is built only if the streams object calls
  // build.
  if (streams_) streams_->market(names, build);
}

bool Engine::publishUser(const std::string& user, const std::string& text) {
  // False when there are no streams or the user stream did not take the text.
  return streams_ && streams_->user(user, text);
}

}  // namespace aster::sim
