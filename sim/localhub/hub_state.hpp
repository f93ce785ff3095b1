#pragma once
// The local hub's insides, shared by its parts: hub.cpp (publishing, routes, the public
// interface), conns.cpp (WebSocket connections) and http.cpp (the queries and the tools' control
// API). Everything runs on the executor's one thread.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/queue.hpp"
#include "localhub/hub.hpp"
#include "localhub/store.hpp"
#include "net/server.hpp"

namespace aster::localhub {

inline net::HttpServerResponse answer(int status, std::string body, std::string_view contentType = "text/plain; charset=utf-8") {
  net::HttpServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return r;
}

inline net::HttpServerResponse jsonAnswer(std::string body) { return answer(200, std::move(body), "application/json"); }

// Error texts quote what the client sent; keep them short.
inline std::string clip(std::string_view s) { return quote(s.size() > 64 ? s.substr(0, 64) : s); }

struct Conn {
  uint64_t id = 0;
  std::string name;
  std::string cid;
  net::HttpHeaders headers;
  std::vector<std::string> subs;
  std::shared_ptr<net::WsConn> ws;
  std::deque<std::shared_ptr<const std::string>> out;  // bounded by maxOutboundQueue
  Waker wake;
  Context ctx;
  bool closed = false;
  bool silent = false;  // after its first message: neither read nor written
  Clock::time_point stalledUntil{};  // not read before then (a read already waiting still ends)
  uint64_t pings = 0;
};

struct LocalHub::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, LocalHubOptions o)
      : ex(e),
        opts(std::move(o)),
        life(Context::background(e)),
        server(e, net::HttpServerOptions{.maxBodyBytes = 64u * 1024 * 1024, .wsReadLimit = opts.maxFrameBytes}),
        store(opts.maxDurablePerTopic, opts.maxDurableTotal),
        orders(opts.maxOrders, opts.maxPerOrder) {}

  struct NameHolder {
    uint64_t connectionId = 0;
    Clock::time_point since;
    bool live = false;  // false between the upgrade check and the session's start
  };

  Executor ex;
  LocalHubOptions opts;
  Context life;
  net::HttpServer server;
  DurableStore store;
  OrderTracker orders;
  RouteTable routes;
  Status initStatus;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::string, NameHolder, std::less<>> names;
  std::vector<Published> record;
  std::function<void(const Published&)> onPub;
  Waker changed;
  uint64_t serial = 0;
  bool stopped = false;

  std::optional<int> refuseNext;
  int refuseAll = 0;  // every upgrade gets this status while not 0
  AckMode ack = AckMode::normal;
  std::optional<std::string> ackReason;
  bool silentAfterAck = false;
  Clock::duration delay{};
  int failStatus = 0;
  std::string failBody = "injected failure\n";

  int64_t now() const { return opts.clock ? opts.clock() : nowUnixNano(); }

  bool authorized(const net::HttpServerRequest& req) const {
    return opts.apiKey.empty() || req.header("Authorization") == "Bearer " + opts.apiKey;
  }

  // ---- connections

  std::optional<net::HttpServerResponse> checkUpgrade(const net::HttpServerRequest& req);
  std::optional<std::string> firstMessage(const Conn& c) const;

  // False when the connection's queue is full: the caller drops it.
  bool enqueue(Conn& c, std::shared_ptr<const std::string> text);
  void sendError(const std::shared_ptr<Conn>& c, std::string_view message);
  void releaseName(const Conn& c);
  void closeConn(const std::shared_ptr<Conn>& c, std::string_view reason);
  asio::awaitable<void> session(std::shared_ptr<net::WsConn> ws, net::HttpServerRequest req);
  static asio::awaitable<void> writer(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c);
  void handleFrame(const std::shared_ptr<Conn>& c, const std::string& text);

  // ---- publishing

  Status publishFrom(Envelope env, std::string_view from, uint64_t connectionId);
  Status publishChanges(const Route& r, bool deleted);
  Status upsertRoute(std::string_view text);
  bool deleteRoute(std::string_view id);
  size_t dropConnections(std::string_view name);
  size_t stallReading(std::string_view name, Clock::duration d);
  void stop();

  // ---- HTTP

  asio::awaitable<net::HttpServerResponse> handle(const net::HttpServerRequest& req);

  // Tools' control API: publish, route changes, connections and fault switches. Never
  // delayed or failed by the switches, so a tool can always turn them off again.
  net::HttpServerResponse admin(const net::HttpServerRequest& req);
};

}  // namespace aster::localhub
