#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include "net/http.hpp"
#include "net/proxy.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"

namespace aster::net {

namespace http = boost::beast::http;
using detail::error_code;
using detail::NetStream;

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only reads may be sent again after a reused connection died with no answer: a PUT or
// DELETE (listen-key keepalive, order cancel) may already have been carried out, and nothing
// on the order path is ever repeated.
bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// An idle keep-alive connection is usable only while the peer has neither closed it nor sent
// anything; this is checked without blocking before reuse.
// Bytes a request target may carry as they are: what the URL parser takes in a path or a query
// without a question. A target with anything else ('%' escapes included, and a fragment) is
// read by the parser in full, as it always was.
bool plainTargetByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

// Splits an absolute URL into its origin ("scheme://authority" as written) and the rest; false
// when there is no "://".
bool splitOrigin(std::string_view url, std::string_view& origin, std::string_view& rest) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const auto end = std::min(url.size(), url.find_first_of("/?#", sep + 3));
  origin = url.substr(0, end);
  rest = url.substr(end);
  return true;
}

// The request target of the rest of a URL after its origin, without parsing, when it is plain;
// false otherwise. Views rest, or "/" when the path is empty and there is no query.
bool plainTarget(std::string_view rest, std::string_view& target, bool& slashFirst) {
  for (char c : rest)
    if (!plainTargetByte(static_cast<unsigned char>(c))) return false;
  slashFirst = rest.empty() || rest.front() == '?';
  target = rest;
  return true;
}

bool isMethod(std::string_view m, std::string_view a) { return m == a; }

// The request head as the serializer of the HTTP library wrote it: request line, Host (unless
// the caller set one), the caller's headers in their order, then Content-Length when a body
// is sent (for POST, PUT and OPTIONS even when empty). Written into out's memory.
void writeHead(std::string& out, const HttpRequest& req, bool slashFirst, std::string_view target,
               std::string_view host, bool sendsBody) {
  const bool length = sendsBody && (!req.body.empty() || isMethod(req.method, "POST") ||
                                    isMethod(req.method, "PUT") || isMethod(req.method, "OPTIONS"));
  out.clear();
  out.append(req.method).push_back(' ');
  if (slashFirst) out.push_back('/');
  out.append(target).append(" HTTP/1.1\r\n");
  if (!hasHeader(req.headers, "Host")) out.append("Host: ").append(host).append("\r\n");
  for (const auto& [k, v] : req.headers) {
    // Ours replaces any the caller gave, in the last place.
    if (length && iequals(k, "Content-Length")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (length) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body.size());
    out.append("Content-Length: ").append(digits, static_cast<size_t>(end - digits)).append("\r\n");
  }
  out.append("\r\n");
}

bool idleConnAlive(NetStream& s) {
  auto& sock = s.tcp().socket();
  if (!sock.is_open()) return false;
  char b;
  ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
}  // namespace

std::string headerValue(const HttpHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return {};
}

