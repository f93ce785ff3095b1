#pragma once
// The trading controls of the service's accounts: the hub's trading commands (halt, reduce,
// resume, cancel_all with or without the kill switch's halt), the hub-loss watch (the dead
// man's switch) and the cancel-all at shutdown. A state change takes effect before anything
// suspends, so every command an order manager takes afterwards meets it; cancel-alls and the
// envelopes to publish run in tasks of their own, so the commands' queue is always drained.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"
#include "orders/cancel_all.hpp"
#include "orders/orders.hpp"
#include "orders/trading_state.hpp"

namespace aster {

// The payload of a trading command (type "trading", topic order.{venue}.trading).
struct TradingCommand {
  std::string Command;  // "halt", "reduce", "resume", "cancel_all"
  std::string AccountID;  // empty: every account
  bool Halt = false;      // cancel_all: halted first (the kill switch)
  std::string Reason;
  std::string RequestID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("command", &TradingCommand::Command),
                      json::field("account_id", &TradingCommand::AccountID, json::omitEmpty),
                      json::field("halt", &TradingCommand::Halt, json::omitEmpty),
                      json::field("reason", &TradingCommand::Reason, json::omitEmpty),
                      json::field("request_id", &TradingCommand::RequestID, json::omitEmpty)};
  }
};

// What the trading controls act on; the entry point builds it once every account is set up.
struct TradingDesk {
  std::shared_ptr<TradingStates> states;
  std::map<std::string, std::shared_ptr<OrderManager>> managers;  // by account ID
  OutboundQueue* send = nullptr;
  std::string source;  // every envelope's source (the service's name)
  std::string venue;
  // Every cancel-all's settings but its request, cause and deadline (tests shorten them).
  CancelAllOptions cancelDefaults;
};

// Carries out one command: the states at once; the state envelopes, the cancel-alls and their
// reports in a task of its own. An unknown command or account, or a payload that does not
// decode, changes nothing: one warning and aster_trading_commands_total{result="refused"}.
void applyTradingCommand(const Context& ctx, const std::shared_ptr<TradingDesk>& desk, const Envelope& env);

// Takes the hub's trading commands until ctx ends.
asio::awaitable<void> runTradingCommands(Context ctx, std::shared_ptr<TradingDesk> desk, EnvelopeQueue* commands);

// Cancel-all of the given accounts side by side, each report published (durable) on
// trading.{venue}.{account}.cancel_all; returns the reports once every run ended.
// publishWritten: each report is waited for until written to the hub link (at shutdown).
asio::awaitable<std::vector<CancelAllReport>> cancelAccounts(Context ctx, std::shared_ptr<TradingDesk> desk,
                                                             std::vector<std::string> accounts, CancelAllOptions opts,
                                                             bool publishWritten = false);

// The dead man's switch: once the hub link has been down for `after` (counted from the watch's
// start at the earliest), every account goes to state `to` and cancel-all runs on each (by
// "hub_loss"); once per outage. The states stay until a hub command changes them.
// On SIGINT or SIGTERM with cancel_on_shutdown: cancel-all of every account (by "shutdown",
// deadline 10 s), each report waited for until written to the hub link (or its context ends);
// the log names what was cancelled and what is still open.
inline constexpr Clock::duration kShutdownCancelDeadline = std::chrono::seconds(10);
asio::awaitable<void> cancelAtShutdown(Context ctx, std::shared_ptr<TradingDesk> desk);

asio::awaitable<void> runHubLossWatch(Context ctx, std::shared_ptr<TradingDesk> desk, const OutboundQueue* link,
                                      Clock::duration after, TradingState to);

}  // namespace aster
