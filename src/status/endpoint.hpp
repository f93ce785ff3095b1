#pragma once
// The service's endpoint for operators on metrics_addr, served on the service's event loop:
// /metrics (the registry's text exposition), /healthz (the links and the venue status as
// JSON, 200 when every link is up, 503 otherwise) and /readyz (200 once start-up finished,
// 503 before).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/metrics.hpp"
#include "net/server.hpp"

namespace aster {

class AsterVenueStatus;

// "2026-12-16T10:00:00Z" of a Unix time in ns (to the second, UTC).
std::string rfc3339(int64_t unixNs);

// The /healthz answer: every link of the registry (hub, market, user streams) and the venue
// status; up when the hub, the market stream and every user stream are up.
struct HealthAnswer {
  bool up = false;
  std::string body;
};
// TradingStates: account -> its trading state ("trading_states" in the answer; it does not
// change the status).
using TradingStateList = std::vector<std::pair<std::string, std::string>>;
HealthAnswer healthOf(const metrics::Registry& reg, std::string_view venueStatus, int64_t venueSinceUnixNs,
                      const TradingStateList& TradingStates = {});

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The endpoint shares the event loop and the descriptors with the order path: it holds few
// connections, none of them long, and reads no request body worth the name.
struct MetricsEndpointOptions {
  std::size_t maxConnections = 32;
  Clock::duration requestTimeout = std::chrono::seconds(10);
  Clock::duration idleTimeout = std::chrono::seconds(30);
  std::size_t maxBodyBytes = 1024;
};

class MetricsEndpoint {
 public:
  // reg must outlive the endpoint; the venue status may be given later (before it is, the
  // venue reads "reconnecting").
  MetricsEndpoint(Executor ex, metrics::Registry& reg, MetricsEndpointOptions opts = {});
  void setVenueStatus(const AsterVenueStatus* vs) { venue_ = vs; }
  // The accounts' trading states, asked at each /healthz.
  void setTradingStates(std::function<TradingStateList()> fn) { trading_ = std::move(fn); }
  // Start-up finished: /readyz answers 200 from now on.
  void setReady() { ready_ = true; }

  // Binds "host:port" and starts serving; returns the bound port.
  Result<uint16_t> listen(std::string_view host, uint16_t port);
  net::HttpServerResponse answer(const net::HttpServerRequest& req);
  // The server underneath, for its counts.
  const net::HttpServer& server() const { return *server_; }

 private:
  metrics::Registry& reg_;
  const AsterVenueStatus* venue_ = nullptr;
  std::function<TradingStateList()> trading_;
  bool ready_ = false;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace aster