bool hasHeader(const HttpHeaders& h, std::string_view name) {
  for (const auto& kv : h)
    if (iequals(kv.first, name)) return true;
  return false;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (nl == std::string_view::npos) {
      body = {};
    } else {
      body.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

struct HttpClient::Impl {
  struct Conn {
    std::unique_ptr<NetStream> stream;
    boost::beast::flat_buffer buffer;
    std::string head;  // the request head, rewritten in the same memory for each request
  };

  // What a URL's scheme and authority decide, worked out on the first request to it: a client
  // talks to one or two origins, and the next requests parse nothing of them again.
  struct Origin {
    std::string prefix;  // "scheme://authority" as the URL wrote it
    Url url;             // a URL of this origin, for dialing
    bool https = false;
    std::optional<Url> proxy;
    std::string key;   // of its idle connections
    std::string host;  // the Host header
  };
  static constexpr std::size_t kMaxOrigins = 8;

  Impl(Executor e, HttpClientOptions o) : ex(std::move(e)), opts(o) {}

  Executor ex;
  HttpClientOptions opts;
  std::shared_ptr<detail::ssl::context> tls;  // made on the first https request
  std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> idle;
  std::vector<std::shared_ptr<Origin>> origins;

  // The origin of url and the target to send; a parse or proxy error as before when it does
  // not make a request. target views url or parsedTarget.
  Result<std::shared_ptr<const Origin>> originOf(std::string_view url, std::string& parsedTarget, std::string_view& target,
                                 bool& slashFirst) {
    std::string_view prefix, rest;
    const bool split = splitOrigin(url, prefix, rest);
    if (split) {
      for (const auto& o : origins)
        if (o->prefix == prefix && plainTarget(rest, target, slashFirst)) return std::shared_ptr<const Origin>(o);
    }
    auto parsed = Url::parse(url);
    if (!parsed.ok()) return parsed.error();
    const Url& u = parsed.value();
    auto scheme = u.scheme();
    if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme \"" + scheme + "\"");
    if (u.host().empty()) return Error("http: no host in request URL");
    parsedTarget = u.target();
    target = parsedTarget;
    slashFirst = false;
    if (split) {
      for (const auto& o : origins)
        if (o->prefix == prefix) return std::shared_ptr<const Origin>(o);
    }
    auto proxy = proxyFor(scheme, u.host(), u.effectivePort());
    if (!proxy.ok()) return proxy.error();
    auto o = std::make_shared<Origin>();
    o->prefix = split ? std::string(prefix) : std::string();
    o->https = scheme == "https";
    o->key = scheme + "://" + u.hostPort();
    if (proxy.value()) o->key += " via " + proxy.value()->str();
    o->host = u.authorityHost();
    o->proxy = std::move(proxy.value());
    o->url = std::move(parsed.value());
    // An origin that cannot be split out again is not remembered; neither are more than a few.
    if (split && origins.size() < kMaxOrigins) origins.push_back(o);
    return std::shared_ptr<const Origin>(std::move(o));
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& v = it->second;
    while (!v.empty()) {
      auto c = std::move(v.back());
      v.pop_back();
      if (idleConnAlive(*c->stream)) return c;
      c->stream->close();
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
    auto& v = idle[key];
    if (v.size() >= opts.maxIdlePerHost) {
      c->stream->close();
      return;
    }
    v.push_back(std::move(c));
  }

  void closeAll() {
    for (auto& [k, v] : idle)
      for (auto& c : v) c->stream->close();
    idle.clear();
  }
};

HttpClient::HttpClient(Executor ex, HttpClientOptions opts) : impl_(std::make_shared<Impl>(std::move(ex), opts)) {}
HttpClient::~HttpClient() { impl_->closeAll(); }
void HttpClient::closeIdle() { impl_->closeAll(); }

asio::awaitable<Result<HttpResponse>> HttpClient::request(const Context& ctx, HttpRequest req) {
  auto impl = impl_;  // outlives the client while this request runs
  if (ctx.done()) co_return ctx.err();

  std::string parsedTarget;
  std::string_view target;
  bool slashFirst = false;
  auto found = impl->originOf(req.url, parsedTarget, target, slashFirst);
  if (!found.ok()) co_return found.error();
  const std::shared_ptr<const Impl::Origin> origin = std::move(found.value());
  const bool https = origin->https;

  auto deadline = detail::requestDeadline(ctx, req.timeout ? req.timeout : impl->opts.timeout);
  bool sendsBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";

  if (https && !impl->tls) impl->tls = detail::makeClientTlsContext();

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Impl::Conn> conn = attempt == 0 ? impl->takeIdle(origin->key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto s = co_await detail::dial(ctx, origin->url, origin->proxy, https ? impl->tls.get() : nullptr, deadline);
      if (!s.ok()) co_return s.error();
      conn = std::make_unique<Impl::Conn>();
      conn->stream = std::move(s.value());
    } else if (deadline) {
      conn->stream->tcp().expires_at(*deadline);
    } else {
      conn->stream->tcp().expires_never();
    }
    if (deadline && *deadline <= Clock::now()) co_return ctx.done() ? ctx.err() : Context::deadlineError();
    NetStream* raw = conn->stream.get();
    auto reg = ctx.onDone([raw] { raw->close(); });

    writeHead(conn->head, req, slashFirst, target, origin->host, sendsBody);
    // What the socket takes at once goes without a pass of the executor; the rest, if any, after.
    boost::beast::buffers_suffix rest(std::array{asio::buffer(conn->head), asio::buffer(req.body)});
    error_code wec;
    rest.consume(conn->stream->writeNow(rest, wec));
    if (!wec && asio::buffer_size(rest) > 0)
      std::tie(wec, std::ignore) = co_await asio::async_write(*conn->stream, rest, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      conn->stream->close();
      // A request that was not written whole cannot have been acted on.
      if (reused && !ctx.done() && wec != boost::beast::error::timeout) continue;
      co_return detail::netError(ctx, "write", wec);
    }
    if (req.writtenAt) *req.writtenAt = Clock::now();

    http::response_parser<http::string_body> parser;
    parser.body_limit(impl->opts.maxBodyBytes);
    parser.header_limit(64 * 1024);
    if (req.method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await http::async_read(*conn->stream, conn->buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      conn->stream->close();
      if (rec == http::error::body_limit) co_return Error("http: response body too large");
      // The server closed a reused connection without answering: it may have dropped the
      // request unread (an idle close racing with our write). Only a request that is safe to
      // repeat is sent again.
      bool closedUnanswered = rec == http::error::end_of_stream || rec == asio::error::eof ||
                              rec == asio::error::connection_reset;
      if (reused && closedUnanswered && !parser.got_some() && idempotent(req.method) && !ctx.done()) continue;
      // The request went out whole: the server may have acted on it.
      co_return sentAs(detail::netError(ctx, "read", rec), true);
    }

    auto& m = parser.get();
    HttpResponse out;
    out.status = static_cast<int>(m.result_int());
    for (const auto& f : m) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool reusable = m.keep_alive() && !parser.need_eof() && conn->buffer.size() == 0 && !ctx.done();
    out.body = std::move(m.body());
    reg.reset();
    if (reusable) {
      conn->stream->tcp().expires_never();
      impl->putIdle(origin->key, std::move(conn));
    } else {
      conn->stream->close();
    }
    co_return out;
  }
}

}  // namespace aster::net
