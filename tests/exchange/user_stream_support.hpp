#pragma once
// Fixtures of the user-data stream tests: scripted listen keys, a loopback user-data endpoint
// at "/ws/<key>", log capture and an io_context runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchange/user_stream.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "support/co.hpp"
#include "support/env.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

namespace aster::userdata_testing {

using namespace std::chrono_literals;

using aster::testing::runIo;

using aster::testing::waitUntil;

// Captures log lines for the life of the object.
using aster::testing::LogCapture;

// Listen keys handed out in script order (an Error makes that attempt fail), then generated
// ones; keepalive calls are recorded and answered from their own script, then succeed.
class ScriptedKeys final : public ListenKeyAPI {
 public:
  struct KeepAlive {
    std::string key;
    Clock::time_point at;
  };

  std::deque<Result<std::string>> keys;
  std::deque<Status> keepAliveResults;
  std::function<void(int)> onCreate;  // called with the attempt number, from 0
  int created = 0;
  std::vector<Clock::time_point> createdAt;
  std::vector<KeepAlive> keepAlives;

  asio::awaitable<Result<std::string>> createListenKey(const Context&) override {
    const int n = created++;
    createdAt.push_back(Clock::now());
    if (onCreate) onCreate(n);
    if (!keys.empty()) {
      Result<std::string> r = std::move(keys.front());
      keys.pop_front();
      co_return r;
    }
    co_return std::string("generatedKey") + std::to_string(n);
  }

  asio::awaitable<Status> keepAliveListenKey(const Context&, std::string listenKey) override {
    keepAlives.push_back({std::move(listenKey), Clock::now()});
    if (keepAliveResults.empty()) co_return Status{};
    Status st = std::move(keepAliveResults.front());
    keepAliveResults.pop_front();
    co_return st;
  }
};

// The exchange's user-data endpoint on loopback: records each upgrade's path, refuses the
// next `refuse` upgrades with 409, keeps every accepted connection for the test to write to,
// and reads it until the client goes away.
class UserDataEndpoint {
 public:
  explicit UserDataEndpoint(Executor ex, net::HttpServerOptions opts = {}) : server_(ex, opts) {
    server_.setWebSocketHandler(
        [this](const net::HttpServerRequest& r) -> std::optional<net::HttpServerResponse> {
          paths.push_back(r.target);
          if (refuse > 0) {
            --refuse;
            return net::HttpServerResponse{409, {}, "refused\n"};
          }
          return std::nullopt;
        },
        [this](std::shared_ptr<net::WsConn> c, net::HttpServerRequest) -> asio::awaitable<void> {
          conns.push_back(c);
          acceptedAt.push_back(Clock::now());
          for (;;) {
            auto m = co_await c->read();
            if (!m.ok()) break;
          }
          ++closed;
        });
    auto port = server_.listen(0);
    EXPECT_TRUE(port.ok());
  }
  ~UserDataEndpoint() { server_.stop(); }

  std::string url(std::string_view scheme = "ws") const { return server_.url(scheme); }
  // Plain HTTP requests (the REST side of the exchange) on the same port.
  void setHandler(net::HttpServer::Handler h) { server_.setHandler(std::move(h)); }
  void stop() { server_.stop(); }

  // Sends one text message on connection i (0 = the first accepted).
  asio::awaitable<bool> send(size_t i, std::string msg) {
    if (i >= conns.size()) co_return false;
    auto st = co_await conns[i]->write(std::move(msg), Clock::now() + 5s);
    co_return st.ok();
  }

  std::vector<std::string> paths;
  std::vector<std::shared_ptr<net::WsConn>> conns;
  std::vector<Clock::time_point> acceptedAt;
  int refuse = 0;
  int closed = 0;  // server sides that saw their connection end

 private:
  net::HttpServer server_;
};

using aster::testing::NoProxyEnv;

inline const std::string kOrderEvent =
    R"({"e":"ORDER_TRADE_UPDATE","E":1700000000123,"T":1700000000120,"o":{"s":"BTCUSDT","c":"cid-1",)"
    R"("S":"BUY","o":"LIMIT","f":"GTC","q":"0.010","p":"43000.5","ap":"43000.4","sp":"0","x":"TRADE",)"
    R"("X":"PARTIALLY_FILLED","i":8886774,"l":"0.004","z":"0.006","L":"43000.3","N":"USDT","n":"0.0172",)"
    R"("T":1700000000119,"t":12345,"b":"0","a":"0","m":false,"R":false,"wt":"CONTRACT_PRICE","ot":"LIMIT",)"
    R"("ps":"BOTH","cp":false,"rp":"0"}})";

inline const std::string kAccountEvent =
    R"({"e":"ACCOUNT_UPDATE","E":1700000000200,"T":1700000000199,"a":{"m":"ORDER",)"
    R"("B":[{"a":"USDT","wb":"1000.5","cw":"1000.5","bc":"0"}],)"
    R"("P":[{"s":"BTCUSDT","pa":"-0.010","ep":"43000.5","cr":"0","up":"-1.25","mt":"cross","iw":"0","ps":"BOTH"},)"
    R"({"s":"ETHUSDT","pa":"0","ep":"0","up":"0","ps":"BOTH"}]}})";

// The client order ID of the next queued order event, "<none>" when the queue is empty.
inline std::string popCid(OrderTradeQueue& q) {
  auto o = q.tryPop();
  return o ? o->ClientOrderID : std::string("<none>");
}

// An order event for client order ID cid with an otherwise minimal order record.
inline std::string orderEventFor(const std::string& cid) {
  return R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":{"s":"BTCUSDT","c":")" + cid + R"(","i":1}})";
}

}  // namespace aster::userdata_testing
