#include "orders/trading_state.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "orders/orders.hpp"

namespace aster {

namespace {
constexpr tradingState kStates[] = {tradingState::active, tradingState::reducing, tradingState::halted};
}  // namespace

std::string_view tradingStateName(tradingState s) {
  switch (s) {
    case tradingState::active: return "active";
    case tradingState::reducing: return "reducing";
    case tradingState::halted: return "halted";
  }
  return "active";
}

std::optional<tradingState> parseTradingState(std::string_view name) {
  for (tradingState s : kStates)
    if (tradingStateName(s) == name) return s;
  return std::nullopt;
}

std::string tradingTopic(std::string_view venue, std::string_view accountID) {
  std::string t = "trading.";
  t.append(venue);
  if (!accountID.empty()) t.append(".").append(accountID);
  return t;
}

std::string encodeTradingChange(const tradingChange& c) {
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

bool onlyReduces(const PositionsMap* positions, std::string_view symbol, std::string_view side, double qty,
                 bool reduceOnly) {
  if (!positions) return false;
  auto it = positions->find(std::string(symbol));
  if (it == positions->end()) return false;  // not known yet: it might open one
  const double pos = it->second;
  if (pos == 0 || !std::isfinite(qty) || qty <= 0) return false;
  const bool opposite = (side == "sell" && pos > 0) || (side == "buy" && pos < 0);
  if (!opposite) return false;
  // Larger than the position it would turn it around, unless the exchange caps it.
  return reduceOnly || qty <= std::fabs(pos);
}

std::string stateRefusal(tradingState s, std::string_view accountID, bool reduces) {
  // The single account without an ID is "the account".
  const std::string who = accountID.empty() ? std::string("the account") : fmt::format("account {}", accountID);
  switch (s) {
    case tradingState::active:
      return {};
    case tradingState::reducing:
      if (reduces) return {};
      return who + " is reducing: only orders that reduce the position are accepted";
    case tradingState::halted:
      return who + " is halted: new orders and replacements are refused";
  }
  return {};
}

tradingStates::tradingStates(std::string source, std::string venue)
    : source_(std::move(source)), venue_(std::move(venue)) {}

Envelope tradingStates::envelopeOf(const tradingChange& c) const {
  Envelope env = newEnvelope(source_, "trading", tradingTopic(venue_, c.accountID), encodeTradingChange(c));
  env.Durable = true;
  return env;
}

void tradingStates::show(account& a) {
  for (auto& [s, g] : a.gauges) g.set(s == a.last.state ? 1 : 0);
}

Envelope tradingStates::add(const std::string& accountID, tradingState initial) {
  account& a = accounts_[accountID];
  a.last = tradingChange{accountID, initial, initial, "config", {}, {}};
  for (tradingState s : kStates) a.gauges[s] = metrics::tradingState(accountID, tradingStateName(s));
  show(a);
  log::info("aster: account={} trading state {} (by config)", quote(accountID), tradingStateName(initial));
  return envelopeOf(a.last);
}

tradingState tradingStates::of(std::string_view accountID) const {
  auto it = accounts_.find(accountID);
  return it == accounts_.end() ? tradingState::active : it->second.last.state;
}

std::vector<std::string> tradingStates::accounts() const {
  std::vector<std::string> out;
  for (const auto& [id, a] : accounts_) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, std::string>> tradingStates::snapshot() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, a] : accounts_) out.emplace_back(id, std::string(tradingStateName(a.last.state)));
  return out;
}

Envelope tradingStates::set(const std::string& accountID, tradingState to, std::string by, std::string reason,
                            std::string requestID) {
  account& a = accounts_[accountID];
  if (a.gauges.empty())
    for (tradingState s : kStates) a.gauges[s] = metrics::tradingState(accountID, tradingStateName(s));
  const tradingState from = a.last.state;
  a.last = tradingChange{accountID, to, from, std::move(by), std::move(reason), std::move(requestID)};
  show(a);
  const std::string why = a.last.reason.empty() ? a.last.by : a.last.by + ": " + a.last.reason;
  if (from == to) {
    log::info("aster: account={} trading state {} unchanged (by {})", quote(accountID), tradingStateName(to), why);
  } else {
    log::warn("aster: account={} trading state {} -> {} (by {})", quote(accountID), tradingStateName(from),
              tradingStateName(to), why);
  }
  return envelopeOf(a.last);
}

std::string orderManager::admitByState(const OrderPayload& p, double qty, std::string_view action) const {
  if (!opts_.trading) return {};
  const tradingState s = opts_.trading->of(accountID_);
  if (s == tradingState::active) return {};
  const bool reduces = s == tradingState::reducing && onlyReduces(positions_.get(), p.Symbol, p.Side, qty, p.ReduceOnly);
  std::string refusal = stateRefusal(s, accountID_, reduces);
  if (refusal.empty()) return {};
  log::warn("aster: {} order {} refused: {}", action, p.OrderID, refusal);
  metrics::orderRejected(accountID_, tradingStateName(s));
  return refusal;
}

}  // namespace aster
