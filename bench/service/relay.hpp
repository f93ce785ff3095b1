#pragma once
// A trivial relay in the service's place, to measure the load generator's own floor: it speaks
// just enough of both protocols to be taken for the service (SUBSCRIBE on the market stream;
// subscriptions and publish frames on the hub) and does next to nothing in between. Every socket
// read takes whatever has arrived; every depth event in it becomes a snapshot and a ticker frame
// encoded once at start (the sizes the service publishes), all written together; every order
// command becomes a relaying frame, a POST to the exchange (no signature) and an "open" frame.
// Plain asio and hand-made frames: the relay should cost as little as the load generator allows.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/queue.hpp"
#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "market/market.hpp"
#include "frames.hpp"
#include "rawhub.hpp"

namespace aster::bench {

struct RelayOptions {
  std::string hubWS, exchangeREST, exchangeWS;
  int symbols = 10;
};

// The port of "scheme://127.0.0.1:port[/path]".
inline uint16_t portOf(std::string_view url) {
  auto hostStart = url.find("://");
  std::string_view rest = url.substr(hostStart == std::string_view::npos ? 0 : hostStart + 3);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(rest.rfind(':') + 1);
  unsigned v = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return static_cast<uint16_t>(v);
}

class Relay {
 public:
  Relay(Executor ex, RelayOptions o) : ex_(ex), opts_(std::move(o)), root_(Context::background(ex)) {
    // The frames the service would publish for a typical event.
    Config cfg = defaults();
    cfg.Name = "aster-bench";
    cfg.Venue = kBenchVenue;
    auto sym = benchSymbols(1).front();
    AsterDepthEvent ev;
    if (!json::decode(depthEventFrame(sym, 0, 20, 1718000000000), ev).ok()) throw std::runtime_error("relay: bad event");
    auto built = buildDepthEnvelopes(cfg, SymbolConfig{sym.aster, sym.hub}, ev);
    pair_ = clientFrame(encodePubFrame(built.snapshot)) + clientFrame(encodePubFrame(built.ticker));
  }

  void stop() {
    root_.cancel();
    for (auto* s : {&exchange_, &hub_})
      if (*s) (*s)->close();
    if (rest_) rest_->close();
  }

  asio::awaitable<int> run() {
    auto ex = co_await dial(portOf(opts_.exchangeWS), "/ws", "", exchangeLeft_);
    if (!ex) co_return fail("relay: cannot open the market stream");
    exchange_ = ex;
    std::string sub = R"({"id":1,"method":"SUBSCRIBE","params":[)";
    for (const auto& s : benchSymbols(opts_.symbols)) {
      std::string l;
      for (char ch : s.aster) l += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (sub.back() != '[') sub += ',';
      sub += "\"" + l + "@depth20@100ms\"";
    }
    sub += "]}";
    exchange_->writeFrame(clientFrame(sub));

    auto hub = co_await dial(portOf(opts_.hubWS), "/ws", "X-Service-Name: aster-bench\r\nX-Protocol-Version: 1.1\r\n",
                             hubLeft_);
    if (!hub) co_return fail("relay: cannot reach the hub");
    hub_ = hub;
    for (const char* t : {"order.aster.>", "changes.aster.>", "expiry.aster.>"})
      hub_->writeFrame(clientFrame(encodeSubFrame(t)));

    rest_ = std::make_shared<tcp::socket>(ex_);
    auto [cec] = co_await rest_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(opts_.exchangeREST)),
                                              asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail("relay: cannot reach the exchange's REST port");
    rest_->set_option(tcp::no_delay(true));
    std::fprintf(stderr, "relay: connected\n");

    asio::co_spawn(ex_, marketLoop(), asio::detached);
    asio::co_spawn(ex_, orderWorker(), asio::detached);
    co_await hubLoop();
    stop();
    co_return 0;
  }

