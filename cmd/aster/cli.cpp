#include "cli.hpp"

#include <fmt/format.h>

namespace aster {

std::string usageText(std::string_view program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tpath to aster config YAML (default \"{}\")\n", program,
                     kDefaultConfigPath);
}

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
