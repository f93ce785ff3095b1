#pragma once
// The aster-hub command line: -addr 127.0.0.1:PORT, -api-key KEY (default $ZENTORY_API_KEY),
// -routes FILE (a JSON array of routes), -max-durable N, -v. Single or double dash, "-flag v"
// or "-flag=v".
#include <cstdint>
#include <string>
#include <vector>

namespace aster::localhub {

struct HubArgs {
  uint16_t port = 18080;
  std::string apiKey;
  std::string routesFile;
  size_t maxDurablePerTopic = 1000;
  bool verbose = false;
  int exitCode = -1;   // >= 0: print `output` to standard error and exit with it
  std::string output;
};

// envApiKey: the value of ZENTORY_API_KEY, used when -api-key is not given.
HubArgs parseHubArgs(const std::vector<std::string>& args, const std::string& envApiKey);

}  // namespace aster::localhub
