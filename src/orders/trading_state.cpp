/*
 * Keeps each account's latest TradingChange in a map keyed by account ID, mirrors it onto one
 * gauge per state, and turns each change into a durable trading envelope for callers to publish.
 * add and set both record the change, refresh the gauges through show, log it and return
 * envelopeOf. set also creates an account it has not seen before. OrderManager::admitByState reads
 * the state through of and, when the account is reducing, asks onlyReduces whether the order may
 * pass before stateRefusal builds the refusal text.
 */
#include "orders/trading_state.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "orders/orders.hpp"

namespace aster {

namespace {
// This order drives both parseTradingState's search and the creation of each account's gauges.
constexpr TradingState kStates[] = {TradingState::active, TradingState::reducing, TradingState::halted};
}  // namespace

std::string_view tradingStateName(TradingState s) {
  switch (s) {
    case TradingState::active: return "active";
    case TradingState::reducing: return "reducing";
    case TradingState::halted: return "halted";
  }
  // Reached only for a value outside the three enumerators, which reads as active.
  return "active";
}

// The match is exact and case-sensitive: "Halted" gives nullopt.
std::optional<TradingState> parseTradingState(std::string_view name) {
  for (TradingState s : kStates)
    if (tradingStateName(s) == name) return s;
  return std::nullopt;
}

std::string tradingTopic(std::string_view venue, std::string_view accountID) {
  std::string t = "trading.";
  t.append(venue);
  // Example: venue "x" with account "a" gives "trading.x.a"; an empty account gives "trading.x".
  if (!accountID.empty()) t.append(".").append(accountID);
  return t;
}

std::string encodeTradingChange(const TradingChange& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("account_id", c.accountID);
  w.field("state", tradingStateName(c.state));
  w.field("previous", tradingStateName(c.previous));
  w.field("by", c.by);
  w.fieldIfNotEmpty("reason", c.reason);
  w.fieldIfNotEmpty("request_id", c.requestID);
  w.endObject();
  w.out();
  return out;
}

// Examples: position 5 with sell 3 is true; sell 7 is false unless reduceOnly is set; buy 3 is
// false because it adds to the position; position -2 with buy 2 is true.
bool onlyReduces(const PositionsMap* positions, std::string_view symbol, std::string_view side, double qty,
                 bool reduceOnly) {
  if (!positions) return false;
  auto it = positions->find(std::string(symbol));
  if (it == positions->end()) return false;  // not known yet: it might open one
  const double pos = it->second;
  // A flat position, or a NaN, infinite, zero or negative qty, never counts as reducing.
  if (pos == 0 || !std::isfinite(qty) || qty <= 0) return false;
  const bool opposite = (side == "sell" && pos > 0) || (side == "buy" && pos < 0);
  if (!opposite) return false;
  // Larger than the position it would turn it around, unless the exchange caps it.
  return reduceOnly || qty <= std::fabs(pos);
}

std::string stateRefusal(TradingState s, std::string_view accountID, bool reduces) {
  // The single account without an ID is "the account".
  const std::string who = accountID.empty() ? std::string("the account") : fmt::format("account {}", accountID);
  switch (s) {
    case TradingState::active:
      return {};
    case TradingState::reducing:
      // reduces matters only here. active always passes, and halted always refuses.
      if (reduces) return {};
      return who + " is reducing: only orders that reduce the position are accepted";
    case TradingState::halted:
      return who + " is halted: new orders and replacements are refused";
  }
  return {};
}

TradingStates::TradingStates(std::string source, std::string venue)
    : source_(std::move(source)), venue_(std::move(venue)) {}

Envelope TradingStates::envelopeOf(const TradingChange& c) const {
  Envelope env = newEnvelope(source_, "trading", tradingTopic(venue_, c.accountID), encodeTradingChange(c));
  env.Durable = true;
  return env;
}

void TradingStates::show(Account& a) {
  // Exactly the gauge of the current state reads 1, and the other two read 0.
  for (auto& [s, g] : a.gauges) g.set(s == a.last.state ? 1 : 0);
}

Envelope TradingStates::add(const std::string& accountID, TradingState initial) {
  Account& a = accounts_[accountID];
  // Adding an existing account again overwrites its last change. previous equals initial, and by
  // is "config".
  a.last = TradingChange{accountID, initial, initial, "config", {}, {}};
  for (TradingState s : kStates) a.gauges[s] = metrics::TradingState(accountID, tradingStateName(s));
  show(a);
  log::info("aster: account={} trading state {} (by config)", quote(accountID), tradingStateName(initial));
  return envelopeOf(a.last);
}

TradingState TradingStates::of(std::string_view accountID) const {
  auto it = accounts_.find(accountID);
  // An account that was never added reads active, so admitByState lets its orders through.
  return it == accounts_.end() ? TradingState::active : it->second.last.state;
}

std::vector<std::string> TradingStates::accounts() const {
  std::vector<std::string> out;
  for (const auto& [id, a] : accounts_) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, std::string>> TradingStates::snapshot() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, a] : accounts_) out.emplace_back(id, std::string(tradingStateName(a.last.state)));
  return out;
}

Envelope TradingStates::set(const std::string& accountID, TradingState to, std::string by, std::string reason,
                            std::string requestID) {
  // An unknown account is created here, with gauges made on first use. Its from is the default
  // active of TradingChange.
  Account& a = accounts_[accountID];
  if (a.gauges.empty())
    for (TradingState s : kStates) a.gauges[s] = metrics::TradingState(accountID, tradingStateName(s));
  const TradingState from = a.last.state;
  a.last = TradingChange{accountID, to, from, std::move(by), std::move(reason), std::move(requestID)};
  show(a);
  const std::string why = a.last.reason.empty() ? a.last.by : a.last.by + ": " + a.last.reason;
  // An unchanged state is still logged, as info rather than warn, and still returns an envelope.
  if (from == to) {
    log::info("aster: account={} trading state {} unchanged (by {})", quote(accountID), tradingStateName(to), why);
  } else {
    log::warn("aster: account={} trading state {} -> {} (by {})", quote(accountID), tradingStateName(from),
              tradingStateName(to), why);
  }
  return envelopeOf(a.last);
}

std::string OrderManager::admitByState(const OrderPayload& p, double qty, std::string_view action) const {
  // With no trading states configured, every order is admitted.
  if (!opts_.trading) return {};
  const TradingState s = opts_.trading->of(accountID_);
  if (s == TradingState::active) return {};
  // Positions are consulted only while reducing, since halted refuses whatever reduces holds.
  const bool reduces = s == TradingState::reducing && onlyReduces(positions_.get(), p.Symbol, p.Side, qty, p.ReduceOnly);
  std::string refusal = stateRefusal(s, accountID_, reduces);
  if (refusal.empty()) return {};
  log::warn("aster: {} order {} refused: {}", action, p.OrderID, refusal);
  // Rejections are counted under the state's name.
  metrics::orderRejected(accountID_, tradingStateName(s));
  return refusal;
}

}  // namespace aster
