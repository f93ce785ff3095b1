#pragma once
// aster -check-config: loads the configuration as start-up does, checks what start-up or the
// first connection would refuse, and prints the resolved configuration with every secret
// masked. Nothing is contacted: no name is resolved and no connection is made.
#include <iosfwd>
#include <string>

#include "config/check.hpp"
#include "config/config.hpp"
#include "net/proxy.hpp"

namespace aster {

// Checks a loaded configuration: the record's own checks (config/check.hpp) and those that need
// the network, signing and the environment. `env` gives the proxy settings and tells which
// secrets came from the environment.
ConfigCheck checkConfig(const Config& cfg, const net::EnvLookup& env = net::processEnv);

// The whole -check-config run: loads `path`, checks it and prints the report, the warnings,
// the errors and a verdict to `out`. Returns the exit status: 0 when the service would start.
int runConfigCheck(const std::string& path, std::ostream& out);

}  // namespace aster
