/*
 * Turns the aster-hubctl argument vector into Options in two passes. The first pass walks the
 * arguments: it takes the first bare word as the command, collects flags as name and value pairs,
 * and keeps later words as positionals. The second pass runs once the command is known: it checks
 * each collected flag against the table of commands that accept it and converts the value by its
 * kind. validate then checks what each command needs, fills defaults and normalises values. Every
 * rejection comes back as a ParsedArgs with exit code 2, and help comes back with the usage text
 * and exit code 0.
 */
#include "hubctl/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/text.hpp"

namespace aster::hubctl {

namespace {

// The one usage text, returned by -h, -help, the help command and usageText.
const std::string kUsage =
    "Usage: aster-hubctl [flags] COMMAND [flags]\n"
    "\n"
    "A command-line client of the hub: publishes order commands the way a strategy does and\n"
    "prints what goes over the hub, one line per envelope.\n"
    "\n"
    "Commands:\n"
    "  place   -symbol S -side buy|sell -qty Q [-price P] [-post-only] [-reduce-only]\n"
    "          [-account ID] [-id ORDERID] [-route R | -topic BASE] [-wait]\n"
    "          a new order (type \"order\", status \"new\") on its base topic; no -price (or 0)\n"
    "          asks for a market order; prints the order id and the topic\n"
    "  cancel  -id ORDERID [-topic BASE] [-symbol S]        on BASE.cancel\n"
    "  reprice -id ORDERID -price P [-topic BASE]            on BASE.reprice, meta new_price\n"
    "  resize  -id ORDERID -qty Q [-topic BASE]              on BASE.resize, meta new_qty\n"
    "  sync    -id ORDERID [-cloid C] [-topic BASE]          on BASE.sync (type \"order.sync\")\n"
    "  expire  -id ORDERID [-topic BASE]                     on expiry.{rest of BASE after \"order.\"}\n"
    "  watch   [-n N] [-json] [patterns...]                  prints envelopes; default patterns:\n"
    "          order.{venue}.>  market.{venue}.>  position.{venue}.>  account.{venue}.>\n"
    "          changes.service.{venue}.>\n"
    "  quote   -symbol S                                     waits for one ticker, prints bid/ask/mid\n"
    "  orders  [-route R | -topic BASE]                      the hub's open orders under the order topic\n"
    "          (POST /orders/open), each with its latest envelope (POST /orders/replay)\n"
    "  positions [-window D]                                 the latest position and account envelope of\n"
    "          each topic heard on position.{venue}.> and account.{venue}.> within D (default 3s)\n"
    "  status  [-health HOST:PORT]                           the venue status (changes.service.{venue}.\n"
    "          venue_status, sent every 10 s; waits up to 12s or -timeout) and, with -health, the\n"
    "          service's /healthz at its metrics_addr\n"
    "  halt    [-account ID] [-reason TEXT]                  the account (default: every account) takes no\n"
    "          new order or replacement; cancels, syncs and expiries still run\n"
    "  reduce  [-account ID] [-reason TEXT]                  only orders that reduce the position\n"
    "  resume  [-account ID] [-reason TEXT]                  back to active\n"
    "          each publishes a \"trading\" command on order.{venue}.trading and prints the state\n"
    "          every account reports on trading.{venue}.{account}\n"
    "  cancel-all [-account ID] [-halt] [-reason TEXT]       cancels every open order of the account(s);\n"
    "          -halt is the kill switch (halted first); waits for and prints each account's report\n"
    "  state   -health HOST:PORT | -account ID                the trading state of every account (the\n"
    "          service's /healthz), or of one account (its latest trading.{venue}.{account} envelope)\n"
    "  help                                                  this text\n"
    "\n"
    "Topics: an order's base topic is -topic, else order.{venue}.{route} (the route's order topic;\n"
    "route \"demo\" by default). The service answers on BASE.relaying, BASE.open, BASE.filled,\n"
    "BASE.cancelled and BASE.exception, with the order id in the payload's order_id.\n"
    "\n"
    "Flags:\n"
    "  -hub URL          hub WebSocket URL (default ws://127.0.0.1:18080/ws)\n"
    "  -api-key KEY      bearer key (default $ZENTORY_API_KEY)\n"
    "  -venue V          venue of the topics (default aster)\n"
    "  -name NAME        X-Service-Name and envelope source (default hubctl-<pid>)\n"
    "  -symbol S         hub symbol (commands on an existing order: default BTC-USDT)\n"
    "  -account ID       account_id of the payload (default: none, the service's single account)\n"
    "  -wait             after publishing, print the order's envelopes until it ends\n"
    "                    (place, cancel, expire: filled, cancelled or exception; reprice,\n"
    "                    resize: the replacement's open, or cancelled, filled, exception;\n"
    "                    sync: the first update)\n"
    "  -wait-for LIST    comma-separated statuses that end the wait (implies -wait)\n"
    "  -timeout D        give up after D (500ms, 10s, 2m; default 30s, watch: none; status: the wait\n"
    "                    for the venue status, default 12s)\n"
    "  -n N              watch: stop after N envelopes\n"
    "  -window D         positions: how long to listen (default 3s)\n"
    "  -health HOST:PORT status: also ask the service's /healthz there; state: ask it there\n"
    "  -halt             cancel-all: halt the account(s) first (the kill switch)\n"
    "  -reason TEXT      halt, reduce, resume, cancel-all: why, in the state and the log\n"
    "  -json             print raw envelopes (and the raw /healthz answer) instead of lines\n"
    "  -color, -no-color colour the lines (default: when stdout is a terminal)\n"
    "\n"
    "Exit status: 0 on success, 1 on errors (connection, hub error, time-out, an order that ended\n"
    "in an exception while waiting, nothing heard by positions or status, a /healthz that is not\n"
    "HTTP 200, a cancel-all that left orders open), 2 on bad usage.\n";

// The kind decides how the second pass converts a value. It also decides how the first pass reads
// it: boolean flags never take the following argument, while every other kind takes it when no
// "=value" was given.
enum class Kind { text, number, count, duration, boolean, list };

// A flag's value kind and the commands that may use it; the second pass rejects a flag whose
// command is not in only.
struct FlagSpec {
  Kind kind;
  std::vector<Command> only;  // empty: every command
};

// The commands that act on one order. validate searches this array to decide which order-topic
// checks apply, and orderCmds copies it for the flags these commands share.
constexpr Command kOrderCmds[] = {Command::place,  Command::cancel, Command::reprice,
                                  Command::resize, Command::sync,   Command::expire};

// Returns a fresh vector on each call, so each table entry can append its extra commands to its
// own copy.
std::vector<Command> orderCmds() { return {std::begin(kOrderCmds), std::end(kOrderCmds)}; }

// Built once, on first use, by an immediately invoked lambda. std::less<> allows lookups without
// building a std::string key.
const std::map<std::string, FlagSpec, std::less<>>& flagTable() {
  static const std::map<std::string, FlagSpec, std::less<>> t = [] {
    std::map<std::string, FlagSpec, std::less<>> m;
    // -symbol applies to the order commands plus quote; -json adds watch, orders, positions and
    // status to that; -route and -topic apply to the order commands plus orders.
    auto withQuote = orderCmds();
    withQuote.push_back(Command::quote);
    auto outputCmds = withQuote;
    for (Command c : {Command::watch, Command::orders, Command::positions, Command::status}) outputCmds.push_back(c);
    auto routeCmds = orderCmds();
    routeCmds.push_back(Command::orders);
    // An empty command list makes a flag global. help never reaches the check, because it returns
    // first.
    m["hub"] = {Kind::text, {}};
    m["api-key"] = {Kind::text, {}};
    m["venue"] = {Kind::text, {}};
    m["name"] = {Kind::text, {}};
    m["timeout"] = {Kind::duration, {}};
    m["color"] = {Kind::boolean, {}};
    m["no-color"] = {Kind::boolean, {}};
    m["json"] = {Kind::boolean, outputCmds};
    m["symbol"] = {Kind::text, withQuote};
    m["side"] = {Kind::text, {Command::place}};
    m["qty"] = {Kind::number, {Command::place, Command::resize}};
    m["price"] = {Kind::number, {Command::place, Command::reprice}};
    m["post-only"] = {Kind::boolean, {Command::place}};
    m["reduce-only"] = {Kind::boolean, {Command::place}};
    // -account is accepted by the order commands, the trading controls and state, but not by
    // watch, quote, orders, positions or status.
    auto accountCmds = orderCmds();
    for (Command c : {Command::halt, Command::reduce, Command::resume, Command::cancelAll, Command::state})
      accountCmds.push_back(c);
    m["account"] = {Kind::text, accountCmds};
    // The -halt flag lives in this table, while the halt command lives in commandTable; the same
    // word names both, and they never collide.
    m["halt"] = {Kind::boolean, {Command::cancelAll}};
    m["reason"] = {Kind::text, {Command::halt, Command::reduce, Command::resume, Command::cancelAll}};
    m["id"] = {Kind::text, orderCmds()};
    m["route"] = {Kind::text, routeCmds};
    m["topic"] = {Kind::text, routeCmds};
    m["window"] = {Kind::duration, {Command::positions}};
    m["health"] = {Kind::text, {Command::status, Command::state}};
    m["cloid"] = {Kind::text, {Command::sync}};
    m["wait"] = {Kind::boolean, orderCmds()};
    m["wait-for"] = {Kind::list, orderCmds()};
    m["n"] = {Kind::count, {Command::watch}};
    return m;
  }();
  return t;
}

// Maps the bare command word to its Command; "cancel-all" maps to cancelAll, and commandName gives
// the reverse mapping.
const std::map<std::string, Command, std::less<>>& commandTable() {
  static const std::map<std::string, Command, std::less<>> t = {
      {"place", Command::place},   {"cancel", Command::cancel}, {"reprice", Command::reprice},
      {"resize", Command::resize}, {"sync", Command::sync},     {"expire", Command::expire},
      {"watch", Command::watch},   {"quote", Command::quote},   {"help", Command::help},
      {"orders", Command::orders}, {"positions", Command::positions}, {"status", Command::status},
      {"halt", Command::halt},     {"reduce", Command::reduce}, {"resume", Command::resume},
      {"cancel-all", Command::cancelAll}, {"state", Command::state}};
  return t;
}

// Exit code 2 marks bad usage. Because the code is not 0, the caller prints the output to the
// error stream.
ParsedArgs usageError(const std::string& msg) {
  ParsedArgs a;
  a.exitCode = 2;
  a.output = "aster-hubctl: " + msg + "\nRun 'aster-hubctl help' for usage.\n";
  return a;
}

// Leaves out untouched when the text is not a decimal value.
bool parseDouble(std::string_view s, double& out) {
  auto v = decimalValue(s);
  if (v) out = *v;
  return v.has_value();
}

// Only these three spellings per value are accepted; "yes" or "on" fails and is reported as an
// invalid value for the flag.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "true" || s == "1" || s == "t") return true;
  if (s == "false" || s == "0" || s == "f") return false;
  return std::nullopt;
}

// Empty pieces are dropped: "filled,,cancelled," gives {"filled","cancelled"}. A value made only
// of commas gives an empty list, which -wait-for rejects.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(',', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Keeps empty pieces so callers can reject them: "a..b" gives {"a","","b"}, "a." gives {"a",""}
// and "" gives {""}.
std::vector<std::string_view> elements(std::string_view topic) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = topic.find('.', start);
    out.push_back(topic.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Counts every byte at or below a space as white space, control characters included. The unsigned
// cast keeps bytes above 127 from counting as white space.
bool hasSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// A concrete topic (no wildcards) made of non-empty elements.
std::optional<std::string> topicProblem(std::string_view topic) {
  // Returns a phrase that validate appends after the quoted topic, or nullopt when the topic is
  // usable.
  if (topic.empty()) return "is empty";
  if (hasSpace(topic)) return "contains white space";
  for (auto e : elements(topic)) {
    if (e.empty()) return "has an empty element";
    if (e == "*" || e == ">") return "has a wildcard";
  }
  return std::nullopt;
}

// Unlike topicProblem, this allows wildcards: "*" may stand anywhere, but ">" only as the last
// element. So "order.*.x" and "order.aster.>" pass, while "order.>.x" and "order..x" fail.
bool validPattern(std::string_view p) {
  if (p.empty() || hasSpace(p)) return false;
  auto el = elements(p);
  for (size_t i = 0; i < el.size(); ++i) {
    if (el[i].empty()) return false;
    if (el[i] == ">" && i + 1 != el.size()) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The statuses -wait-for accepts; the error text in validate lists the same six.
const std::vector<std::string>& knownStatuses() {
  static const std::vector<std::string> s = {"relaying", "open", "partial", "filled", "cancelled", "exception"};
  return s;
}

// "host:port" with a port from 1 to 65535; the host is a name, an IPv4 or a bracketed IPv6 address.
bool validHostPort(std::string_view s) {
  // The last colon splits host and port, so a bracketed IPv6 host keeps its inner colons:
  // "[::1]:9100" gives host "[::1]" and port "9100". A colon at position 0 means there is no host.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || hasSpace(s)) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.find_first_of("/@?#") != std::string_view::npos) return false;
  // A colon in the host is allowed only inside brackets, so "::1:9100" (host "::1") fails.
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']')) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The port must be all digits and in range: "9100x" fails because from_chars stops early, and
  // "0" and "70000" fail the bounds.
  return !port.empty() && ec == std::errc() && p == port.data() + port.size() && v >= 1 && v <= 65535;
}

// Checks what each command needs, after every flag was read.
std::optional<std::string> validate(Options& o) {
  // The venue becomes one topic element (order.{venue}.…), so a dot in it would split that
  // element.
  if (o.venue.empty() || hasSpace(o.venue) || o.venue.find('.') != std::string::npos)
    return "invalid -venue " + o.venue;
  const bool orderCmd = std::find(std::begin(kOrderCmds), std::end(kOrderCmds), o.command) != std::end(kOrderCmds);
  if (orderCmd || o.command == Command::orders) {
    // The route is checked even when -topic replaces it in the base topic.
    if (o.route.empty() || hasSpace(o.route)) return "invalid -route \"" + o.route + "\"";
    std::string base = orderBaseTopic(o);
    if (auto p = topicProblem(base)) return "order topic \"" + base + "\" " + *p;
    if (!base.starts_with("order.")) return "order topic \"" + base + "\" must begin with \"order.\"";
    // The commands append these elements to the base themselves. So "order.aster.demo.cancel" is
    // refused rather than becoming "order.aster.demo.cancel.cancel".
    for (auto suffix : {".cancel", ".reprice", ".resize", ".sync"})
      if (endsWith(base, suffix))
        return "order topic \"" + base + "\" ends with a command element; give the base topic";
  }
  if (orderCmd) {
    if (o.command == Command::expire && orderBaseTopic(o).size() <= 6)
      return "order topic \"" + orderBaseTopic(o) + "\" has no rest to expire";
    // An empty id is allowed for place only, which then gets a fresh id.
    if (hasSpace(o.orderID)) return "invalid -id \"" + o.orderID + "\"";
    if (o.command != Command::place && o.orderID.empty()) return std::string(commandName(o.command)) + " needs -id";
    // Place must name its symbol, but the other order commands fall back to BTC-USDT.
    if (o.command != Command::place && o.symbol.empty()) o.symbol = "BTC-USDT";
    for (const auto& s : o.waitFor)
      if (std::find(knownStatuses().begin(), knownStatuses().end(), s) == knownStatuses().end())
        return "unknown status \"" + s + "\" in -wait-for (relaying, open, partial, filled, cancelled, exception)";
    // Giving -wait-for is enough to wait; -wait need not be given as well.
    if (!o.waitFor.empty()) o.wait = true;
  }
  switch (o.command) {
    case Command::place: {
      if (o.symbol.empty()) return "place needs -symbol";
      // The side is stored back in lowercase, so "-side BUY" is published as "buy".
      std::string side = lowerASCII(o.side);
      if (side != "buy" && side != "sell") return "place needs -side buy or -side sell";
      o.side = side;
      // The negated comparison rejects zero, negatives and NaN alike.
      if (!(o.qty > 0)) return "place needs -qty greater than 0";
      // A price of 0, the default, asks for a market order; only negatives are refused.
      if (o.price < 0) return "-price must not be negative (0 or none: market order)";
      break;
    }
    case Command::reprice:
      if (!(o.price > 0)) return "reprice needs -price greater than 0";
      break;
    case Command::resize:
      if (!(o.qty > 0)) return "resize needs -qty greater than 0";
      break;
    case Command::quote:
      if (o.symbol.empty()) return "quote needs -symbol";
      break;
    case Command::watch:
      for (const auto& p : o.patterns)
        if (!validPattern(p)) return "invalid topic pattern \"" + p + "\"";
      break;
    // status and state check -health the same way. state also needs either -health or -account,
    // because it asks one of the two sources.
    case Command::status:
      if (!o.health.empty() && !validHostPort(o.health))
        return "-health wants the service's metrics_addr as host:port, got \"" + o.health + "\"";
      break;
    case Command::state:
      if (!o.health.empty() && !validHostPort(o.health))
        return "-health wants the service's metrics_addr as host:port, got \"" + o.health + "\"";
      if (o.health.empty() && o.accountID.empty()) return "state needs -health HOST:PORT or -account ID";
      break;
    default:
      break;
  }
  // For the trading controls and state, the account becomes a topic element
  // (trading.{venue}.{account}). A dot in it is therefore refused here, and an empty account means
  // every account.
  switch (o.command) {
    case Command::halt:
    case Command::reduce:
    case Command::resume:
    case Command::cancelAll:
    case Command::state:
      if (hasSpace(o.accountID) || o.accountID.find('.') != std::string::npos)
        return "invalid -account \"" + o.accountID + "\"";
      break;
    default:
      break;
  }
  // The symbol becomes a topic element such as market.{venue}.{symbol}, so it may hold neither
  // white space nor a dot.
  if (!o.symbol.empty() && (hasSpace(o.symbol) || o.symbol.find('.') != std::string::npos))
    return "invalid -symbol \"" + o.symbol + "\"";
  return std::nullopt;
}

}  // namespace

// Gives none an empty name. The return after the switch covers values outside the enum.
std::string_view commandName(Command c) {
  switch (c) {
    case Command::none: return "";
    case Command::help: return "help";
    case Command::place: return "place";
    case Command::cancel: return "cancel";
    case Command::reprice: return "reprice";
    case Command::resize: return "resize";
    case Command::sync: return "sync";
    case Command::expire: return "expire";
    case Command::watch: return "watch";
    case Command::quote: return "quote";
    case Command::orders: return "orders";
    case Command::positions: return "positions";
    case Command::status: return "status";
    case Command::halt: return "halt";
    case Command::reduce: return "reduce";
    case Command::resume: return "resume";
    case Command::cancelAll: return "cancel-all";
    case Command::state: return "state";
  }
  return "";
}

const std::string& usageText() { return kUsage; }

// The suffixes are tried in array order, and "ms" must come before "s" and "m". Otherwise "500ms"
// would match "s" and leave "500m", which does not parse. A bare number keeps the default scale of
// seconds, so "1.5" gives 1500 ms.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    double ms;
  };
  static constexpr Unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  double scale = 1000;
  for (const auto& u : units) {
    if (endsWith(s, u.suffix)) {
      s.remove_suffix(u.suffix.size());
      scale = u.ms;
      break;
    }
  }
  double v = 0;
  if (s.empty() || !parseDouble(s, v) || v < 0) return std::nullopt;
  double ms = v * scale;
  // The cap of 1e12 ms keeps the value well inside int64 before rounding.
  if (ms > 1e12) return std::nullopt;
  // Rounds to the nearest millisecond, so "0.0004s" becomes 0 ms. parseArgs then rejects it as a
  // zero duration.
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(ms)));
}

