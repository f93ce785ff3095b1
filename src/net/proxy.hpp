#pragma once
// Proxy selection from the environment, as other HTTP clients do it: HTTPS_PROXY for https and
// wss, HTTP_PROXY for http and ws, NO_PROXY for exceptions; loopback hosts are never proxied.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/url.hpp"

namespace aster::net {

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> processEnv(const char* name);

// True for localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// True when NO_PROXY-style list `noProxy` exempts host:port (comma list of "*", exact hosts
// or IPs, "domain" matching itself and its subdomains, ".domain" or "*.domain" matching only
// subdomains, each optionally with ":port").
bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

// The proxy to use for a target (scheme http/https/ws/wss, host, port), or nullopt for a
// direct connection. An unparsable proxy setting is an error. A proxy value without a scheme
// is taken as http://.
Result<std::optional<Url>> proxyFor(std::string_view scheme, std::string_view host, uint16_t port,
                                    const EnvLookup& env = processEnv);

}  // namespace aster::net
