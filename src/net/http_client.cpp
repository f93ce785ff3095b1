#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>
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
  };

  Impl(Executor e, HttpClientOptions o) : ex(std::move(e)), opts(o) {}

  Executor ex;
  HttpClientOptions opts;
  std::shared_ptr<detail::ssl::context> tls;  // made on the first https request
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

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

  auto parsed = Url::parse(req.url);
  if (!parsed.ok()) co_return parsed.error();
  const Url& url = parsed.value();
  auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https") co_return Error("unsupported protocol scheme \"" + scheme + "\"");
  if (url.host().empty()) co_return Error("http: no host in request URL");
  bool https = scheme == "https";

  auto proxy = proxyFor(scheme, url.host(), url.effectivePort());
  if (!proxy.ok()) co_return proxy.error();
  std::string key = scheme + "://" + url.hostPort();
  if (proxy.value()) key += " via " + proxy.value()->str();

  auto deadline = detail::requestDeadline(ctx, req.timeout ? req.timeout : impl->opts.timeout);

  http::request<http::string_body> msg;
  if (auto verb = http::string_to_verb(req.method); verb != http::verb::unknown)
    msg.method(verb);
  else
    msg.method_string(req.method);
  msg.target(url.target());
  msg.version(11);
  if (!hasHeader(req.headers, "Host")) msg.set(http::field::host, url.authorityHost());
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  bool sendsBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  msg.body() = std::move(req.body);
  if (sendsBody) msg.prepare_payload();

  if (https && !impl->tls) impl->tls = detail::makeClientTlsContext();

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Impl::Conn> conn = attempt == 0 ? impl->takeIdle(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto s = co_await detail::dial(ctx, url, proxy.value(), https ? impl->tls.get() : nullptr, deadline);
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

    auto [wec, wn] = co_await http::async_write(*conn->stream, msg, asio::as_tuple(asio::use_awaitable));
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
      impl->putIdle(key, std::move(conn));
    } else {
      conn->stream->close();
    }
    co_return out;
  }
}

}  // namespace aster::net
