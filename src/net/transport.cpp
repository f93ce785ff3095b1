/*
 * Builds a client connection in stages: resolve the hop's name within the context and the
 * deadline, open TCP under the stream's expiry, send an HTTP CONNECT through the proxy when one is
 * given, then run the TLS handshake with SNI and a host name check. Each stage awaits the one
 * before it on the same NetStream. A context registration closes the socket, so when ctx ends
 * every pending step fails. netError and the handshake branch then check ctx first and report the
 * context's own error, not the socket error that the close caused. The file also holds the shared
 * plain TLS context, the client TLS context factory and the deadline helper.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "core/format.hpp"
#include "net/stream.hpp"

namespace aster::net::detail {

namespace asio = boost::asio;

// A function-local static is built once and shared by every plain stream. No handshake runs on it,
// because tls_ stays false for those streams.
ssl::context& plainContext() {
  static ssl::context ctx(ssl::context::tls);
  return ctx;
}

std::shared_ptr<ssl::context> makeClientTlsContext() {
  // Any version from TLS 1.2 up, so TLS 1.3 is offered (tlsv12_client would pin 1.2 alone).
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The options and the minimum protocol version both shut out everything below TLS 1.2.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // a missing store shows up as a verification failure
  // Peer verification is required at context level, and dial requires it again on each stream.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Example: the context's deadline is now+5s. A timeout of 2s gives now+2s, and a timeout of 10s
// keeps now+5s. With no context deadline and no timeout the result is nullopt, meaning no limit.
std::optional<Clock::time_point> requestDeadline(const Context& ctx, std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> d = ctx.deadline();
  if (timeout) {
    auto t = Clock::now() + *timeout;
    if (!d || t < *d) d = t;
  }
  return d;
}

// ctx.done() is checked first because the onDone close turns an ended context into an ordinary
// socket error here. beast::error::timeout means the tcp_stream's expiry passed.
Error netError(const Context& ctx, std::string_view op, const error_code& ec) {
  if (ctx.done()) return ctx.err();
  if (ec == beast::error::timeout) return Context::deadlineError();
  std::string msg = ec.message();
  if (ec == asio::error::eof) msg = "EOF";
  if (op.empty()) return Error(std::move(msg), ErrorKind::network);
  return Error(std::string(op) + ": " + msg, ErrorKind::network);
}

namespace {

// The waiting coroutine and the detached resolver share this state through a shared_ptr, so either
// one may finish first. The timer serves only as a wake-up: it is cancelled when the lookup ends
// or ctx ends, and it fires at the deadline.
struct ResolveState {
  explicit ResolveState(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool finished = false;
  error_code ec;
  tcp::resolver::results_type results;
};

// Name resolution cannot be cancelled here, so it runs on its own and we stop waiting for it
// when the context or the deadline ends.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Context& ctx, const std::string& host,
                                                             uint16_t port, std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  error_code aec;
  // An IP literal skips DNS and becomes a single-endpoint result.
  auto addr = asio::ip::make_address(host, aec);
  if (!aec) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(addr, port), host, std::to_string(port));
  }
  auto st = std::make_shared<ResolveState>(ex);
  // With no deadline the timer is set to the far future, so only a cancellation wakes the waiter.
  st->timer.expires_at(deadline.value_or(Clock::time_point::max()));
  asio::co_spawn(
      ex,
      [st, host, port]() -> asio::awaitable<void> {
        tcp::resolver r(co_await asio::this_coro::executor);
        // host and port are captured by value because this detached coroutine can outlive the
        // caller's frame, for example after a timeout. Its late result then lands in st and is
        // dropped.
        auto [ec, res] = co_await r.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        st->ec = ec;
        st->results = std::move(res);
        st->finished = true;
        st->timer.cancel();
      },
      asio::detached);
  auto reg = ctx.onDone([st] { st->timer.cancel(); });
  // A cancelled wait returns an error and the loop re-checks the two flags. A wait that completes
  // without error means the timer expired, that is, the deadline passed.
  while (!st->finished && !ctx.done()) {
    auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;  // deadline
  }
  if (st->finished) {
    if (st->ec) co_return Error("dial tcp: lookup " + host + ": " + st->ec.message());
    co_return std::move(st->results);
  }
  if (ctx.done()) co_return ctx.err();
  co_return Context::deadlineError();
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL. The extra
// byte holds that NUL, and the resize drops it. Example: "user:pw" (7 bytes) gets a 13-byte buffer
// and n = 12.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Asks the proxy for a tunnel to target. The proxy's answer is read up to its blank line; any
// byte after it would belong to the tunnelled peer, which cannot have spoken first, so it is an
// error rather than something to drop silently.
asio::awaitable<Status> connectTunnel(const Context& ctx, NetStream& s, const Url& target, const Url& proxy) {
  // hp carries the effective port and brackets an IPv6 host, so the request line reads, for
  // example, "CONNECT [::1]:443 HTTP/1.1".
  auto hp = target.hostPort();
  std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (proxy.hasUserinfo()) {
    req += "Proxy-Authorization: Basic " + base64(proxy.user() + ":" + proxy.password()) + "\r\n";
  }
  req += "\r\n";
  // This goes straight to tcp() because no TLS has started yet, so the CONNECT exchange with the
  // proxy is in plain text.
  auto [wec, wn] = co_await asio::async_write(s.tcp(), asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return netError(ctx, "proxyconnect", wec);
  std::string answer;
  // A proxy answer without a blank line within 64 KiB fails the read. hdrEnd counts the bytes up
  // to and including "\r\n\r\n".
  auto [rec, hdrEnd] = co_await asio::async_read_until(s.tcp(), asio::dynamic_buffer(answer, 64 * 1024), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
  if (rec) co_return netError(ctx, "proxyconnect", rec);
  // "HTTP/1.1 200 Connection established"
  auto lineEnd = answer.find("\r\n");
  // lineEnd is always found, because the read only succeeds once "\r\n\r\n" is in answer.
  std::string_view line(answer.data(), lineEnd);
  auto sp = line.find(' ');
  int status = 0;
  std::string_view statusText;
  // Example: for "HTTP/1.1 200 Connection established", sp = 8, statusText starts at "200" and
  // status = 200. The check needs at least three characters after the space.
  if (line.starts_with("HTTP/") && sp != std::string_view::npos && line.size() >= sp + 4) {
    statusText = line.substr(sp + 1);
    for (char c : statusText.substr(0, 3)) status = status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  if (status == 0) co_return Error("proxyconnect: malformed answer from proxy");
  // A refusal carries the proxy's status code, for instance 407, along with the clipped reason
  // text.
  if (status != 200) co_return Error("proxyconnect: " + clipText(statusText), status);
  if (answer.size() > hdrEnd) co_return Error("proxyconnect: unexpected data after the proxy's answer");
  co_return Status::success();
}

}  // namespace

// A null tlsCtx means plain TCP. The stream returned has had its TLS flag set only when the
// handshake succeeded.
asio::awaitable<Result<std::unique_ptr<NetStream>>> dial(const Context& ctx, const Url& target,
                                                         const std::optional<Url>& proxy, ssl::context* tlsCtx,
                                                         std::optional<Clock::time_point> deadline) {
  if (ctx.done()) co_return ctx.err();
  if (deadline && *deadline <= Clock::now()) co_return Context::deadlineError();
  // The TCP connection goes to the proxy when one is given. target is still used for the CONNECT
  // line and for the TLS name.
  const Url& hop = proxy ? *proxy : target;
  auto host = hop.host();
  auto port = hop.effectivePort();
  // A port of 0 comes from a scheme with no known default and no explicit port.
  if (host.empty() || port == 0) co_return Error("dial tcp: missing address in " + redactURL(hop.str()));

  auto eps = co_await resolve(ctx, host, port, deadline);
  if (!eps.ok()) co_return eps.error();

  auto ex = co_await asio::this_coro::executor;
  // A plain dial still needs some context to build the ssl::stream, so the shared plain one is
  // used.
  auto s = std::make_unique<NetStream>(ex, tlsCtx ? *tlsCtx : plainContext());
  // The expiry is set before connecting, so a single deadline covers connect, CONNECT and the
  // handshake.
  if (deadline)
    s->tcp().expires_at(*deadline);
  else
    s->tcp().expires_never();
  NetStream* raw = s.get();
  // Closing the socket from the context's end makes whichever step is pending complete with an
  // error.
  auto reg = ctx.onDone([raw] { raw->close(); });

  auto [cec, ep] = co_await s->tcp().async_connect(*eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return netError(ctx, "dial tcp " + hop.hostPort(), cec);
  s->tcp().socket().set_option(tcp::no_delay(true));

  if (proxy) {
    auto st = co_await connectTunnel(ctx, *s, target, *proxy);
    if (!st.ok()) co_return st.error();
  }

  if (tlsCtx) {
    // The name checked is the target's, not the proxy's, because TLS runs end to end through the
    // tunnel.
    auto name = target.host();
    error_code aec;
    asio::ip::make_address(name, aec);
    bool isAddress = !aec;  // no SNI for IP literals
    if (!isAddress && !SSL_set_tlsext_host_name(s->tls().native_handle(), name.c_str())) {
      co_return Error("tls: cannot set server name");
    }
    s->tls().set_verify_mode(ssl::verify_peer);
    // The condition preverified && !ok holds only when the chain itself passed, so a chain error
    // already recorded is never overwritten with a name mismatch.
    s->tls().set_verify_callback([name, isAddress](bool preverified, ssl::verify_context& vc) {
      bool ok = ssl::host_name_verification(name)(preverified, vc);
      // Name the failure: the checker itself leaves no reason behind.
      if (preverified && !ok)
        X509_STORE_CTX_set_error(vc.native_handle(),
                                 isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
      return ok;
    });
    // Errors are mapped in the same order as in netError. The certificate verify result, when
    // there is one, is added to the message.
    auto [hec] = co_await s->tls().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (ctx.done()) co_return ctx.err();
      if (hec == beast::error::timeout) co_return Context::deadlineError();
      std::string msg = hec.message();
      long vr = SSL_get_verify_result(s->tls().native_handle());
      if (vr != X509_V_OK) msg += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
      co_return Error("tls: " + msg);
    }
    // Set only after a successful handshake; from here on, reads and writes go through the TLS
    // layer.
    s->setTls(true);
  }
  co_return std::move(s);
}

}  // namespace aster::net::detail
