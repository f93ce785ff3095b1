#pragma once
// The aster-hubctl command line:
//
//   aster-hubctl [global flags] COMMAND [flags] [patterns...]
//
// Flags take one or two dashes, "-flag value" or "-flag=value", before or after the command.
// Parsing is a pure function so the usage rules can be tested without a hub.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aster::hubctl {

enum class Command {
  none, help, place, cancel, reprice, resize, sync, expire, watch, quote, orders, positions, status,
  halt, reduce, resume, cancelAll, state
};

std::string_view commandName(Command c);

struct Options {
  Command command = Command::none;

  // Connection.
  std::string hubURL = "ws://127.0.0.1:18080/ws";
  std::string apiKey;   // -api-key, else $ZENTORY_API_KEY
  std::string venue = "aster";
  std::string name;     // X-Service-Name and envelope source; empty: "hubctl-<pid>"

  // Orders. The order's base topic is -topic, else "order.{venue}.{route}" (the route's order
  // topic, so the hub lists the order under its route).
  std::string symbol;
  std::string side;
  double qty = 0;
  double price = 0;
  bool postOnly = false;
  bool reduceOnly = false;
  std::string accountID;
  std::string orderID;  // place: a fresh id when empty
  std::string route = "demo";
  std::string topic;
  std::string cloid;    // sync
  bool wait = false;
  std::vector<std::string> waitFor;  // statuses that end a wait; empty: the command's default

  // Output.
  std::vector<std::string> patterns;  // watch; empty: the defaults for the venue
  bool json = false;                  // raw envelopes
  std::optional<bool> color;          // -color / -no-color; unset: when stdout is a terminal
  uint64_t count = 0;                 // -n: stop after this many envelopes (0: no limit)
  std::optional<std::chrono::milliseconds> timeout;

  // Looking at the service.
  std::chrono::milliseconds window{3000};  // positions: how long to listen
  std::string health;                      // status, state: the service's metrics_addr, "host:port"

  // Trading controls (halt, reduce, resume, cancel-all): -account (empty: every account),
  // -halt (cancel-all: the kill switch) and -reason.
  bool halt = false;
  std::string reason;
};

struct ParsedArgs {
  Options opts;
  int exitCode = -1;   // >= 0: print `output` (stdout for 0, stderr otherwise) and exit with it
  std::string output;
};

// envApiKey: the value of ZENTORY_API_KEY, used when -api-key is not given.
ParsedArgs parseArgs(const std::vector<std::string>& args, std::string_view envApiKey);

// "500ms", "10s", "1.5s", "2m", "1h"; a bare number is seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s);

// The base topic of the order a command is about.
std::string orderBaseTopic(const Options& o);

// The watch patterns used when none are given.
std::vector<std::string> defaultWatchPatterns(std::string_view venue);

const std::string& usageText();

}  // namespace aster::hubctl
