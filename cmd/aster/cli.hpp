#pragma once
// Command line, in the single-dash style: -config path (-config=path; --config is accepted too)
// and the boolean -check-config (-check-config=false turns it off). -h prints the usage (exit 0);
// an unknown option prints an error and the usage (exit 2). Parsing stops at the first
// non-option argument or at "--"; remaining arguments are ignored.
#include <string>
#include <string_view>

namespace aster {

inline constexpr std::string_view kDefaultConfigPath = "services/aster/config.yml";

struct CommandLine {
  std::string configPath{kDefaultConfigPath};
  bool checkConfig = false;  // check the configuration and exit instead of running
  int exitCode = -1;   // >= 0: stop now with this status, printing output to standard error
  std::string output;  // usage or error text
};

std::string usageText(std::string_view program);
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace aster
