#pragma once
// The service's two peers in one lean program: a hub (WebSocket with control.ack, subscriptions
// and publish frames counted by type; the HTTP queries answered empty; bench/service/rawhub.hpp)
// and an exchange on the project's server (the REST answers the service needs at start and on
// the order path, the market stream, user streams). Nothing is verified or kept beyond what the
// figures need: frames are counted and time-stamped, signatures are not checked, order commands
// are encoded and framed before a run.
//
// Everything runs on the executor's one thread; the benchmark's main thread reaches in only
// through LoadGen::call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "hub/wire.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "frames.hpp"
#include "rawhub.hpp"
#include "support/io_thread.hpp"

namespace aster::bench {

using namespace std::chrono_literals;

// Envelopes the hub received, by type, and when the market ones came.
struct HubCounts {
  uint64_t frames = 0, snapshot = 0, ticker = 0, trade = 0, order = 0, other = 0, subscriptions = 0;
  std::optional<Clock::time_point> firstMarket, lastMarket;
};

// One run of order commands: command i has price (baseCents + i) / 100 and hub order id
// tag + "-" + i; t0 is when its frame was written on the hub socket, t1 when the exchange had
// read the signed POST whole.
struct OrderRun {
  std::string tag;
  int64_t baseCents = 0;
  std::vector<std::string> commands;  // WebSocket frames ready for the wire
  std::vector<Clock::time_point> t0, t1;
  std::vector<uint8_t> relaying, opened;  // order envelopes seen per command
  uint64_t posts = 0, unmatched = 0, outOfOrder = 0, exceptions = 0;
  uint64_t sent = 0;
  // Closed loop: commands written but not yet answered by an "open" or "exception" envelope.
  uint64_t outstanding = 0, completed = 0;
  Waker progress;
};

class Peers {
 public:
  struct Options {
    std::vector<BenchSymbol> symbols;
    std::size_t hubReadBuffer = 256 * 1024;
    std::size_t exchangeReadBuffer = 64 * 1024;
  };

  Peers(Executor ex, Options o)
      : ex_(ex),
        opts_(std::move(o)),
        root_(Context::background(ex)),
        hub_(ex, hubHandlers(), opts_.hubReadBuffer),
        exchange_(ex, exchangeOptions(opts_)),
        exchangeInfo_(exchangeInfoText(opts_.symbols)) {
    exchange_.setHandler([this](const net::HttpServerRequest& r) { return exchangeHttp(r); });
    exchange_.setWebSocketHandler(nullptr, [this](std::shared_ptr<net::WsConn> c, net::HttpServerRequest r) {
      return exchangeSession(std::move(c), std::move(r));
    });
    if (!exchange_.listen(0).ok()) throw std::runtime_error("bench: cannot listen on loopback");
  }
  ~Peers() { stop(); }

  void stop() {
    root_.cancel();
    hub_.stop();
    exchange_.stop();
  }

  std::string hubWS() const { return "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/ws"; }
  std::string exchangeREST() const { return exchange_.url("http"); }
  std::string exchangeWS() const { return exchange_.url("ws"); }

  // ---- state the orchestration reads -------------------------------------------------------
  bool ready(int userStreams) const {
    return hubConn_ && counts_.subscriptions >= 3 && marketConn_ && userStreams_ >= userStreams;
  }
  const HubCounts& counts() const { return counts_; }
  void resetCounts() { counts_ = HubCounts{}; }
  void setOrderDelay(Clock::duration d) { orderDelay_ = d; }

  // ---- market stream --------------------------------------------------------------------------
  struct PumpResult {
    uint64_t sent = 0;
    double seconds = 0;
    bool failed = false;
  };

