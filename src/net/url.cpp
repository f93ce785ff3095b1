/*
 * Url keeps nothing but its validated text, and each accessor parses that text again with
 * Boost.URL when it is called. Setters copy the text into a mutable urls::url, apply one change
 * and store the new text, so s_ always holds the whole, current URL.
 */
#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


#include "core/format.hpp"
#include "core/text.hpp"

namespace aster::net {

namespace urls = boost::urls;

namespace {
// The returned view points into s's buffer, so every caller passes s_ and uses the view within the
// same call.
urls::url_view view(const std::string& s) {
  // s_ was validated when the Url was made; parse_uri cannot fail here.
  return urls::parse_uri(s).value();
}

// The view is copied into an owning url, f edits that copy, and the result is returned as a new
// string for the caller to store.
template <class F>
std::string modify(const std::string& s, F f) {
  urls::url u(view(s));
  f(u);
  return std::string(u.buffer());
}
}  // namespace

// parse_uri accepts only URIs with a scheme, so a relative reference is an error. On success the
// text is stored exactly as given.
Result<Url> Url::parse(std::string_view s) {
  auto r = urls::parse_uri(s);
  // The text may hold credentials (user:password@): they never reach an error.
  if (!r) return Error("parse " + redactURL(s) + ": " + r.error().message());
  return Url(std::string(r->buffer()));
}

std::string Url::scheme() const {
  const auto scheme = view(s_).scheme();
  return lowerASCII(std::string_view(scheme.data(), scheme.size()));
}

std::string Url::host() const {
  return view(s_).host_address();
}

std::string Url::port() const { return std::string(view(s_).port()); }

uint16_t Url::effectivePort() const {
  auto v = view(s_);
  if (v.has_port() && !v.port().empty()) return v.port_number();
  auto sc = scheme();
  if (sc == "http" || sc == "ws") return 80;
  if (sc == "https" || sc == "wss") return 443;
  return 0;
}

std::string Url::hostPort() const {
  auto h = host();
  // Example: host "::1" under http gives "[::1]:80".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(effectivePort());
}

std::string Url::authorityHost() const {
  auto h = host();
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  auto p = port();
  return p.empty() ? h : h + ":" + p;
}

bool Url::hasUserinfo() const { return view(s_).has_userinfo(); }
std::string Url::user() const { return view(s_).user(); }
std::string Url::password() const { return view(s_).password(); }
std::string Url::encodedPath() const { return std::string(view(s_).encoded_path()); }
std::string Url::encodedQuery() const { return std::string(view(s_).encoded_query()); }
bool Url::hasQuery() const { return view(s_).has_query(); }

std::string Url::target() const {
  auto v = view(s_);
  std::string t(v.encoded_path());
  if (t.empty()) t = "/";
  if (v.has_query()) t.append("?").append(v.encoded_query());
  return t;
}

Url& Url::setScheme(std::string_view scheme) {
  s_ = modify(s_, [&](urls::url& u) { u.set_scheme(scheme); });
  return *this;
}
Url& Url::setEncodedPath(std::string_view path) {
  s_ = modify(s_, [&](urls::url& u) { u.set_encoded_path(path); });
  return *this;
}
Url& Url::setEncodedQuery(std::string_view query) {
  s_ = modify(s_, [&](urls::url& u) { u.set_encoded_query(query); });
  return *this;
}
Url& Url::removeQuery() {
  s_ = modify(s_, [](urls::url& u) { u.remove_query(); });
  return *this;
}
Url& Url::removeFragment() {
  s_ = modify(s_, [](urls::url& u) { u.remove_fragment(); });
  return *this;
}

// Example: "a b&c" becomes "a+b%26c", because '&' is byte 0x26, its high nibble 2 and its low
// nibble 6. A non-ASCII byte such as 0xC3 becomes "%C3".
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace aster::net
