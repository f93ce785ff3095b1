#pragma once
// A real order manager against the tests' scripted exchange, on a fresh event loop for every
// input, so that the fuzz targets reach command handling and stream processing as the service
// runs them. What leaves the manager is drained after every step; a step that does not end is a
// finding (the timings are the tests' short ones), and so is a broken tracker rule.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"
#include "hub/outbound.hpp"
#include "input.hpp"
#include "orders/orders.hpp"
#include "support/commands.hpp"

namespace aster::fuzzing {

inline std::shared_ptr<Config> rigConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->Name = "aster";
  cfg->Venue = "aster";
  cfg->Domain = {"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
  cfg->ReconnectBaseMs = 1;
  cfg->ReconnectMaxMs = 2;
  cfg->Symbols = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}};
  return cfg;
}

class OrderRig {
 public:
  static constexpr const char* kAccount = "acct-1";

  OrderRig() {
    auto precision = std::make_shared<PrecisionMap>();
    (*precision)["BTC-USDT"] = SymbolPrecision{2, 3, 0.01, 0.001};
    OrderManagerOptions o;
    o.unknownOutcomeBound = std::chrono::milliseconds(20);
    o.retryBaseMs = 1;
    o.retryMaxMs = 2;
    o.jitter = [] { return 1.0; };
    o.countLogPeriod = std::chrono::milliseconds(5);
    o.streamFillWait = std::chrono::milliseconds(1);
    om_ = newOrderManager(rigConfig(), kAccount, fake, precision, fees_, &out_, std::move(o));
  }
  ~OrderRig() { root_.cancel(); }

  // Runs one step to its end, draining what the manager hands on meanwhile.
  void step(std::function<asio::awaitable<void>(OrderManager&, const Context&)> body) {
    bool done = false;
    if (io_.stopped()) io_.restart();  // the last step ran it out of work
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> {
          co_await body(*om_, root_);
          done = true;
        },
        asio::detached);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(std::chrono::milliseconds(50));
      drain();
      if (io_.stopped()) io_.restart();
    }
    if (!done) {
      std::fputs("order rig: a step did not end\n", stderr);
      std::abort();
    }
    drain();
    if (auto bad = om_->tracker().checkInvariants(); !bad.empty()) {
      std::fprintf(stderr, "order rig: tracker rule broken: %s\n", bad.c_str());
      std::abort();
    }
  }

  // A command as the hub link hands it over.
  void handle(Envelope env) {
    step([env = std::move(env)](OrderManager& om, const Context& ctx) mutable -> asio::awaitable<void> {
      co_await om.handle(ctx, std::move(env));
    });
  }
  // A resting limit buy of 2 at 99, as the scripted exchange places it (exchange id 1001).
  void placeResting() { handle(testing::commandEnvelope("order.aster.r1", json::encode(testing::newOrder("h1", "buy", 2, 99)))); }
  // An order event of the account's stream.
  void stream(AsterOrderTradeUpdate ev) {
    step([ev = std::move(ev)](OrderManager& om, const Context& ctx) -> asio::awaitable<void> {
      co_await om.processOrderTradeUpdate(ctx, ev);
    });
  }

  std::shared_ptr<orders_testing::ScriptedExchange> fake = std::make_shared<orders_testing::ScriptedExchange>();

 private:
  void drain() {
    std::vector<Envelope> envs;
    out_.take(envs, out_.size());
    while (fees_->tryPop()) {
    }
  }

  asio::io_context io_;
  Context root_{Context::background(io_.get_executor())};
  OutboundQueue out_{4096};
  std::shared_ptr<FeeQueue> fees_ = std::make_shared<FeeQueue>(4096);
  std::shared_ptr<OrderManager> om_;
};

}  // namespace aster::fuzzing
