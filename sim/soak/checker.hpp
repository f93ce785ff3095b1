#pragma once
// The soak's verdict: what the hub saw of every order and position, set against what the
// simulated exchange holds. Pure functions of recorded facts, so each rule can be tried on a
// hand-made run without sockets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchangesim/sim.hpp"

namespace aster::soak {

enum class CommandKind { newLimit, newMarket, cancel, reprice, resize, sync, expiry };
inline constexpr int kCommandKinds = 7;
const char* commandName(CommandKind k);

// One command the soak sent on a hub order.
struct Command {
  CommandKind kind = CommandKind::newLimit;
  double qty = 0;    // new orders and resizes
  double price = 0;  // limit orders and reprices
};

// One order envelope the service published about a hub order, in publication order.
struct Update {
  std::string status;  // "relaying", "open", "partial", "filled", "cancelled", "exception"
  double qty = 0;
  double origQty = 0;
  double filledQty = 0;
  double leavesQty = 0;
  double fee = 0;
  std::string action;   // meta action
  std::string message;  // meta message
  std::string cloid;    // meta cloid
  std::optional<int64_t> venueOid;  // meta venue_oid
};

struct HubOrder {
  std::string orderID;
  std::string accountID;
  std::string symbol;       // hub symbol
  std::string asterSymbol;  // exchange symbol
  std::string side;         // "buy", "sell"
  double qty = 0;           // as first commanded
  std::vector<Command> commands;
  std::vector<Update> updates;
  // The exchange ids of replacements the service logged for it (reprice, resize): with commands
  // side by side, other orders' placements may come between a cancel leg and its replacement,
  // so the exchange's "placed right after a cancel" cannot tell them apart.
  std::vector<int64_t> replacements;
};

// The exchange's side of one account, and what the service logged about it.
struct AccountFacts {
  std::string accountID;
  std::string user;  // the exchange user (lower case)
  std::vector<sim::OrderView> orders;
  std::map<std::string, sim::PositionView> positions;  // exchange symbol -> open position
  std::optional<int64_t> trackedOrders;  // the last "tracked_orders=" line, if any
};

// The last position envelope of one account and hub symbol.
struct PublishedPosition {
  std::string side;
  double size = 0;
  double entryPrice = 0;
};

struct RunFacts {
  std::vector<HubOrder> orders;
  std::vector<AccountFacts> accounts;
  std::map<std::string, std::string> hubSymbols;  // exchange symbol -> hub symbol
  std::map<std::pair<std::string, std::string>, PublishedPosition> positions;  // (account, hub symbol)
  bool quiet = true;  // the service settled within the bound
  bool running = true;  // the service was still running when the soak ended it
  std::optional<int> exitStatus;  // after SIGTERM
  double rssWarmKB = 0;
  double rssEndKB = 0;
};

struct Finding {
  std::string name;
  bool held = true;
  std::vector<std::string> details;  // one line per offending order or figure
  std::vector<std::string> orders;   // the hub orders it names
};

// The exchange's view of one hub order: every exchange order that served it.
struct Truth {
  std::vector<const sim::OrderView*> served;  // oldest first
  double executed = 0;
  double commission = 0;             // over every fill
  double deliveredCommission = 0;    // over fills some user stream carried
  bool anyOpen = false;
  const sim::OrderView* last() const { return served.empty() ? nullptr : served.back(); }
};
Truth truthOf(const HubOrder& o, const AccountFacts& a);

std::vector<Finding> checkRun(const RunFacts& facts);

inline constexpr double kMemoryGrowthLimitKB = 10 * 1024;

}  // namespace aster::soak
