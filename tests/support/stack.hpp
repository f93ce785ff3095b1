#pragma once
// The outside world of the service for end-to-end tests and the benchmarks: the local hub and
// the simulated exchange on loopback, run by an io_context thread of their own, while the main
// thread drives the real service binary as a child process. Everything that touches the hub or
// the exchange goes through call() or co(), which run on their thread and wait for the result.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "exchangesim/sim.hpp"
#include "hub/wire.hpp"
#include "json/json.hpp"
#include "localhub/hub.hpp"
#include "net/http.hpp"
#include "support/commands.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace aster::testing {

struct StackOptions {
  localhub::LocalHubOptions hub;
  sim::SimOptions exchange;
  std::string instruments = "BTCUSDT:2:3:50000";
};

// A market that moves only when a test moves it: no random walk, no random trades.
inline StackOptions quietMarket() {
  StackOptions so;
  so.exchange.randomWalk = false;
  so.exchange.randomTradeChance = 0;
  return so;
}

class Stack : public IoThread {
 public:
  explicit Stack(StackOptions opts = {}) {
    auto inst = sim::parseInstrumentList(opts.instruments);
    if (!inst.ok()) throw std::runtime_error(inst.error().text);
    opts.exchange.instruments = inst.value();
    call([&] {
      hub_ = std::make_unique<localhub::LocalHub>(executor(), opts.hub);
      ex_ = std::make_unique<sim::SimExchange>(executor(), opts.exchange);
      hubPort_ = hub_->listen(0).value();
      exPort_ = ex_->listen(0).value();
    });
  }
  ~Stack() {
    call([&] {
      hub_->stop();
      ex_->stop();
    });
    call([&] {
      hub_.reset();
      ex_.reset();
    });
    join();
  }

  localhub::LocalHub& hub() { return *hub_; }

  // Whether one service is connected to the hub with its three subscriptions within the time.
  bool serviceSubscribed(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return co<bool>([&]() -> asio::awaitable<bool> {
      co_return co_await hub().waitUntil(
          [&] {
            auto c = hub().connections();
            return c.size() == 1 && c[0].subscriptions.size() == 3;
          },
          within);
    });
  }
  // Whether the service logged its hub connection and the hub has its three subscriptions: only
  // then are the commands published on the hub routed to it.
  bool serviceReady(Process& svc) { return svc.waitFor("zentory: connected cid=", std::chrono::seconds(20)) && serviceSubscribed(); }

  // Publishes a command on the hub as a strategy does.
  Status publishCommand(const std::string& topic, const OrderPayload& p, const std::string& type = "order") {
    Envelope env = publishedCommand(topic, p, type);
    return call([&] { return hub().publish(env); });
  }
  Status publishCommand(const std::string& topic, const std::string& payloadJSON, const std::string& type) {
    Envelope env = newEnvelope("strategy", type, topic, payloadJSON);
    return call([&] { return hub().publish(env); });
  }

  sim::SimExchange& exchange() { return *ex_; }
  std::string hubWS() const { return "ws://127.0.0.1:" + std::to_string(hubPort_) + "/ws"; }
  std::string exchangeREST() const { return "http://127.0.0.1:" + std::to_string(exPort_); }
  std::string exchangeWS() const { return "ws://127.0.0.1:" + std::to_string(exPort_); }

  // A configuration that reaches only this stack; extra YAML lines are appended.
  std::string config(const std::string& extra = "", const std::string& name = "aster-e2e") const {
    return "name: " + name + "\nvenue: aster\naster_rest_url: " + exchangeREST() + "\naster_ws_url: " + exchangeWS() +
           "\nzentory_ws_url: " + hubWS() + "\nreconnect_base_ms: 50\nreconnect_max_ms: 400\n" +
           "user_address: " + kTestAddress + "\nsigner_address: " + kTestAddress + "\n" +
           "symbols:\n  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}\n" + extra;
  }

  // Waits (on the test thread) until the hub saw an envelope on `topic` matching pred.
  std::optional<Envelope> waitForEnvelope(std::function<bool(const Envelope&)> pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          size_t from = 0) {
    auto r = co<Result<Envelope>>([&, pred]() -> asio::awaitable<Result<Envelope>> {
      co_return co_await hub_->waitFor(pred, timeout, from);
    });
    if (!r.ok()) return std::nullopt;
    return r.value();
  }
  // Waits until the service published an update of hub order `id` that pred accepts.
  std::optional<Envelope> waitForOrder(const std::string& id, std::function<bool(const OrderPayload&)> pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15), size_t from = 0,
                                       const std::string& source = "aster-e2e") {
    return waitForEnvelope(
        [&, pred](const Envelope& e) {
          if (e.Source != source || e.Type != "order") return false;
          auto p = json::decodeAs<OrderPayload>(e.Payload.text);
          return p.ok() && p->OrderID == id && pred(*p);
        },
        timeout, from);
  }
  std::optional<Envelope> waitForOrder(const std::string& id, const std::string& status,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15), size_t from = 0) {
    return waitForOrder(id, [status](const OrderPayload& p) { return p.Status == status; }, timeout, from);
  }

  // How many requests the exchange has had with this method and path.
  size_t exchangeRequests(const std::string& method, const std::string& path) {
    return call([&] {
      size_t n = 0;
      for (const auto& r : exchange().requests()) n += r.method == method && r.path == path;
      return n;
    });
  }

  // A plain GET from the stack's thread (the service's own endpoint, say); nullopt when it fails.
  std::optional<net::HttpResponse> httpGet(const std::string& url) {
    return co<std::optional<net::HttpResponse>>([&]() -> asio::awaitable<std::optional<net::HttpResponse>> {
      net::HttpClient client(co_await asio::this_coro::executor);
      net::HttpRequest req;
      req.url = url;
      req.timeout = std::chrono::seconds(5);
      auto r = co_await client.request(Context::background(co_await asio::this_coro::executor), std::move(req));
      if (!r.ok()) co_return std::nullopt;
      co_return std::move(r.value());
    });
  }

 private:
  std::unique_ptr<localhub::LocalHub> hub_;
  std::unique_ptr<sim::SimExchange> ex_;
  uint16_t hubPort_ = 0, exPort_ = 0;
};

#ifdef ASTER_BINARY_DIR
// Starts the service binary on a configuration.
inline std::unique_ptr<Process> startService(const TempConfig& cfg,
                                             std::map<std::string, std::optional<std::string>> env = {}) {
  Process::Options o;
  o.args = {"-config", cfg.path()};
  o.cwd = cfg.dir();
  o.env = serviceEnv();
  for (auto& [k, v] : env) o.env[k] = v;
  return std::make_unique<Process>(asterBinary(), o);
}
#endif

}  // namespace aster::testing
