#include "cli.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/version.hpp"

namespace aster {

std::string usageText(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -check-config\n"
      "    \tload, expand and check the configuration, print it with secrets masked, and exit\n"
      "    \t(0: it would start, 1: it would not); contacts nothing\n"
      "  -config string\n"
      "    \tpath to aster config YAML (default \"{}\")\n"
      "  -version\n"
      "    \tprint the version and the commit it was built from, and exit\n",
      program, kDefaultConfigPath);
}

std::string versionText() { return fmt::format("aster {} (commit {})\n", buildVersion(), buildCommit()); }

namespace {

// The spellings a boolean flag takes.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  std::string_view program = argc > 0 ? argv[0] : "aster";
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  auto fail = [&](int code, std::string msg) {
    cl.exitCode = code;
    cl.output = std::move(msg) + usageText(program);
    return cl;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option argument: stop
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(2, fmt::format("bad flag syntax: {}\n", a));
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return fail(0, "");
    if (name == "version") {
      cl.exitCode = 0;
      cl.output = versionText();
      return cl;
    }
    if (name == "check-config") {
      // A boolean flag takes its value only after "=", never from the next argument.
      auto on = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!on) return fail(2, fmt::format("invalid boolean value \"{}\" for -check-config: parse error\n", value));
      cl.checkConfig = *on;
      continue;
    }
    if (name != "config") return fail(2, fmt::format("flag provided but not defined: -{}\n", name));
    if (!hasValue) {
      if (i + 1 >= argc) return fail(2, "flag needs an argument: -config\n");
      value = argv[++i];
    }
    cl.configPath = std::string(value);
  }
  return cl;
}

}  // namespace aster
