#pragma once
// URL helpers: parsing, component access, scheme and path changes, query-component escaping.
// The header stays free of Boost.URL so that any unit can include it cheaply.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace aster::net {

class Url {
 public:
  Url() = default;

  // Parses an absolute URL ("scheme://host[:port][/path][?query][#fragment]").
  static Result<Url> parse(std::string_view s);

  // The scheme in lower case (schemes are case-insensitive).
  std::string scheme() const;
  // The host without IPv6 brackets, percent-decoded.
  std::string host() const;
  // The explicit port as written, or empty.
  std::string port() const;
  // The explicit port, or the scheme's default (80 for http/ws, 443 for https/wss, 0 otherwise).
  uint16_t effectivePort() const;
  // "host:port" with brackets around an IPv6 host and the effective port.
  std::string hostPort() const;
  // The Host header value: host (bracketed for IPv6) plus ":port" only when one was written.
  std::string authorityHost() const;
  bool hasUserinfo() const;
  std::string user() const;      // percent-decoded
  std::string password() const;  // percent-decoded
  std::string encodedPath() const;
  std::string encodedQuery() const;  // without the '?'
  bool hasQuery() const;
  // The request target: encoded path ("/" when empty) plus "?query" when there is one.
  std::string target() const;

  Url& setScheme(std::string_view scheme);
  Url& setEncodedPath(std::string_view path);
  Url& setEncodedQuery(std::string_view query);
  Url& removeQuery();
  Url& removeFragment();

  const std::string& str() const { return s_; }

 private:
  explicit Url(std::string s) : s_(std::move(s)) {}
  std::string s_;  // always a valid absolute URL once parsed
};

// Escapes a value as a URL query component: ASCII letters, digits and "-_.~" stay, a space
// becomes "+", every other byte becomes "%XX" (uppercase hex).
std::string queryEscape(std::string_view s);

}  // namespace aster::net
