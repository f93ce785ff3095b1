#include "status/endpoint.hpp"

#include <ctime>

#include "json/writer.hpp"
#include "status/venue_status.hpp"

namespace aster {

std::string rfc3339(int64_t unixNs) {
  const std::time_t secs = static_cast<std::time_t>(unixNs / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

namespace {
void linkObject(json::Writer& w, const metrics::LinkState& s) {
  w.beginObject();
  w.key("up").boolean(s.up);
  w.field("since", rfc3339(s.sinceUnixNs));
  w.endObject();
}
}  // namespace

HealthAnswer healthOf(const metrics::Registry& reg, std::string_view venueStatus, int64_t venueSinceUnixNs,
                      const TradingStateList& TradingStates) {
  const metrics::LinkState none;  // a link never registered is down
  auto stateOf = [&](const std::string& link) -> const metrics::LinkState& {
    auto it = reg.links().find({link, ""});
    return it == reg.links().end() ? none : it->second;
  };
  const auto& hub = stateOf("hub");
  const auto& market = stateOf("market");
  HealthAnswer out;
  out.up = hub.up && market.up;
  for (const auto& [key, state] : reg.links())
    if (key.first == "user") out.up = out.up && state.up;

  json::Writer w(out.body);
  w.beginObject();
  w.field("status", out.up ? "up" : "down");
  w.key("hub");
  linkObject(w, hub);
  w.key("market");
  linkObject(w, market);
  w.key("user_streams").beginObject();
  for (const auto& [key, state] : reg.links()) {
    if (key.first != "user") continue;
    w.key(key.second);
    linkObject(w, state);
  }
  w.endObject();
  w.key("venue_status").beginObject();
  w.field("status", venueStatus.empty() ? std::string_view("reconnecting") : venueStatus);
  w.field("since", rfc3339(venueSinceUnixNs));
  w.endObject();
  if (!TradingStates.empty()) {
    w.key("trading_states").beginObject();
    for (const auto& [account, state] : TradingStates) w.field(account, state);
    w.endObject();
  }
  w.endObject();
  w.out();  // the body trimmed to what was written
  return out;
}

namespace {
net::HttpServerOptions serverOptions(const MetricsEndpointOptions& o, metrics::Registry& reg) {
  net::HttpServerOptions s;
  s.onRefused = [&reg](std::string_view reason) { reg.endpointRefused(reason).inc(); };
  s.maxConnections = o.maxConnections;
  s.requestTimeout = o.requestTimeout;
  s.idleTimeout = o.idleTimeout;
  s.maxBodyBytes = o.maxBodyBytes;
  return s;
}
}  // namespace

MetricsEndpoint::MetricsEndpoint(Executor ex, metrics::Registry& reg, MetricsEndpointOptions opts)
    : reg_(reg), server_(std::make_unique<net::HttpServer>(std::move(ex), serverOptions(opts, reg))) {
  server_->setHandler([this](const net::HttpServerRequest& req) -> asio::awaitable<net::HttpServerResponse> {
    co_return answer(req);
  });
}

Result<uint16_t> MetricsEndpoint::listen(std::string_view host, uint16_t port) { return server_->listen(host, port); }

net::HttpServerResponse MetricsEndpoint::answer(const net::HttpServerRequest& req) {
  net::HttpServerResponse r;
  if (req.method != "GET" && req.method != "HEAD") {
    r.status = 405;
    r.headers.emplace_back("Allow", "GET, HEAD");
    r.body = "method not allowed\n";
    return r;
  }
  if (req.path == "/metrics") {
    r.headers.emplace_back("Content-Type", std::string(kMetricsContentType));
    r.body = reg_.scrape();
  } else if (req.path == "/healthz") {
    const TradingStateList trading = trading_ ? trading_() : TradingStateList{};
    auto h = venue_ ? healthOf(reg_, venue_->status(), venue_->since(), trading) : healthOf(reg_, {}, 0, trading);
    r.status = h.up ? 200 : 503;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(h.body);
  } else if (req.path == "/readyz") {
    r.status = ready_ ? 200 : 503;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = ready_ ? "ready" : "starting";
  } else {
    r.status = 404;
    r.body = "not found\n";
  }
  return r;
}

}  // namespace aster