// -topic replaces the whole base; otherwise the defaults give "order.aster.demo".
std::string orderBaseTopic(const Options& o) {
  if (!o.topic.empty()) return o.topic;
  return "order." + o.venue + "." + o.route;
}

std::vector<std::string> defaultWatchPatterns(std::string_view venue) {
  std::string v(venue);
  return {"order." + v + ".>", "market." + v + ".>", "position." + v + ".>", "account." + v + ".>",
          "changes.service." + v + ".>"};
}

// Never throws on bad input. Every problem comes back as usageError, with the options left partly
// filled.
ParsedArgs parseArgs(const std::vector<std::string>& args, std::string_view envApiKey) {
  ParsedArgs out;
  Options& o = out.opts;
  // Set before the flags are read, so an -api-key given later overrides the environment value.
  o.apiKey = std::string(envApiKey);

  struct Given {
    std::string name;
    std::string value;
  };
  std::vector<Given> given;
  std::vector<std::string> positional;
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A word is anything shorter than two bytes or not starting with '-', so a lone "-" is a word.
    // After "--", every argument counts as a word.
    if (flagsEnded || arg.size() < 2 || arg[0] != '-') {
      // Only the first word can be the command, and only before "--". Later words, and any word
      // after "--", are collected as positionals.
      if (o.command == Command::none && !flagsEnded) {
        auto c = commandTable().find(arg);
        if (c == commandTable().end()) return usageError("unknown command \"" + std::string(arg) + "\"");
        o.command = c->second;
      } else {
        positional.emplace_back(arg);
      }
      continue;
    }
    // One or two dashes are accepted. "--" alone becomes empty and ends flag parsing.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty()) {  // "--": the rest are arguments
      flagsEnded = true;
      continue;
    }
    // The name ends at the first '=', and the value is everything after it: "-price=1=2" gives the
    // value "1=2".
    std::string name(arg.substr(0, arg.find('=')));
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));
    // Help wins at once, before the command or any other flag is checked.
    if (name == "h" || name == "help") {
      ParsedArgs h;
      h.exitCode = 0;
      h.output = kUsage;
      return h;
    }
    auto f = flagTable().find(name);
    // Unknown flags fail here, before the command is known. Whether a known flag fits the command
    // is checked in the second pass.
    if (f == flagTable().end()) return usageError("flag provided but not defined: -" + name);
    // A boolean flag never consumes the next argument. "-wait false" therefore reads "false" as
    // the command word or as a positional, and both are rejected.
    if (f->second.kind == Kind::boolean) {
      given.push_back({name, value.value_or("true")});
      continue;
    }
    // The next argument is taken even when it starts with a dash: "-price -1" gives the value
    // "-1", which validate later refuses as negative.
    if (!value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
      value = args[++i];
    }
    given.push_back({name, *value});
  }

  if (o.command == Command::none) return usageError("no command given");
  if (o.command == Command::help) {
    out.exitCode = 0;
    out.output = kUsage;
    return out;
  }
  // Only watch takes positionals; they become its topic patterns.
  if (o.command != Command::watch && !positional.empty())
    return usageError(std::string(commandName(o.command)) + " takes no argument \"" + positional.front() + "\"");
  o.patterns = positional;

  // Flags are applied in the order given, so the last of a repeated flag wins, and "-color
  // -no-color" leaves color false.
  for (const auto& g : given) {
    const FlagSpec& flag = flagTable().at(g.name);
    if (!flag.only.empty() && std::find(flag.only.begin(), flag.only.end(), o.command) == flag.only.end())
      return usageError("flag -" + g.name + " does not apply to " + std::string(commandName(o.command)));
    auto bad = [&] { return usageError("invalid value \"" + g.value + "\" for flag -" + g.name); };
    switch (flag.kind) {
      case Kind::boolean: {
        auto b = parseBool(g.value);
        if (!b) return bad();
        // Setting color replaces the unset default, which meant colour only when stdout is a
        // terminal.
        if (g.name == "color") o.color = *b;
        else if (g.name == "no-color") o.color = !*b;
        else if (g.name == "json") o.json = *b;
        else if (g.name == "post-only") o.postOnly = *b;
        else if (g.name == "reduce-only") o.reduceOnly = *b;
        else if (g.name == "wait") o.wait = *b;
        else if (g.name == "halt") o.halt = *b;
        break;
      }
      case Kind::number: {
        double v = 0;
        if (!parseDouble(g.value, v)) return bad();
        // qty and price are the only number flags, so any number flag other than qty sets the
        // price.
        if (g.name == "qty") o.qty = v;
        else o.price = v;
        break;
      }
      case Kind::count: {
        // The whole text must be unsigned digits: "-n 10x" and "-n -1" fail, while "-n 0" is
        // accepted and means no limit.
        auto [p, ec] = std::from_chars(g.value.data(), g.value.data() + g.value.size(), o.count);
        if (ec != std::errc() || p != g.value.data() + g.value.size()) return bad();
        break;
      }
      case Kind::duration: {
        auto d = parseDuration(g.value);
        // A zero duration is refused, so "-timeout 0" cannot make a deadline that has already
        // passed.
        if (!d || d->count() == 0) return bad();
        if (g.name == "window") o.window = *d;
        else o.timeout = *d;
        break;
      }
      case Kind::list:
        // -wait-for is the only list flag; a repeated -wait-for replaces the earlier list.
        o.waitFor = splitComma(g.value);
        if (o.waitFor.empty()) return bad();
        break;
      case Kind::text:
        if (g.name == "hub") o.hubURL = g.value;
        else if (g.name == "api-key") o.apiKey = g.value;
        else if (g.name == "venue") o.venue = g.value;
        else if (g.name == "name") o.name = g.value;
        else if (g.name == "symbol") o.symbol = g.value;
        else if (g.name == "side") o.side = g.value;
        else if (g.name == "account") o.accountID = g.value;
        else if (g.name == "id") o.orderID = g.value;
        else if (g.name == "route") o.route = g.value;
        else if (g.name == "topic") o.topic = g.value;
        else if (g.name == "cloid") o.cloid = g.value;
        else if (g.name == "health") o.health = g.value;
        else if (g.name == "reason") o.reason = g.value;
        break;
    }
  }
  // Checked after the flags, so this also covers the default URL and an -hub given more than once.
  if (!o.hubURL.starts_with("ws://") && !o.hubURL.starts_with("wss://"))
    return usageError("-hub wants a ws:// or wss:// URL, got \"" + o.hubURL + "\"");
  if (auto problem = validate(o)) return usageError(*problem);
  return out;
}

}  // namespace aster::hubctl
