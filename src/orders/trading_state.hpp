#pragma once
// The trading state of each account, the one owner of it: active (every command as usual),
// reducing (new orders and replacements only when they can only reduce the position) or halted
// (no new order and no replacement). Cancels, syncs and expiries run in every state. The
// order managers ask it once at the admission of each new order and replacement; the trading
// commands from the hub, the hub-loss watch and start-up change it. Every change is logged,
// shown on aster_trading_state and published to the hub as a durable "trading" envelope.
//
// Everything runs on the one io_context thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics.hpp"
#include "orders/positions_seam.hpp"
#include "hub/wire.hpp"

namespace aster {

enum class TradingState { active, reducing, halted };

// "active", "reducing", "halted"
std::string_view tradingStateName(TradingState s);
std::optional<TradingState> parseTradingState(std::string_view name);

// One account's state as it is now or as a change left it: what the state envelope carries.
struct TradingChange {
  std::string accountID;
  TradingState state = TradingState::active;
  TradingState previous = TradingState::active;
  std::string by;  // "config", "hub", "hub_loss", "shutdown"
  std::string reason;
  std::string requestID;
};

// "trading.{venue}.{account_id}"; "trading.{venue}" for the single account without an ID.
std::string tradingTopic(std::string_view venue, std::string_view accountID);
// {"account_id","state","previous","by","reason"?,"request_id"?}
std::string encodeTradingChange(const TradingChange& c);

// Whether an order of `side` ("buy"/"sell") for qty can only make the position on its symbol
// smaller: the position is known, not flat, on the other side, and the order is no larger than
// it (or is reduce-only, which the exchange caps at the position).
bool onlyReduces(const PositionsMap* positions, std::string_view symbol, std::string_view side, double qty,
                 bool reduceOnly);

// The refusal text of a new order or replacement in that state ("account desk-a is halted: ...";
// "the account is halted: ..." for the single account without an ID); empty when it may go ahead.
std::string stateRefusal(TradingState s, std::string_view accountID, bool reduces);

class TradingStates {
 public:
  // source: the service's name (every envelope's source); venue: the topics' venue.
  TradingStates(std::string source, std::string venue);
  TradingStates(const TradingStates&) = delete;
  TradingStates& operator=(const TradingStates&) = delete;

  // An account at its configured state; the start-up envelope to publish.
  Envelope add(const std::string& accountID, TradingState initial);
  bool has(std::string_view accountID) const { return accounts_.find(accountID) != accounts_.end(); }
  // An account never added is active.
  TradingState of(std::string_view accountID) const;
  std::vector<std::string> accounts() const;
  // Account -> state name, for /healthz.
  std::vector<std::pair<std::string, std::string>> snapshot() const;

  // Sets an added account's state (logged, on the gauge); the envelope to publish, also when the
  // state stays as it was (it echoes the request).
  Envelope set(const std::string& accountID, TradingState to, std::string by, std::string reason = {},
               std::string requestID = {});

  Envelope envelopeOf(const TradingChange& c) const;

 private:
  struct Account {
    TradingChange last;
    std::map<TradingState, metrics::Gauge> gauges;
  };
  void show(Account& a);

  std::string source_;
  std::string venue_;
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace aster
