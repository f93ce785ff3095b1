#pragma once
// aster -check-config: loads the configuration as start-up does, checks what start-up or the
// first connection would refuse, and prints the resolved configuration with every secret
// masked. Nothing is contacted: no name is resolved and no connection is made.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "net/proxy.hpp"

namespace aster {

struct ConfigCheck {
  std::vector<std::string> report;    // the resolved configuration, one line each, secrets masked
  std::vector<std::string> warnings;  // the service would run, but not as the operator likely meant
  std::vector<std::string> errors;    // the service would stop at start, or never connect or sign
};

// Checks a loaded configuration. `env` gives the proxy settings and tells which secrets came
// from the environment.
ConfigCheck checkConfig(const Config& cfg, const net::EnvLookup& env = net::processEnv);

// A listening address "host:port": a name, an IPv4 address or a bracketed IPv6 address, and a
// port from 1 to 65535.
struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
Result<HostPort> parseHostPort(std::string_view s);

// The texts shared by the check (errors and warnings) and start-up (warnings).
std::string missingFileText(const std::string& path);
std::string literalKeyText(const std::string& field);

// The whole -check-config run: loads `path`, checks it and prints the report, the warnings,
// the errors and a verdict to `out`. Returns the exit status: 0 when the service would start.
int runConfigCheck(const std::string& path, std::ostream& out);

}  // namespace aster
