#pragma once
// The simulator's inside, shared by its parts: rest.cpp answers the REST API, streams.cpp the
// WebSocket streams, sim.cpp starts and stops them and holds the public face. The venue's
// state (book, accounts, orders, clock) is the Engine's; everything here is about connections.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "exchangesim/engine.hpp"
#include "exchangesim/sim.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"

namespace aster::sim {

using net::HttpServerRequest;
using net::HttpServerResponse;

HttpServerResponse jsonResponse(int status, std::string body);
// An error as the venue answers it: {"code":...,"msg":...}.
HttpServerResponse venueError(int status, int code, std::string_view msg);

struct ListenKey {
  std::string user;
  int64_t expiresAt = 0;
};

// One WebSocket connection: a market connection with its subscriptions, or a user stream.
struct Session {
  explicit Session(Context c) : ctx(std::move(c)) {}
  Clock::time_point opened = Clock::now();
  std::shared_ptr<net::WsConn> conn;
  bool market = true;
  std::string listenKey;
  std::string user;
  std::set<std::string> streams;
  Queue<std::string> out{8192};
  Context ctx;
  bool closeWhenFlushed = false;
};

struct SimExchange::Impl : std::enable_shared_from_this<Impl>, Streams {
  Impl(Executor e, SimOptions o);

  Executor ex;
  Engine engine;
  const SimOptions& opts;  // the engine's
  Context root;
  net::HttpServer server;
  bool paused = false;
  bool listening = false;

  std::map<std::string, ListenKey> keys;
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, std::map<int64_t, int64_t>> nonces;  // signer -> nonce -> nonce ms

  int refuseDials = 0, refuseStatus = 0;
  Clock::duration restDelay{};
  std::map<std::string, std::pair<int, std::string>> overrides;  // "METHOD path"
  std::deque<ReceivedRequest> received;  // the most recent opts.requestLogLimit recorded
  size_t receivedDropped = 0;            // recorded ones no longer kept
  size_t requestTotal = 0;               // every request, recorded or not
  Waker receivedWaker;
  std::optional<RateLimitFault> rateLimitFault;
  std::function<void(const ReceivedRequest&)> requestHook;

  void vlog(std::string_view s) const;

  // ---- streams (streams.cpp) --------------------------------------------------------------
  void market(std::initializer_list<std::string> names, const std::function<std::string()>& build) override;
  bool user(const std::string& user, const std::string& text) override;
  // True when the text was queued for the connection.
  static bool push(const std::shared_ptr<Session>& s, std::string text);
  void expireKeys();
  void endListenKey(const std::string& key, int64_t now);
  std::optional<HttpServerResponse> checkUpgrade(const HttpServerRequest& req);
  asio::awaitable<void> runSession(std::shared_ptr<Impl> self, std::shared_ptr<net::WsConn> conn, HttpServerRequest req);
  asio::awaitable<void> writeLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::shared_ptr<Session> s);
  void onMarketMessage(const std::shared_ptr<Session>& sp, const std::string& text);

  // ---- REST (rest.cpp) --------------------------------------------------------------------
  struct Signed {
    std::string user;
    std::vector<KV> params;
  };
  asio::awaitable<HttpServerResponse> handleHttp(std::shared_ptr<Impl> self, HttpServerRequest req);
  std::optional<HttpServerResponse> verify(const HttpServerRequest& req, ReceivedRequest& rec, Signed& out);
  bool injectRestFault(HttpServerResponse& resp, ReceivedRequest& rec);
  std::optional<HttpServerResponse> takeRateLimit(const HttpServerRequest& req);
  HttpServerResponse route(const HttpServerRequest& req, ReceivedRequest& rec);
  HttpServerResponse orderAnswer(const Result<const Order*>& r);
  HttpServerResponse exchangeInfo();
  std::string orderJSON(const Order& o);
  void writeOrder(json::Writer& w, const Order& o);
  HttpServerResponse openOrders(Account& a, const std::vector<KV>& ps);
  std::string newKey();
  HttpServerResponse createListenKey(Account& a);
  HttpServerResponse keepAlive(Account& a, const std::vector<KV>& ps);
  HttpServerResponse deleteListenKey(Account& a, const std::vector<KV>& ps);
  HttpServerResponse accountInfo(Account& a);
  HttpServerResponse positionRisk(Account& a, const std::vector<KV>& ps);
  HttpServerResponse positionSide(Account& a, const std::vector<KV>& ps);
  HttpServerResponse incomeHistory(Account& a, const std::vector<KV>& ps);

  // ---- life (sim.cpp) ---------------------------------------------------------------------
  asio::awaitable<void> depthLoop(std::shared_ptr<Impl> self);
  asio::awaitable<void> markLoop(std::shared_ptr<Impl> self);
  asio::awaitable<void> keyLoop(std::shared_ptr<Impl> self);
  Result<uint16_t> listen(uint16_t port);
  void stop();
};

}  // namespace aster::sim