 private:
  int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    stop();
    return 1;
  }

  // Opens a WebSocket by hand; bytes that came after the server's answer are left in `left`.
  asio::awaitable<std::shared_ptr<RawWsConn>> dial(uint16_t port, std::string_view path, std::string_view headers,
                                                   std::string& left) {
    tcp::socket s(ex_);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    s.set_option(tcp::no_delay(true));
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: YmVuY2htYXJrcmVsYXkwMQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
        path, port, headers);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return nullptr;
    std::string buf;
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (!buf.starts_with("HTTP/1.1 101")) co_return nullptr;
        left = buf.substr(end + 4);
        break;
      }
      char tmp[4096];
      auto [rec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return nullptr;
      buf.append(tmp, n);
    }
    co_return std::make_shared<RawWsConn>(std::move(s));
  }

  // Reads frames from c until it fails, handing each whole one to fn; `left` are bytes already
  // read. fn sees the frame's head and the frame's bytes.
  template <class Fn>
  asio::awaitable<void> frames(RawWsConn& c, std::string left, Fn fn) {
    std::vector<char> buf(std::max<size_t>(256 * 1024, left.size()));
    size_t have = left.size();
    std::memcpy(buf.data(), left.data(), have);
    for (;;) {
      size_t pos = 0;
      for (;;) {
        std::string_view rest(buf.data() + pos, have - pos);
        FrameHead f;
        size_t need = 0;
        if (!parseFrame(rest, f, need)) {
          if (need > buf.size()) buf.resize(need);
          break;
        }
        fn(f, rest.substr(0, f.total()));
        pos += f.total();
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      onBatchEnd();
      auto [ec, n] = co_await c.socket().async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      have += n;
    }
  }

  void onBatchEnd() {
    if (!out_.empty()) {
      hub_->writeFrame(out_);
      out_.clear();
    }
  }

  asio::awaitable<void> marketLoop() {
    co_await frames(*exchange_, std::move(exchangeLeft_), [this](const FrameHead& f, std::string_view) {
      if (f.op == 0x1) out_ += pair_;
    });
    stop();
  }

  asio::awaitable<void> hubLoop() {
    bool first = true;  // control.ack
    co_await frames(*hub_, std::move(hubLeft_), [&](const FrameHead& f, std::string_view frame) {
      if (f.op != 0x1) return;
      if (first) {
        first = false;
        return;
      }
      std::string_view text = frame.substr(f.headLen);
      if (text.find(R"("type":"order")") == std::string_view::npos) return;
      commands_.emplace_back(text);
      commandReady_.notify();
    });
  }

  // One command at a time, as the service does with one command in flight per account.
  asio::awaitable<void> orderWorker() {
    std::string buf;
    while (!root_.done()) {
      if (commands_.empty()) {
        (void)co_await commandReady_.wait(root_);
        continue;
      }
      std::string cmd = std::move(commands_.front());
      commands_.pop_front();
      auto id = textAfter(cmd, R"("order_id":")", '"');
      auto price = textAfter(cmd, R"("price":)", ',');
      double p = 0;
      std::from_chars(price.data(), price.data() + price.size(), p);
      const std::string topic = fmt::format("order.{}.bench.{}", kBenchVenue, id);
      // Told to the hub before the exchange is called, as the service does.
      hub_->writeFrame(clientFrame(encodePubFrame(newEnvelope("aster-bench", "order", topic + ".relaying", "{}"))));
      std::string body = fmt::format(
          "symbol={}&side=BUY&type=LIMIT&quantity=0.001&price={:.2f}&timeInForce=GTC&newClientOrderId=r{}",
          kOrderAsterSymbol, p, id);
      std::string req = fmt::format(
          "POST /fapi/v3/order HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: {}\r\n\r\n{}",
          body.size(), body);
      auto [wec, wn] = co_await asio::async_write(*rest_, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      // The answer: its head, then Content-Length bytes.
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = buf.find("Content-Length: ");
          if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
          size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
          if (buf.size() >= end + 4 + len) {
            buf.erase(0, end + 4 + len);
            break;
          }
        }
        char tmp[8192];
        auto [rec, n] = co_await rest_->async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        buf.append(tmp, n);
      }
      hub_->writeFrame(clientFrame(encodePubFrame(newEnvelope("aster-bench", "order", topic + ".open", "{}"))));
    }
  }

  static std::string_view textAfter(std::string_view s, std::string_view key, char end) {
    auto p = s.find(key);
    if (p == std::string_view::npos) return {};
    s = s.substr(p + key.size());
    return s.substr(0, s.find(end));
  }

  Executor ex_;
  RelayOptions opts_;
  Context root_;
  std::shared_ptr<RawWsConn> exchange_, hub_;
  std::shared_ptr<tcp::socket> rest_;
  std::string exchangeLeft_, hubLeft_;
  std::string pair_;  // snapshot and ticker frames of one event
  std::string out_;   // frames for the hub from one socket read
  std::deque<std::string> commands_;
  Waker commandReady_;
};

// The relay as a program: runs until SIGTERM or SIGINT.
inline int runRelay(RelayOptions o) {
  asio::io_context io(1);
  Relay relay(io.get_executor(), std::move(o));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) relay.stop();
  });
  int status = 1;
  bool done = false;
  asio::co_spawn(io, relay.run(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    done = true;
    signals.cancel();
  });
  while (!done && io.run_one() > 0) {
  }
  return status;
}

}  // namespace aster::bench
