#pragma once
// The outside world of the service for end-to-end tests and the benchmarks: the local hub and
// the simulated exchange on loopback, run by an io_context thread of their own, while the main
// thread drives the real service binary as a child process. Everything that touches the hub or the exchange
// goes through call(), which runs on their thread and waits for the result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "exchangesim/sim.hpp"
#include "hub/wire.hpp"
#include "localhub/hub.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace aster::testing {

// A new limit (price > 0) or market (price 0) order of BTC-USDT, as a strategy sends it.
inline OrderPayload newOrder(const std::string& id, const std::string& side, double qty, double price) {
  OrderPayload p;
  p.OrderID = id;
  p.Symbol = "BTC-USDT";
  p.Side = side;
  p.Qty = qty;
  p.Price = price;
  p.Status = "new";
  return p;
}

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

class Stack {
 public:
  explicit Stack(StackOptions opts = {}) {
    auto inst = sim::parseInstrumentList(opts.instruments);
    if (!inst.ok()) throw std::runtime_error(inst.error().text);
    opts.exchange.instruments = inst.value();
    call([&] {
      hub_ = std::make_unique<localhub::LocalHub>(io_.get_executor(), opts.hub);
      ex_ = std::make_unique<sim::SimExchange>(io_.get_executor(), opts.exchange);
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
    asio::post(io_, [this] { work_.reset(); });
    thread_.join();
  }

  // Runs fn on the stack's thread and returns its result.
  template <class F>
  auto call(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  // Runs a coroutine on the stack's thread and waits for its result.
  template <class T>
  T co(std::function<asio::awaitable<T>()> make) {
    std::promise<T> p;
    asio::post(io_, [&] {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> { p.set_value(co_await make()); },
          [&](std::exception_ptr e) {
            if (e) p.set_exception(e);
          });
    });
    return p.get_future().get();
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

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::unique_ptr<localhub::LocalHub> hub_;
  std::unique_ptr<sim::SimExchange> ex_;
  uint16_t hubPort_ = 0, exPort_ = 0;
};

// A temporary folder holding a configuration file, removed at the end.
class TempConfig {
 public:
  explicit TempConfig(const std::string& yaml) {
    dir_ = std::filesystem::temp_directory_path() /
           ("aster-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::ofstream(path()) << yaml;
  }
  ~TempConfig() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "config.yml").string(); }
  std::string dir() const { return dir_.string(); }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path dir_;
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
