#pragma once
// In-process fixtures for the local hub: a runner with a hang guard, WebSocket clients that
// dial the hub and read envelopes, and HTTP calls to its API.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/wire.hpp"
#include "localhub/hub.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/run.hpp"

namespace aster::localhub::testing {

namespace asio = boost::asio;

// Fails the test and ends the coroutine (gtest's ASSERT_* cannot return from a coroutine).
#define LH_REQUIRE(cond)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      ADD_FAILURE() << "required: " #cond;                        \
      throw std::runtime_error("required: " #cond);              \
    }                                                             \
  } while (0)

// The hub's test bodies, with a minute before a hang fails the test.
inline void runHub(const std::function<asio::awaitable<void>(Executor)>& body) {
  aster::testing::runIo(body, std::chrono::seconds(60));
}

inline Context testCtx(Executor ex, std::chrono::seconds d = std::chrono::seconds(10)) {
  return Context::background(ex).withTimeout(d);
}

inline net::HttpHeaders serviceHeaders(const std::string& name, const std::string& key = "", const std::string& cid = "") {
  net::HttpHeaders h;
  if (!key.empty()) h.emplace_back("Authorization", "Bearer " + key);
  if (!name.empty()) {
    h.emplace_back("X-Service-Name", name);
    h.emplace_back("X-Protocol-Version", "1.1");
  }
  if (!cid.empty()) h.emplace_back("X-Service-Cid", cid);
  return h;
}

inline asio::awaitable<Result<std::shared_ptr<net::WsConn>>> dial(Executor ex, const LocalHub& hub, net::HttpHeaders h) {
  co_return co_await net::WsConn::dial(testCtx(ex), hub.wsURL(), net::WsDialOptions{std::move(h), std::chrono::seconds(10)});
}

// The next message as text; an error when none comes within `wait`.
inline asio::awaitable<Result<std::string>> readText(net::WsConn& ws, Clock::duration wait = std::chrono::seconds(10)) {
  ws.setReadDeadline(Clock::now() + wait);
  auto r = co_await ws.read();
  ws.setReadDeadline(std::nullopt);
  co_return r;
}

inline asio::awaitable<Envelope> readEnvelope(net::WsConn& ws, Clock::duration wait = std::chrono::seconds(10)) {
  auto r = co_await readText(ws, wait);
  if (!r.ok()) throw std::runtime_error("read: " + r.error().text);
  auto env = decodeEnvelope(r.value());
  if (!env.ok()) throw std::runtime_error("decode " + r.value().substr(0, 200) + ": " + env.error().text);
  co_return std::move(env.value());
}

// Dials as `name`, takes the control.ack and returns the connection.
inline asio::awaitable<std::shared_ptr<net::WsConn>> connect(Executor ex, const LocalHub& hub, const std::string& name,
                                                             const std::string& key = "") {
  auto c = co_await dial(ex, hub, serviceHeaders(name, key));
  if (!c.ok()) throw std::runtime_error("dial: " + c.error().text);
  auto ack = co_await readEnvelope(*c.value());
  if (ack.Type != "control.ack") throw std::runtime_error("first message is " + ack.Type);
  co_return c.value();
}

// Subscribes and waits until the hub has the subscription, so later publications reach it.
inline asio::awaitable<void> subscribe(LocalHub& hub, net::WsConn& ws, const std::string& name, const std::string& pattern) {
  auto st = co_await ws.write(encodeSubFrame(pattern));
  if (!st.ok()) throw std::runtime_error("sub: " + st.error().text);
  bool ok = co_await hub.waitUntil(
      [&] {
        for (const auto& c : hub.connections())
          if (c.name == name)
            for (const auto& s : c.subscriptions)
              if (s == pattern) return true;
        return false;
      },
      std::chrono::seconds(10));
  if (!ok) throw std::runtime_error("subscription " + pattern + " never arrived");
}

inline Envelope makeEnv(const std::string& topic, const std::string& payload = "{}", bool durable = false,
                        const std::string& type = "order") {
  Envelope e = newEnvelope("test", type, topic, payload);
  e.Durable = durable;
  return e;
}

inline asio::awaitable<net::HttpResponse> http(Executor ex, const LocalHub& hub, const std::string& method,
                                               const std::string& path, const std::string& body = "",
                                               const std::string& key = "",
                                               std::optional<Clock::duration> timeout = std::nullopt) {
  net::HttpClient client(ex);
  net::HttpRequest req;
  req.method = method;
  req.url = hub.httpURL() + path;
  req.body = body;
  req.timeout = timeout;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  auto r = co_await client.request(testCtx(ex), std::move(req));
  if (!r.ok()) throw std::runtime_error(method + " " + path + ": " + r.error().text);
  co_return std::move(r.value());
}

}  // namespace aster::localhub::testing
