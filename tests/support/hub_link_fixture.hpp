#pragma once
// What the connection tests share: the hub's frames, a hub side that acks and holds, the
// service's configuration with short timings, the reconnect loop run in the background, and the
// tests/support pieces they use.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "hub/hub_link.hpp"
#include "net/websocket.hpp"
#include "support/co.hpp"
#include "support/hub.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

namespace aster::conntest {

using namespace std::chrono_literals;
using aster::testing::LogCapture;
using aster::testing::runIo;
using aster::testing::ScriptedHub;
using aster::testing::waitUntil;
using net::HttpServerRequest;
using net::WsConn;

inline std::string ackFrame(const std::string& cid) {
  return R"({"id":"a1","type":"control.ack","version":"1.1","ts":1,"source":"hub","topic":"control","payload":{},)"
         R"("ack":{"for_id":"","status":"ok","reason":")" +
         cid + R"("}})";
}

inline std::string envFrame(const std::string& type, const std::string& topic, const std::string& payload,
                            const std::string& id = "e") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","version":"1.1","ts":1,"source":"hub","topic":")" + topic +
         R"(","payload":)" + payload + "}";
}

// The envelope inside a frame the service published ({"cmd":"pub","body":<envelope>}).
inline Result<Envelope> publishedEnvelope(std::string_view frame) {
  return decodeEnvelope(frame.substr(20, frame.size() - 21));
}

// Sends the ack and reads the three subscription frames; returns them.
inline asio::awaitable<std::vector<std::string>> handshake(std::shared_ptr<WsConn> c, const std::string& cid) {
  std::vector<std::string> subs;
  if (!(co_await c->write(ackFrame(cid))).ok()) co_return subs;
  for (int i = 0; i < 3; ++i) {
    auto m = co_await c->read();
    if (!m.ok()) break;
    subs.push_back(m.value());
  }
  co_return subs;
}

// Reads the service's frames until the connection ends, handing on each published envelope.
inline asio::awaitable<void> readPublished(std::shared_ptr<WsConn> c, std::function<void(const Envelope&)> each) {
  for (;;) {
    auto m = co_await c->read();
    if (!m.ok()) co_return;
    if (auto env = publishedEnvelope(m.value()); env.ok()) each(*env);
  }
}

// Holds the connection until the client goes away.
inline asio::awaitable<void> hold(std::shared_ptr<WsConn> c) {
  for (;;) {
    if (!(co_await c->read()).ok()) co_return;
  }
}

inline Config testConfig(const std::string& url) {
  Config cfg;
  cfg.Name = "aster-svc";
  cfg.Venue = "aster";
  cfg.ZentoryWSURL = url;
  cfg.ZentoryAPIKey = "k1";
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 50;
  return cfg;
}

inline HubLinkOptions fastOptions() {
  HubLinkOptions o;
  o.handshakeTimeout = 150ms;
  o.writeTimeout = 300ms;
  o.rand = [] { return 1.0; };
  return o;
}

// conn.reconnectLoop run in the background on a context of its own under root, until stop().
struct Loop {
  explicit Loop(Executor ex) : root(Context::background(ex)), ctx(root.withCancel()) {}

  void start(HubLink& conn, const Config& cfg) {
    asio::co_spawn(
        ctx.executor(),
        [&conn, c = ctx, &cfg, f = finished]() -> asio::awaitable<void> {
          co_await conn.reconnectLoop(c, cfg);
          *f = true;
        },
        asio::detached);
  }
  // Cancels the loop; true once it has returned (within `limit`).
  asio::awaitable<bool> stop(Clock::duration limit = 10s) {
    ctx.cancel();
    co_return co_await testing::waitUntil(root, [f = finished] { return *f; }, limit);
  }

  Context root;
  Context ctx;
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
};

}  // namespace aster::conntest
