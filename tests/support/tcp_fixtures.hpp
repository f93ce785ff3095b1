#pragma once
// Loopback fixtures for the network tests: an io_context runner, environment guards, a
// scripted raw TCP server and a small CONNECT proxy with basic credentials.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace aster::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using aster::testing::runIo;

using aster::testing::clearProxyEnv;
using aster::testing::EnvGuard;

// Reads one request head (up to the blank line) from sock; empty on error or EOF.
inline asio::awaitable<std::string> readHead(tcp::socket& sock, std::string& buf) {
  // async_read_until may read past the blank line. n counts only the head, so any extra bytes stay
  // in buf for the caller; session forwards them upstream.
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  std::string head = buf.substr(0, n);
  buf.erase(0, n);
  co_return head;
}

// Waits until the peer closes (or the socket is closed).
inline asio::awaitable<void> drain(tcp::socket& sock) {
  char b[1024];
  for (;;) {
    // Data is discarded; only an error such as EOF or an aborted read after close ends the loop.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// A raw TCP server on 127.0.0.1 that runs script(socket, connection index from 1) per connection.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, int)>;
  // Binding port 0 lets the OS pick a free port, which is read back once listen() has succeeded
  // and before the accept loop starts.
  ScriptedServer(Executor ex, Script script) : st_(std::make_shared<State>(ex, std::move(script))) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(ex, loop(st_), asio::detached);
  }
  ~ScriptedServer() { stop(); }
  uint16_t port() const { return port_; }
  // The count rises at accept time, before that connection's script has run.
  int connections() const { return st_->count; }
  // Close errors are ignored. Closing the sockets aborts pending reads inside the scripts, and the
  // destructor calls this too.
  void stop() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    for (auto& w : st_->socks)
      if (auto s = w.lock()) s->close(ec);
  }

 private:
  struct State {
    State(Executor ex, Script s) : acceptor(ex), script(std::move(s)) {}
    tcp::acceptor acceptor;
    Script script;
    int count = 0;
    // Weak pointers keep this list from holding finished connections' sockets alive; stop() skips
    // the expired ones.
    std::vector<std::weak_ptr<tcp::socket>> socks;
  };
  static asio::awaitable<void> loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // The acceptor closed by stop() makes the accept fail, which ends the loop.
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      st->socks.push_back(s);
      int idx = ++st->count;
      // Capturing st and s by value keeps the state and socket alive for as long as the script
      // runs.
      asio::co_spawn(
          st->acceptor.get_executor(),
          [st, s, idx]() -> asio::awaitable<void> { co_await st->script(*s, idx); }, asio::detached);
    }
  }
  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// A CONNECT proxy on 127.0.0.1 that sends every tunnel to 127.0.0.1 at the requested port
// (so made-up host names never reach a resolver) and checks basic credentials when given.
class TestProxy {
 public:
  TestProxy(Executor ex, std::string expectedAuthHeader)
      : server_(ex, [this](tcp::socket& s, int) { return session(s); }), auth_(std::move(expectedAuthHeader)) {}
  uint16_t port() const { return server_.port(); }
  const std::vector<std::string>& targets() const { return targets_; }
  int refused() const { return refused_; }
  void stop() { server_.stop(); }

 private:
  // When a read or write fails, the pump half-closes the send side of `to`, so that peer sees EOF
  // while the other direction keeps flowing.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char b[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(b, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> session(tcp::socket& client) {
    std::string buf;
    auto head = co_await readHead(client, buf);
    auto lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // "CONNECT host:port HTTP/1.1"
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    // A line with one space fails here. For "CONNECT a.test:8443 HTTP/1.1", sp1=7 and sp2=19,
    // which gives a target of substr(8, 11) = "a.test:8443".
    if (line.rfind("CONNECT ", 0) != 0 || sp1 == sp2) co_return;
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The header must match exactly, including the CRLF on either side; an empty auth_ skips the
    // check.
    if (!auth_.empty() && head.find("\r\nProxy-Authorization: " + auth_ + "\r\n") == std::string::npos) {
      ++refused_;
      std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(no), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    targets_.push_back(target);
    // The port comes from after the last colon and the host is discarded; stoi throws on a
    // non-numeric port.
    auto port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    auto ex = client.get_executor();
    auto up = std::make_shared<tcp::socket>(ex);
    auto [cec] = co_await up->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    if (!buf.empty()) co_await asio::async_write(*up, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Shared ownership lets the detached upstream-to-client pump keep using the client socket
    // after the session returns.
    auto down = std::make_shared<tcp::socket>(std::move(client));
    asio::co_spawn(ex, pump(up, down), asio::detached);
    // The session ends when the client-to-upstream direction stops.
    co_await pump(down, up);
  }

  ScriptedServer server_;
  std::string auth_;
  std::vector<std::string> targets_;
  int refused_ = 0;
};

}  // namespace aster::net::testing
