#pragma once
// A scripted hub on loopback, for tests of the service's hub side that need exact control of
// each answer (the local hub in sim/localhub is the well-behaved one). WebSocket sessions run
// a script of the test's own; plain requests are answered by path, POST /replay per topic.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "json/reader.hpp"
#include "localhub/requests.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

namespace aster::testing {

class ScriptedHub {
 public:
  // Runs one accepted WebSocket connection (numbered from 1); returning drops it.
  using Session = std::function<asio::awaitable<void>(std::shared_ptr<net::WsConn>, net::HttpServerRequest, int)>;
  // Asked first for every plain request; nullopt leaves it to answers and replay.
  using Handler =
      std::function<asio::awaitable<std::optional<net::HttpServerResponse>>(const net::HttpServerRequest&)>;

  explicit ScriptedHub(Executor ex, Session s = nullptr) : server(ex), session(std::move(s)) {
    server.setHandler([this](const net::HttpServerRequest& r) { return answer(r); });
    server.setWebSocketHandler(
        [this](const net::HttpServerRequest& r) -> std::optional<net::HttpServerResponse> {
          requests.push_back(r);
          if (refuse) {
            if (int st = refuse(static_cast<int>(requests.size())); st != 0) return net::HttpServerResponse{st, {}, "no\n"};
          }
          return std::nullopt;
        },
        [this](std::shared_ptr<net::WsConn> c, net::HttpServerRequest r) -> asio::awaitable<void> {
          int n = ++sessions;
          if (session) co_await session(c, std::move(r), n);
        });
    EXPECT_TRUE(server.listen().ok());
  }
  ~ScriptedHub() { server.stop(); }
  ScriptedHub(const ScriptedHub&) = delete;
  ScriptedHub& operator=(const ScriptedHub&) = delete;

  std::string wsURL() const { return server.url("ws") + "/ws"; }
  // The topics of the replays asked for, in order.
  std::vector<std::string> topics() const {
    std::vector<std::string> out;
    for (const auto& r : replays) out.push_back(r.topic);
    return out;
  }

  net::HttpServer server;

  // WebSocket side.
  Session session;
  std::function<int(int)> refuse;            // an HTTP status turns down the n-th upgrade; 0 accepts it
  std::vector<net::HttpServerRequest> requests;  // every upgrade request, refused ones too
  int sessions = 0;

  // Plain requests.
  Handler handle;
  std::map<std::string, net::HttpServerResponse> answers;  // by path; a path without one gets 404
  std::map<std::string, std::function<net::HttpServerResponse()>> replay;  // POST /replay by topic; others: empty
  std::map<std::string, Context> holds;  // replay topics answered only once their context ends
  std::optional<Context> hang;           // when set, every request is answered only once it ends
  std::vector<net::HttpServerRequest> seen;
  std::vector<localhub::ReplayRequest> replays;

 private:
  asio::awaitable<net::HttpServerResponse> answer(const net::HttpServerRequest& r) {
    seen.push_back(r);
    if (hang) co_await hang->wait();
    if (handle) {
      if (auto got = co_await handle(r)) co_return *got;
    }
    if (auto it = answers.find(r.path); it != answers.end()) co_return it->second;
    if (r.method != "POST" || r.path != "/replay") co_return net::HttpServerResponse{404, {}, "no route\n"};
    auto body = json::decodeAs<localhub::ReplayRequest>(r.body);
    if (!body.ok()) co_return net::HttpServerResponse{400, {}, "bad body\n"};
    replays.push_back(*body);
    if (auto h = holds.find(body->topic); h != holds.end()) co_await h->second.wait();
    auto it = replay.find(body->topic);
    if (it == replay.end()) co_return net::HttpServerResponse{200, {}, ""};
    co_return it->second();
  }
};

}  // namespace aster::testing
