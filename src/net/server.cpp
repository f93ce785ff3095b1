/*
 * Runs an HTTP/1.1 server, with optional TLS and WebSocket upgrade, as coroutines on one executor.
 * listen binds the acceptor and spawns acceptLoop. Each accepted socket gets its own session
 * coroutine, which carries a Slot that keeps the live count. A session reads requests under idle
 * and request deadlines, then either answers through the handler or passes the stream to a
 * WebSocket session. The open and openWs maps record every running session so stop can close them
 * all. Each coroutine holds a shared_ptr to Impl, so Impl outlives the HttpServer until the last
 * coroutine ends.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cerrno>
#include <map>
#include <tuple>
#include <utility>

#include "core/log.hpp"
#include "net/server.hpp"
#include "net/stream.hpp"
#include "net/ws_accept.hpp"

namespace aster::net {

namespace beast = boost::beast;
namespace http = beast::http;
using detail::error_code;
using detail::NetStream;
using detail::tcp;

// shared_from_this lets coroutines keep Impl alive after the HttpServer that owns it is destroyed.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, HttpServerOptions o) : ex(std::move(e)), opts(std::move(o)), acceptor(ex), acceptRetry(ex) {}

  Executor ex;
  HttpServerOptions opts;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  uint64_t acceptErrors = 0;
  std::unique_ptr<detail::ssl::context> tls;
  Handler handler;
  UpgradeCheck upgradeCheck;
  WsSession wsSession;
  uint16_t port = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  // Raised in acceptLoop before a session is spawned, and lowered only by Slot's destructor.
  std::size_t live = 0;   // sessions from accept to their end, plain and upgraded
  bool refusing = false;  // in a run of connections refused at the limit: logged once
  bool stopped = false;
  // Raw pointers to streams that the sessions own. Each entry is removed by the session's Forget
  // guard, or earlier at upgrade.
  std::map<uint64_t, NetStream*> open;                  // plain HTTP sessions
  std::map<uint64_t, std::weak_ptr<WsConn>> openWs;     // upgraded sessions

  // Calling it again does nothing. Closing the acceptor and cancelling the retry timer wakes
  // acceptLoop, which then ends on the stopped flag. Closing each stream makes its pending read
  // fail, so its session ends.
  void stop() {
    if (stopped) return;
    stopped = true;
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    for (auto& [id, s] : open) s->close();
    for (auto& [id, w] : openWs)
      if (auto c = w.lock()) c->close();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    Clock::duration delay{};
    while (!stopped) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors (EMFILE) or memory, the connection stays queued and the next accept
        // fails at once: wait, longer each time, instead of spinning on it.
        ++acceptErrors;
        // Only the first failure of a run is logged. The waits run 5, 10, 20, ... ms up to 1000
        // ms, and a successful accept resets the run.
        const bool first = delay == Clock::duration{};
        delay = nextAcceptDelay(delay);
        if (first)
          log::error("server: accept: {} — retrying in {}ms", acceptErrorText(ec),
                     std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
        acceptRetry.expires_after(delay);
        co_await acceptRetry.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      delay = {};
      // With maxConnections 100 and 100 live, the 101st connection is closed at once. refusing
      // limits the warning to one per run, and it is reset at the next accepted connection.
      if (opts.maxConnections > 0 && live >= opts.maxConnections) {
        // Closed before anything is read: a flood of connections costs one descriptor each
        // for a moment, never a session.
        ++refused;
        if (opts.onRefused) opts.onRefused("too_many_connections");
        if (!refusing)
          log::warn("server: {} connections open, the most allowed: closing new ones until one ends",
                    opts.maxConnections);
        refusing = true;
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      refusing = false;
      // Connection ids start at 1 and are never reused.
      uint64_t id = ++accepted;
      // Small answers and frames go out at once instead of waiting for the peer's delayed ACK.
      boost::system::error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      // live is counted before the spawn, and Slot returns the count even if the session coroutine
      // never starts.
      ++live;
      asio::co_spawn(ex, session(std::move(sock), id, Slot(self)), asio::detached);
    }
  }

  // "10s", or "200ms" for a deadline that is not whole seconds.
  static std::string durationText(Clock::duration d) {
    // 10000 ms gives "10s", and 1500 ms gives "1500ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  }

  // The target is split at the first '?'. "/a?b=1" gives path "/a" and query "b=1". Without a '?',
  // the path is the whole target and the query stays empty.
  static HttpServerRequest toRequest(const http::request<http::string_body>& m, uint64_t id) {
    HttpServerRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    r.connectionId = id;
    return r;
  }

  // Answers as HTTP/1.1. keep_alive sets the Connection header, and prepare_payload fills in
  // Content-Length from the body.
  static http::response<http::string_body> toMessage(HttpServerResponse&& r, bool keepAlive) {
    http::response<http::string_body> m;
    m.result(static_cast<unsigned>(r.status));
    m.version(11);
    for (auto& [k, v] : r.headers) m.insert(k, v);
    m.body() = std::move(r.body);
    m.keep_alive(keepAlive);
    m.prepare_payload();
    return m;
  }

  // One counted connection, from its accept to the end of its session (or of a session that
  // never ran).
  struct Slot {
    // A moved-from Slot has a null im, so only the final owner lowers live. Assignment is deleted
    // so that no count is ever dropped or doubled.
    std::shared_ptr<Impl> im;
    explicit Slot(std::shared_ptr<Impl> i) : im(std::move(i)) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (im) --im->live;
    }
  };

  asio::awaitable<void> session(tcp::socket sock, uint64_t id, Slot slot) {
    auto self = shared_from_this();
    // Plain connections use the same stream type as TLS ones, built on a plain context.
    auto s = std::make_unique<NetStream>(std::move(sock), tls ? *tls : detail::plainContext());
    // The stream's next operations end with a timeout after d; none when d is 0.
    auto deadline = [&s](Clock::duration d) {
      if (d > Clock::duration{}) s->tcp().expires_after(d);
      else s->tcp().expires_never();
    };
    // Forget erases the entry on every exit, co_return included.
    open[id] = s.get();
    struct Forget {
      Impl* im;
      uint64_t id;
      ~Forget() { im->open.erase(id); }
    } forget{this, id};
    // stop may have run between the spawn and this point, after it had already walked open without
    // seeing this session.
    if (stopped) co_return;

    if (tls) {
      // The handshake gets 10 s. If it fails, the session ends without logging.
      s->tcp().expires_after(std::chrono::seconds(10));
      auto [hec] = co_await s->tls().async_handshake(detail::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      s->setTls(true);
      s->tcp().expires_never();
    }

    beast::flat_buffer buf;
    for (;;) {
      // Idle until the next request's first byte; from there the request has its own deadline.
      if (buf.size() == 0) {
        deadline(opts.idleTimeout);
        auto [iec, in] = co_await s->async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (iec) break;
        buf.commit(in);
      }
      deadline(opts.requestTimeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(opts.maxBodyBytes);
      parser.header_limit(64 * 1024);
      // A body announced too large is refused with the header, before a byte of it is read;
      // a chunked one when it passes the limit.
      auto [rec, hn] = co_await http::async_read_header(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
      // Reading the header first makes an announced Content-Length over the limit fail before any
      // body is read.
      if (!rec) std::tie(rec, std::ignore) = co_await http::async_read(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (rec == http::error::body_limit) {
        log::warn("server: request body over {} bytes refused", opts.maxBodyBytes);
        if (opts.onRefused) opts.onRefused("body_too_large");
        // The 413 answer is written under the idle deadline, and its write error is ignored
        // because the connection closes right after.
        deadline(opts.idleTimeout);
        auto m = toMessage(HttpServerResponse{413, {}, "request body too large\n"}, false);
        co_await http::async_write(*s, m, asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (rec) {
        // Only a timeout is reported. Other read errors, such as the peer closing, end the session
        // silently.
        if (rec == beast::error::timeout) {
          log::warn("server: a request not read in {}: connection closed", durationText(opts.requestTimeout));
          if (opts.onRefused) opts.onRefused("request_timeout");
        }
        break;
      }
      // No deadline applies while the handler runs.
      s->tcp().expires_never();
      auto msg = parser.release();
      auto req = toRequest(msg, id);

      if (beast::websocket::is_upgrade(msg)) {
        std::optional<HttpServerResponse> refusal;
        // Without a WebSocket session every upgrade gets 404. Without an upgrade check every
        // upgrade is accepted.
        if (!wsSession) refusal = HttpServerResponse{404, {}, "no websocket here\n"};
        else if (upgradeCheck) refusal = upgradeCheck(req);
        if (refusal) {
          auto m = toMessage(std::move(*refusal), false);
          co_await http::async_write(*s, m, asio::as_tuple(asio::use_awaitable));
          break;
        }
        // The stream passes to acceptWebSocket, so from here on stop reaches this connection
        // through openWs. The check on stopped below covers a stop that happens during the
        // upgrade.
        open.erase(id);
        auto conn = co_await detail::acceptWebSocket(std::move(s), msg, opts.wsReadLimit, opts.wsReadBufferBytes);
        if (!conn.ok()) co_return;
        auto c = conn.value();
        if (stopped) {
          c->close();
          co_return;
        }
        openWs[id] = c;
        // An exception from the session is logged, and the connection is still closed and
        // forgotten.
        try {
          co_await wsSession(c, std::move(req));
        } catch (const std::exception& e) {
          log::error("server: websocket session failed: {}", e.what());
        }
        c->close();
        openWs.erase(id);
        co_return;
      }

      HttpServerResponse resp;
      if (!handler) {
        resp = HttpServerResponse{404, {}, "not found\n"};
      } else {
        try {
          resp = co_await handler(req);
        } catch (const std::exception& e) {
          // A handler exception becomes a 500 whose body is the exception text.
          resp = HttpServerResponse{500, {}, std::string(e.what()) + "\n"};
        }
      }
      // Leaving the loop closes the stream without writing anything.
      if (resp.closeWithoutAnswer) break;
      // Once stopped, answers carry Connection: close and the loop ends after the write.
      bool keepAlive = msg.keep_alive() && !stopped;
      auto m = toMessage(std::move(resp), keepAlive);
      deadline(opts.idleTimeout);
      error_code wec;
      if (msg.method() == http::verb::head) {
        // The answer's headers as a GET would have them (its Content-Length included), no body.
        http::response<http::empty_body> head(std::move(m.base()));
        std::tie(wec, std::ignore) = co_await http::async_write(*s, head, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(*s, m, asio::as_tuple(asio::use_awaitable));
      }
      if (wec || !keepAlive) break;
    }
    s->close();
  }
};

HttpServer::HttpServer(Executor ex, HttpServerOptions opts) : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}
// Impl itself lives on until its coroutines finish.
HttpServer::~HttpServer() { impl_->stop(); }

void HttpServer::setHandler(Handler h) { impl_->handler = std::move(h); }
void HttpServer::setWebSocketHandler(UpgradeCheck check, WsSession session) {
  impl_->upgradeCheck = std::move(check);
  impl_->wsSession = std::move(session);
}

Result<uint16_t> HttpServer::listen(uint16_t port) { return listen("127.0.0.1", port); }

Result<uint16_t> HttpServer::listen(std::string_view host, uint16_t port) {
  auto& im = *impl_;
  // The TLS context is built on the first listen only. If the certificate or key fails, nothing is
  // bound and tls stays unset.
  if (im.opts.tls && !im.tls) {
    auto ctx = std::make_unique<detail::ssl::context>(detail::ssl::context::tls_server);
    error_code ec;
    ctx->set_options(detail::ssl::context::default_workarounds | detail::ssl::context::no_sslv2 |
                     detail::ssl::context::no_sslv3);
    // Any value other than v1_3 maps to TLS 1.2.
    auto version = [](TlsVersion v) { return v == TlsVersion::v1_3 ? TLS1_3_VERSION : TLS1_2_VERSION; };
    if (im.opts.tlsMin) SSL_CTX_set_min_proto_version(ctx->native_handle(), version(*im.opts.tlsMin));
    if (im.opts.tlsMax) SSL_CTX_set_max_proto_version(ctx->native_handle(), version(*im.opts.tlsMax));
    ctx->use_certificate_chain(asio::buffer(im.opts.tls->certChainPem), ec);
    if (ec) return Error("server: certificate: " + ec.message());
    ctx->use_private_key(asio::buffer(im.opts.tls->privateKeyPem), detail::ssl::context::pem, ec);
    if (ec) return Error("server: private key: " + ec.message());
    im.tls = std::move(ctx);
  }
  error_code ec;
  // An IPv6 literal is bracketed for messages, so "::1" with port 8080 gives "[::1]:8080".
  const std::string where = (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host)) +
                            ":" + std::to_string(port);
  tcp::endpoint ep;
  // A literal address is used as is. Otherwise the name is resolved synchronously and its first
  // endpoint is taken.
  if (auto addr = asio::ip::make_address(std::string(host), ec); !ec) {
    ep = tcp::endpoint(addr, port);
  } else {
    tcp::resolver resolver(im.ex);
    auto found = resolver.resolve(std::string(host), std::to_string(port), ec);
    if (ec || found.empty()) return Error("server: listen " + where + ": " + (ec ? ec.message() : "no address"));
    ep = found.begin()->endpoint();
  }
  // Each step runs only if the previous one succeeded. On failure the acceptor is closed so a
  // later listen can open it again.
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error err("server: listen " + where + ": " + ec.message());
    im.acceptor.close(ec);
    return err;
  }
  // With port 0 this reads back the port the system chose.
  im.port = im.acceptor.local_endpoint().port();
  asio::co_spawn(im.ex, im.acceptLoop(), asio::detached);
  return im.port;
}

uint16_t HttpServer::port() const { return impl_->port; }
std::string HttpServer::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}
void HttpServer::stop() { impl_->stop(); }
uint64_t HttpServer::connectionsAccepted() const { return impl_->accepted; }
uint64_t HttpServer::acceptErrors() const { return impl_->acceptErrors; }
uint64_t HttpServer::connectionsRefused() const { return impl_->refused; }
std::size_t HttpServer::connectionsOpen() const { return impl_->live; }

std::string acceptErrorText(const error_code& ec) {
  if (ec == asio::error::no_descriptors) return "too many open files (the process is out of file descriptors)";
  // ENFILE is compared in the system category, since asio has no named error for it.
  if (ec == boost::system::error_code(ENFILE, boost::system::system_category()))
    return "too many open files in the system (the system is out of file descriptors)";
  return ec.message();
}

Clock::duration nextAcceptDelay(Clock::duration previous) {
  // A zero or negative previous delay starts a run at 5 ms. After that: 10, 20, ..., 640, then
  // 1000 ms and no more.
  if (previous <= Clock::duration{}) return kAcceptRetryFirst;
  return std::min<Clock::duration>(previous * 2, kAcceptRetryMax);
}

}  // namespace aster::net
