/*
 * Turns the hub's argument list into HubArgs, reading flags left to right until the first argument
 * that is not a flag or a bare "--". Each known flag takes its value after '=' or from the next
 * argument, and -addr and -max-durable are checked as they are read. Help, or any error, stops
 * parsing at once with exitCode and output set, so the caller prints and exits instead of starting
 * the hub.
 */
#include "localhub/args.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace aster::localhub {

namespace {

// Printed alone for -h/-help and appended after every error message.
const char* const kUsage =
    "Usage of aster-hub:\n"
    "  -addr string\n"
    "    \tlisten address, loopback only (default \"127.0.0.1:18080\")\n"
    "  -api-key string\n"
    "    \tbearer key clients must present (default $ZENTORY_API_KEY)\n"
    "  -routes string\n"
    "    \tJSON file with an array of routes answered by GET /routes\n"
    "  -max-durable int\n"
    "    \tenvelopes kept per topic (default 1000)\n"
    "  -v\tlog every published envelope\n";

// Exit code 2 marks a bad command line; the message comes first, then the full usage.
HubArgs usageError(std::string msg) {
  HubArgs a;
  a.exitCode = 2;
  a.output = msg + "\n" + kUsage;
  return a;
}

// True only when the whole text is a number that fits T: "80x" fails because p stops short of the
// end, and "70000" fails for a uint16_t because from_chars reports it out of range.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

HubArgs parseHubArgs(const std::vector<std::string>& args, const std::string& envApiKey) {
  HubArgs a;
  a.apiKey = envApiKey;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any word not starting with '-' stops parsing, and every argument after it is
    // ignored, even one that looks like a flag.
    if (arg.size() < 2 || arg[0] != '-') break;  // the rest are not flags
    // One or two dashes mean the same flag; "---x" leaves the name "-x", which fails as undefined.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty()) break;  // "--" ends the flags
    std::string name(arg.substr(0, arg.find('=')));
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));

    // Help discards anything parsed before it: a fresh HubArgs is returned with exit code 0 and
    // the usage as output.
    if (name == "h" || name == "help") {
      HubArgs h;
      h.exitCode = 0;
      h.output = kUsage;
      return h;
    }
    // -v never takes a value; any "=..." after it is ignored.
    if (name == "v") {
      a.verbose = true;
      continue;
    }
    if (name != "addr" && name != "api-key" && name != "routes" && name != "max-durable")
      return usageError("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
      // The next argument becomes the value even if it starts with '-', and i skips past it.
      value = args[++i];
    }
    if (name == "addr") {
      auto colon = value->rfind(':');
      std::string host = colon == std::string::npos ? "" : value->substr(0, colon);
      if (host != "127.0.0.1" && host != "localhost")
        return usageError("invalid value \"" + *value + "\" for flag -addr: the hub listens on 127.0.0.1 only");
      if (!parseNumber(std::string_view(*value).substr(colon + 1), a.port))
        return usageError("invalid value \"" + *value + "\" for flag -addr: bad port");
    } else if (name == "api-key") {
      a.apiKey = *value;
    } else if (name == "routes") {
      a.routesFile = *value;
    } else if (name == "max-durable") {
      // Zero is refused as well as text that is not a number.
      if (!parseNumber(std::string_view(*value), a.maxDurablePerTopic) || a.maxDurablePerTopic == 0)
        return usageError("invalid value \"" + *value + "\" for flag -max-durable");
    }
  }
  return a;
}

}  // namespace aster::localhub
