#pragma once
// Internal to src/net: the one byte stream under HTTP and WebSocket, plain or TLS, and the dial
// path (proxy tunnel, TLS). Includes Beast and SSL, so only the network units include it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/url.hpp"

namespace aster::net::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// A TCP stream that is either plain or TLS, chosen at run time, so that HTTP and WebSocket code
// is instantiated once for both. Timeouts are those of the underlying beast::tcp_stream.
class NetStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  NetStream(const executor_type& ex, ssl::context& tlsCtx) : ssl_(beast::tcp_stream(ex), tlsCtx) {}
  NetStream(tcp::socket sock, ssl::context& tlsCtx) : ssl_(beast::tcp_stream(std::move(sock)), tlsCtx) {}
  NetStream(NetStream&&) = default;
  NetStream& operator=(NetStream&&) = delete;

  executor_type get_executor() noexcept { return ssl_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return ssl_.next_layer(); }
  beast::tcp_stream& tcp() noexcept { return ssl_.next_layer(); }
  ssl::stream<beast::tcp_stream>& tls() noexcept { return ssl_; }
  bool isTls() const noexcept { return tls_; }
  void setTls(bool on) noexcept { tls_ = on; }

  // Closes the socket at once: every pending operation completes with an error.
  void close() noexcept {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }

  // Writes what a plain connection's socket takes at once, without waiting: the bytes written
  // (on a healthy link, all of them), 0 over TLS (its records go through the TLS stream) or when
  // the socket takes nothing now. ec is set only for a real failure. The caller writes the rest
  // with async_write_some; a write done here costs no pass of the executor and no timer.
  template <class ConstBufferSequence>
  std::size_t writeNow(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (tls_) return 0;
    auto& sock = tcp().socket();
    if (!sock.non_blocking()) {
      sock.non_blocking(true, ec);
      if (ec) {
        ec = {};
        return 0;
      }
    }
    const std::size_t n = sock.write_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      return 0;
    }
    return ec ? 0 : n;
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          if (tls_)
            ssl_.async_read_some(b, std::move(h));
          else
            ssl_.next_layer().async_read_some(b, std::move(h));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          if (tls_)
            ssl_.async_write_some(b, std::move(h));
          else
            ssl_.next_layer().async_write_some(b, std::move(h));
        },
        handler, buffers);
  }

 private:
  ssl::stream<beast::tcp_stream> ssl_;
  bool tls_ = false;
};

// WebSocket teardown (after a close frame): drop the TCP connection; no TLS close_notify wait.
inline void teardown(beast::role_type, NetStream& s, error_code& ec) {
  ec = {};
  s.close();
}

template <class TeardownHandler>
void async_teardown(beast::role_type, NetStream& s, TeardownHandler&& handler) {
  s.close();
  boost::asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { h(error_code{}); });
}

// A context for plain streams (an ssl::stream needs one even when TLS is never started).
ssl::context& plainContext();

// A TLS client context that verifies peers against the system trust store (honouring
// SSL_CERT_FILE and SSL_CERT_DIR). Verification is never switched off.
std::shared_ptr<ssl::context> makeClientTlsContext();

// The earlier of now + timeout and the context's deadline.
std::optional<Clock::time_point> requestDeadline(const Context& ctx, std::optional<Clock::duration> timeout);

// Maps a failed network operation to an error value: the context's own error when it ended,
// "context deadline exceeded" when the stream's deadline passed, else "op: message".
Error netError(const Context& ctx, std::string_view op, const error_code& ec);

// Opens a connection to target's host and port, through `proxy` when given (HTTP CONNECT), then
// TLS when `tlsCtx` is given (SNI and host name verification). The stream's expiry is set to
// `deadline` before anything is sent and left so; the end of ctx closes the socket.
boost::asio::awaitable<Result<std::unique_ptr<NetStream>>> dial(const Context& ctx, const Url& target,
                                                                const std::optional<Url>& proxy,
                                                                ssl::context* tlsCtx,
                                                                std::optional<Clock::time_point> deadline);

}  // namespace aster::net::detail
