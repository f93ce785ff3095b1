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
  bool oversized = false;  // a new order over the service's max_order_qty, sent on purpose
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

// One service process of a chaos run, from its start to its end.
struct ProcessFacts {
  int index = 0;                  // 1 for the first
  std::string endedBy;            // the soak's signal: "SIGKILL", "SIGTERM"; empty: it ended by itself
  std::optional<int> exitStatus;  // 128 + signal when a signal ended it; nullopt: it did not end
  bool stoppedLine = false;       // it logged "aster: stopped"
  double rssWarmKB = 0;           // resident memory after its warm-up; 0: it did not live that long
  double rssEndKB = 0;            // just before the soak stopped it
};

// After a restart's start-up reconciliation, with the market still and no command in flight:
// the service's tracked orders of one account against the exchange's open ones.
struct RestartCheck {
  int process = 0;
  std::string accountID;
  std::optional<int64_t> tracked;  // nullopt: could not be read
  size_t open = 0;
};

// Hub orders whose new-order command a kill, a stop or a link cut caught before the hub heard
// a word of them, by their end.
struct CaughtTally {
  int total = 0;
  int exception = 0;   // ended as an exception, no exchange order
  int unanswered = 0;  // never answered, no exchange order
  int placed = 0;      // reached the exchange: checked as any other order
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
  // Chaos runs: every service process (the crash and memory checks go by these), the checks after
  // each restart, and the hub orders caught by a kill, stop or cut ("kill", "stop", "cut").
  bool chaos = false;
  std::vector<ProcessFacts> processes;
  std::vector<RestartCheck> restartChecks;
  std::map<std::string, std::string> caught;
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

// Whether the hub has heard of the order's placement: any update but the exception of a
// command on the order (a cancel or sync refused as "not tracked" or dropped on a full queue
// while the placement still waited in the account's queue says nothing of the placement).
bool placementHeard(const HubOrder& h);

// Nine findings; a chaos run adds a tenth, the checks after each restart.
std::vector<Finding> checkRun(const RunFacts& facts);
// By what caught them: "kill", "stop", "cut".
std::map<std::string, CaughtTally> tallyCaught(const RunFacts& facts);

inline constexpr double kMemoryGrowthLimitKB = 10 * 1024;

}  // namespace aster::soak