  // Writes depth events on the market connection at `rate` per second (0: as fast as the socket
  // takes them) for `duration`: at each wake-up every event that is due goes out, the ready ones
  // together, and the next wake-up is no sooner than `tick`.
  asio::awaitable<PumpResult> pump(const DepthCycle& cycle, double rate, Clock::duration duration,
                                   Clock::duration tick) {
    PumpResult r;
    auto c = marketConn_;
    if (!c) {
      r.failed = true;
      co_return r;
    }
    asio::steady_timer timer(ex_);
    const auto start = Clock::now();
    const auto end = start + duration;
    for (;;) {
      const auto now = Clock::now();
      if (now >= end) break;
      uint64_t due = 0;
      if (rate > 0) {
        due = static_cast<uint64_t>(rate * std::chrono::duration<double>(now - start).count()) + 1;
      } else {
        due = r.sent + cycle.cycle();
      }
      while (r.sent < due) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(due - r.sent, cycle.cycle()));
        Status st = co_await c->writeBatch(cycle.slice(marketSent_, n), Clock::now() + 10s);
        if (!st.ok()) {
          r.failed = true;
          r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
          co_return r;
        }
        r.sent += n;
        marketSent_ += n;
      }
      if (rate > 0) {
        auto next = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(r.sent) / rate));
        timer.expires_at(std::max(next, Clock::now() + tick));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return r;
  }

  // ---- order commands -------------------------------------------------------------------------
  // Makes the commands of a run, encoded now so that sending costs only the write.
  std::shared_ptr<OrderRun> newOrderRun(std::string tag, int64_t baseCents, size_t n, std::string_view accountID) {
    auto run = std::make_shared<OrderRun>();
    run->tag = std::move(tag);
    run->baseCents = baseCents;
    run->commands.reserve(n);
    for (size_t i = 0; i < n; ++i)
      run->commands.push_back(
          serverFrame(orderCommandText(fmt::format("{}-{}", run->tag, i), accountID, baseCents + static_cast<int64_t>(i))));
    run->t0.assign(n, Clock::time_point{});
    run->t1.assign(n, Clock::time_point{});
    run->relaying.assign(n, 0);
    run->opened.assign(n, 0);
    run_ = run;
    return run;
  }

  // Writes the run's commands on the hub connection, command i at start + i / rate, each
  // stamped just before its write; open loop (no command waits for an earlier one's answer).
  asio::awaitable<bool> sendOrders(std::shared_ptr<OrderRun> run, double rate) {
    auto c = hubConn_;
    if (!c) co_return false;
    asio::steady_timer timer(ex_);
    const auto start = Clock::now() + 5ms;
    for (size_t i = 0; i < run->commands.size(); ++i) {
      timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate)));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (c->closed()) co_return false;
      writeCommand(*c, *run, i);
    }
    co_return true;
  }

  // Keeps `window` commands unanswered at all times for `duration` (closed loop) and counts
  // the answers that came within it.
  asio::awaitable<bool> closedLoop(std::shared_ptr<OrderRun> run, size_t window, Clock::duration duration) {
    auto c = hubConn_;
    if (!c) co_return false;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      while (run->outstanding < window && run->sent < run->commands.size()) {
        if (c->closed()) co_return false;
        writeCommand(*c, *run, run->sent);
      }
      if (run->sent >= run->commands.size()) break;
      (void)co_await run->progress.wait(root_, end);
    }
    co_return true;
  }

 private:
  RawHub::Handlers hubHandlers() {
    RawHub::Handlers h;
    h.http = [this](std::string_view, std::string_view path, std::string_view) { return hubHttp(path); };
    h.opened = [this](const std::shared_ptr<RawWsConn>& c) {
      Envelope ack = newEnvelope("bench-hub", "control.ack", "control.ack", "{}");
      ack.Ack = AckMeta{"", "ok", fmt::format("bench-cid-{}", ++hubConnections_)};
      c->writeFrame(serverFrame(encodeEnvelope(ack)));
      hubConn_ = c;
    };
    h.message = [this](const std::shared_ptr<RawWsConn>&, std::string_view head, size_t) { onHubFrame(head); };
    h.closed = [this](const std::shared_ptr<RawWsConn>& c) {
      if (hubConn_ == c) hubConn_.reset();
    };
    return h;
  }
  static net::HttpServerOptions exchangeOptions(const Options& o) {
    net::HttpServerOptions so;
    so.wsReadBufferBytes = o.exchangeReadBuffer;
    return so;
  }

  // Stamped just before the write: on an idle socket the frame leaves within the call.
  void writeCommand(RawWsConn& c, OrderRun& run, size_t i) {
    run.t0[i] = Clock::now();
    ++run.sent;
    ++run.outstanding;
    c.writeFrame(run.commands[i]);
  }

  // ---- hub ------------------------------------------------------------------------------------
  std::tuple<int, std::string, std::string> hubHttp(std::string_view path) {
    // No routes, so no route has open orders or kept envelopes.
    if (path == "/routes" || path == "/orders/open") return {200, "application/json", "[]"};
    if (path == "/replay" || path == "/orders/replay") return {200, "application/x-ndjson", ""};
    return {404, "text/plain", "not found\n"};
  }

  void onHubFrame(std::string_view f) {
    ++counts_.frames;
    if (f.starts_with(R"({"cmd":"sub")")) {
      ++counts_.subscriptions;
      return;
    }
    // {"cmd":"pub","body":{"id":"…","type":"…": the type is near the start.
    auto p = f.substr(0, 128).find(R"("type":")");
    if (p == std::string_view::npos) {
      ++counts_.other;
      return;
    }
    std::string_view t = f.substr(p + 8);
    if (t.starts_with("snapshot\"")) {
      ++counts_.snapshot;
      markMarket();
    } else if (t.starts_with("ticker\"")) {
      ++counts_.ticker;
      markMarket();
    } else if (t.starts_with("trade\"")) {
      ++counts_.trade;
    } else if (t.starts_with("order\"")) {
      ++counts_.order;
      onOrderEnvelope(f);
    } else {
      ++counts_.other;
    }
  }

  void markMarket() {
    auto now = Clock::now();
    if (!counts_.firstMarket) counts_.firstMarket = now;
    counts_.lastMarket = now;
  }

  // order.aster.bench.<tag>-<i>.<status>: a relaying notice must come before the open update.
  // The topic lies within the first bytes the hub looks at.
  void onOrderEnvelope(std::string_view f) {
    auto run = run_;
    if (!run) return;
    auto p = f.find(R"("topic":")");
    if (p == std::string_view::npos) return;
    std::string_view topic = f.substr(p + 9);
    topic = topic.substr(0, topic.find('"'));
    const std::string prefix = fmt::format("order.{}.bench.{}-", kBenchVenue, run->tag);
    if (!topic.starts_with(prefix)) return;
    std::string_view rest = topic.substr(prefix.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return;
    size_t i = 0;
    for (char ch : rest.substr(0, dot)) i = i * 10 + static_cast<size_t>(ch - '0');
    if (i >= run->commands.size()) return;
    std::string_view status = rest.substr(dot + 1);
    if (status == "relaying") {
      run->relaying[i] = 1;
    } else if (status == "open" || status == "exception") {
      // An exception may come without a relaying notice (a command refused before it is sent,
      // or dropped on a full queue); an open update may not.
      if (status == "open" && !run->relaying[i]) ++run->outOfOrder;
      if (status == "exception") ++run->exceptions;
      if (!run->opened[i]) {
        run->opened[i] = 1;
        ++run->completed;
        if (run->outstanding > 0) --run->outstanding;
        run->progress.notify();
      }
    }
  }

  // ---- exchange -------------------------------------------------------------------------------
  static net::HttpServerResponse json(int status, std::string body) {
    return net::HttpServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  asio::awaitable<net::HttpServerResponse> exchangeHttp(const net::HttpServerRequest& r) {
    const auto& p = r.path;
    const auto& m = r.method;
    if (p == "/fapi/v3/order" && m == "POST") co_return co_await placeOrder(r);
    if (p == "/fapi/v3/exchangeInfo") co_return json(200, exchangeInfo_);
    if (p == "/fapi/v3/listenKey" && m == "POST")
      co_return json(200, fmt::format(R"({{"listenKey":"benchlistenkey{:050d}"}})", ++listenKeys_));
    if (p == "/fapi/v3/listenKey") co_return json(200, "{}");
    if (p == "/fapi/v3/positionSide/dual") co_return json(200, R"({"code":200,"msg":"success"})");
    if (p == "/fapi/v3/account")
      co_return json(200, R"({"totalWalletBalance":"1000000.00","totalUnrealizedProfit":"0.00","totalMarginBalance":"1000000.00","availableBalance":"1000000.00","assets":[],"positions":[]})");
    if (p == "/fapi/v3/positionRisk" || p == "/fapi/v3/income" || p == "/fapi/v3/openOrders") co_return json(200, "[]");
    co_return json(404, R"({"code":-1000,"msg":"not served by the benchmark"})");
  }

  // Stamps the request as read (the server hands it over once its body is in), then answers
  // NEW after the configured delay.
  asio::awaitable<net::HttpServerResponse> placeOrder(const net::HttpServerRequest& r) {
    const auto t1 = Clock::now();
    const int64_t orderID = ++orderIDs_;
    const std::string_view body = r.body;
    const std::string_view price = formValue(body, "price");
    if (auto run = run_) {
      ++run->posts;
      const int64_t i = priceCents(price) - run->baseCents;
      if (i >= 0 && i < static_cast<int64_t>(run->t0.size()) && run->t0[static_cast<size_t>(i)] != Clock::time_point{} &&
          run->t1[static_cast<size_t>(i)] == Clock::time_point{})
        run->t1[static_cast<size_t>(i)] = t1;
      else
        ++run->unmatched;
    }
    std::string answer = fmt::format(
        R"({{"orderId":{},"symbol":"{}","status":"NEW","clientOrderId":"{}","price":"{}","avgPrice":"0.00","origQty":"{}","executedQty":"0","cumQty":"0","cumQuote":"0","timeInForce":"{}","type":"{}","reduceOnly":false,"side":"{}","updateTime":{}}})",
        orderID, formValue(body, "symbol"), formValue(body, "newClientOrderId"), price, formValue(body, "quantity"),
        formValue(body, "timeInForce"), formValue(body, "type"), formValue(body, "side"),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (orderDelay_ > Clock::duration::zero()) (void)co_await sleepFor(root_, orderDelay_);
    co_return json(200, std::move(answer));
  }

  asio::awaitable<void> exchangeSession(std::shared_ptr<net::WsConn> c, net::HttpServerRequest req) {
    if (req.path == "/ws") {
      // The market stream: its SUBSCRIBE comes first; from then on it takes depth events.
      auto sub = co_await c->read();
      if (!sub.ok()) co_return;
      marketConn_ = c;
      for (;;)
        if (!(co_await c->read()).ok()) break;
      if (marketConn_ == c) marketConn_.reset();
      co_return;
    }
    ++userStreams_;
    for (;;)
      if (!(co_await c->read()).ok()) break;
    --userStreams_;
  }

  Executor ex_;
  Options opts_;
  Context root_;
  RawHub hub_;
  net::HttpServer exchange_;
  std::string exchangeInfo_;
  std::shared_ptr<RawWsConn> hubConn_;
  std::shared_ptr<net::WsConn> marketConn_;
  HubCounts counts_;
  std::shared_ptr<OrderRun> run_;
  Clock::duration orderDelay_{};
  uint64_t hubConnections_ = 0, listenKeys_ = 0, marketSent_ = 0;
  int64_t orderIDs_ = 1000000;
  int userStreams_ = 0;
};

// The peers on an io_context thread of their own (pinned with the rest of this process), with
// call() to run code there from the main thread.
class LoadGen : public testing::IoThread {
 public:
  explicit LoadGen(Peers::Options o) {
    call([&] { peers_ = std::make_unique<Peers>(executor(), std::move(o)); });
  }
  ~LoadGen() {
    call([&] { peers_->stop(); });
    call([&] { peers_.reset(); });
    join();
  }

  Peers& peers() { return *peers_; }

 private:
  std::unique_ptr<Peers> peers_;
};

}  // namespace aster::bench
