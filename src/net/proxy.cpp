/*
 * Picks the proxy, if any, for an outgoing connection from environment variables read through an
 * injectable lookup, so callers can pass a fake environment. proxyFor makes the decision in order:
 * a loopback target gets no proxy, then the scheme selects HTTPS_PROXY or HTTP_PROXY, then
 * NO_PROXY can exempt the target, and last the setting is parsed as a URL. noProxyMatches walks
 * the comma list, and each entry goes through trim and splitHostPort before its host and port are
 * compared.
 */
#include "net/proxy.hpp"

#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/format.hpp"
#include "core/text.hpp"

namespace aster::net {

namespace {
// Strips only spaces and tabs from both ends, not other whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// First non-empty of the upper-case and lower-case spellings.
std::optional<std::string> envAny(const EnvLookup& env, const char* upper, const char* lowerName) {
  if (auto v = env(upper); v && !v->empty()) return v;
  if (auto v = env(lowerName); v && !v->empty()) return v;
  return std::nullopt;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host (a bare IPv6 address has no port).
void splitHostPort(std::string_view entry, std::string& host, std::string& port) {
  // "[::1]:8080" gives host "::1" and port "8080". Without a closing ']' the entry falls through
  // to the colon rules below. host and port are only ever assigned, never cleared, so callers pass
  // empty strings.
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      host = std::string(entry.substr(1, close - 1));
      auto rest = entry.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') port = std::string(rest.substr(1));
      return;
    }
  }
  auto colon = entry.rfind(':');
  // Exactly one colon means host:port. "::1" has several colons, so the whole entry becomes the
  // host.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
    return;
  }
  host = std::string(entry);
}
}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool isLoopbackHost(std::string_view hostIn) {
  auto host = lowerASCII(hostIn);
  // Brackets are removed so make_address can parse "[::1]". The size check on ".localhost" needs
  // at least one label before it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// The port is compared as decimal text: for port 443, an entry "example.com:8443" is skipped.
bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  auto host = lowerASCII(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto portText = std::to_string(port);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string eh, ep;
    splitHostPort(lowerASCII(entry), eh, ep);
    if (eh.empty()) continue;
    if (!ep.empty() && ep != portText) continue;
    // "*.example.com" becomes ".example.com" and is handled as subdomains only.
    if (eh.starts_with("*.")) eh = eh.substr(1);
    // With ".example.com", "a.example.com" matches but "example.com" itself does not.
    if (eh.front() == '.') {
      // ".example.com": subdomains only.
      if (host.ends_with(eh)) return true;
    } else if (host == eh || host.ends_with("." + eh)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> proxyFor(std::string_view schemeIn, std::string_view host, uint16_t port,
                                    const EnvLookup& env) {
  auto scheme = lowerASCII(schemeIn);
  // Loopback is checked before the environment, so such targets stay direct even when a proxy is
  // set.
  if (isLoopbackHost(host)) return std::optional<Url>{};
  std::optional<std::string> setting;
  if (scheme == "https" || scheme == "wss") {
    setting = envAny(env, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http" || scheme == "ws") {
    setting = envAny(env, "HTTP_PROXY", "http_proxy");
  }
  // Schemes other than http, https, ws and wss, and an unset variable, both mean a direct
  // connection.
  if (!setting) return std::optional<Url>{};
  // NO_PROXY is consulted only once a proxy setting exists.
  if (auto np = envAny(env, "NO_PROXY", "no_proxy"); np && noProxyMatches(*np, host, port)) {
    return std::optional<Url>{};
  }
  std::string text(trim(*setting));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = Url::parse(text);
  // The raw setting passes through redactURL before it goes into the message.
  if (!u.ok() || u->host().empty()) return Error("invalid proxy address " + redactURL(*setting));
  if (u->scheme() != "http") return Error("proxy scheme " + u->scheme() + " not supported");
  return std::optional<Url>{std::move(u.value())};
}

}  // namespace aster::net
