#pragma once
// A small loopback HTTP(S) server with WebSocket upgrade, for local services and tests: binds
// 127.0.0.1 (port 0 picks a free port), keep-alive, coroutine handlers. Beast stays out of
// this header.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace aster::net {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', still escaped
  HttpHeaders headers;
  std::string body;
  uint64_t connectionId = 0;  // the same for requests on one kept-alive connection
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Close the connection without writing anything: a peer that went away mid-request.
  bool closeWithoutAnswer = false;
};

struct TlsPem {
  std::string certChainPem;
  std::string privateKeyPem;
};

enum class TlsVersion { v1_2, v1_3 };

struct HttpServerOptions {
  std::optional<TlsPem> tls;  // HTTPS and WSS when set
  // A larger request body is refused with 413 and the connection closed, unread when its
  // length is announced.
  std::size_t maxBodyBytes = 64u * 1024 * 1024;
  // Bounds for a server that shares its process with more important work; 0 for none.
  std::size_t maxConnections = 0;      // connections open at once; more are closed as soon as accepted
  Clock::duration requestTimeout{};    // from a request's first byte to its last
  Clock::duration idleTimeout{};       // waiting for the next request, and writing an answer
  // Told of each connection the server closes itself, by reason: "too_many_connections",
  // "body_too_large" (answered 413) or "request_timeout". Must return at once.
  std::function<void(std::string_view reason)> onRefused;
  std::size_t wsReadLimit = 16u * 1024 * 1024;
  std::size_t wsReadBufferBytes = 0;  // as WsDialOptions::readBufferBytes, for upgraded connections
  // The protocol versions accepted (tests pin one); the library's range when unset.
  std::optional<TlsVersion> tlsMin, tlsMax;
};

// The wait after a failed accept: 5 ms after the first of a run of failures, then twice the
// previous one, at most 1 s.
inline constexpr Clock::duration kAcceptRetryFirst = std::chrono::milliseconds(5);
inline constexpr Clock::duration kAcceptRetryMax = std::chrono::seconds(1);
Clock::duration nextAcceptDelay(Clock::duration previous);
// What a failed accept says in the log: running out of descriptors named as such.
std::string acceptErrorText(const boost::system::error_code& ec);

class HttpServer {
 public:
  using Handler = std::function<asio::awaitable<HttpServerResponse>(const HttpServerRequest&)>;
  // Decides on an upgrade request: nullopt accepts it, a response refuses it with that answer.
  using UpgradeCheck = std::function<std::optional<HttpServerResponse>(const HttpServerRequest&)>;
  // Runs an accepted WebSocket connection; the connection is closed when it returns.
  using WsSession = std::function<asio::awaitable<void>(std::shared_ptr<WsConn>, HttpServerRequest)>;

  explicit HttpServer(Executor ex, HttpServerOptions opts = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void setHandler(Handler h);  // without one every plain request gets 404
  void setWebSocketHandler(UpgradeCheck check, WsSession session);

  // Binds 127.0.0.1:port and starts accepting; returns the bound port.
  Result<uint16_t> listen(uint16_t port = 0);
  // Binds host:port instead (an address, or a name resolved once now), for a service's own
  // endpoint on the address it was configured with.
  Result<uint16_t> listen(std::string_view host, uint16_t port);
  uint16_t port() const;
  // "<scheme>://127.0.0.1:<port>"
  std::string url(std::string_view scheme) const;

  // Stops accepting and closes every open connection, WebSocket ones included.
  void stop();
  uint64_t connectionsAccepted() const;
  // Accepts that failed (out of descriptors, say); each is followed by a growing wait.
  uint64_t acceptErrors() const;
  // Connections closed at once because maxConnections were open.
  uint64_t connectionsRefused() const;
  // Connections open now, plain and upgraded.
  std::size_t connectionsOpen() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace aster::net
