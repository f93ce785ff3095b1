#pragma once
// Command line, in the single-dash style: -config path (-config=path; --config is accepted too)
// and the boolean -check-config (-check-config=false turns it off). -h prints the usage and
// -version the version and commit (exit 0, to standard output); an unknown option prints an
// error and the usage (exit 2, to standard error). Parsing stops at the first
// non-option argument or at "--"; remaining arguments are ignored.
#include <string>
#include <string_view>

namespace aster {

inline constexpr std::string_view kDefaultConfigPath = "services/aster/config.yml";

struct CommandLine {
  std::string configPath{kDefaultConfigPath};
  bool checkConfig = false;  // check the configuration and exit instead of running
  int exitCode = -1;   // >= 0: stop now with this status, printing output (0: to standard output)
  std::string output;  // usage, version or error text
};

std::string usageText(std::string_view program);
// "aster 0.1.0 (commit 0123456789ab)\n"
std::string versionText();
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace aster
