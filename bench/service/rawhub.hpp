#pragma once
// The hub's listening side for the benchmark, on plain asio: a WebSocket endpoint that reads
// whatever has arrived in one system call and looks at no more of each frame than it needs to
// count it (the first bytes of the envelope, unmasked), plus the hub's four HTTP queries on the
// same port. The project's server would unmask and check every byte of every envelope, about
// 2 µs each at these rates, which would be the harness's own ceiling instead of the service's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "support/ws_key.hpp"

namespace aster::bench {

using tcp = asio::ip::tcp;

// Server frames (unmasked) of text messages, as the hub writes them.
inline void appendServerFrame(std::string& out, std::string_view payload) {
  const size_t len = payload.size();
  out += static_cast<char>(0x81);
  if (len < 126) {
    out += static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((static_cast<uint64_t>(len) >> s) & 0xFF);
  }
  out.append(payload);
}
inline std::string serverFrame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  appendServerFrame(out, payload);
  return out;
}

// A client frame of a text message with the all-zero masking key: the payload goes out as it
// is. Peers cannot tell; only the benchmark's relay uses it, to cost next to nothing.
inline void appendClientFrame(std::string& out, std::string_view payload) {
  const size_t at = out.size();
  appendServerFrame(out, payload);
  // Same header with the mask bit, then four zero key bytes before the payload.
  const size_t head = payload.size() < 126 ? 2 : payload.size() <= 0xFFFF ? 4 : 10;
  out[at + 1] = static_cast<char>(out[at + 1] | 0x80);
  out.insert(at + head, 4, '\0');
}
inline std::string clientFrame(std::string_view payload) {
  std::string out;
  appendClientFrame(out, payload);
  return out;
}

// The head of the frame at the start of `data`, when all of the frame is there.
struct FrameHead {
  unsigned op = 0;
  const unsigned char* key = nullptr;  // the masking key, when masked
  size_t headLen = 0;
  uint64_t len = 0;
  size_t total() const { return headLen + static_cast<size_t>(len); }
};
// 1: a whole frame; 0: more bytes needed (need holds how many in all when known).
inline int parseFrame(std::string_view data, FrameHead& f, size_t& need) {
  need = 0;
  if (data.size() < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  f.op = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  f.len = p[1] & 0x7F;
  f.headLen = 2;
  if (f.len == 126) {
    if (data.size() < 4) return 0;
    f.len = (static_cast<uint64_t>(p[2]) << 8) | p[3];
    f.headLen = 4;
  } else if (f.len == 127) {
    if (data.size() < 10) return 0;
    f.len = 0;
    for (int i = 0; i < 8; ++i) f.len = (f.len << 8) | p[2 + i];
    f.headLen = 10;
  }
  if (masked) f.headLen += 4;
  f.key = masked ? p + f.headLen - 4 : nullptr;
  need = f.total();
  return data.size() >= need ? 1 : 0;
}

// The first `take` bytes of a frame's payload, unmasked.
inline void framePrefix(std::string_view data, const FrameHead& f, size_t take, std::string& out) {
  out.assign(data.data() + f.headLen, take);
  if (f.key)
    for (size_t i = 0; i < take; ++i) out[i] = static_cast<char>(out[i] ^ static_cast<char>(f.key[i & 3]));
}

class RawHub;

// One accepted connection after its upgrade: frames in, counted by the hub's callback; writes
// go out in order, the first at once and the rest behind it in one buffer.
class RawWsConn : public std::enable_shared_from_this<RawWsConn> {
 public:
  explicit RawWsConn(tcp::socket s) : sock_(std::move(s)) {}

  // Queues a frame already in wire form. Nothing else is written while a write is in flight, so
  // the first frame leaves in the call itself when the socket is idle.
  void writeFrame(std::string_view frame) {
    if (closed_) return;
    if (writing_) {
      pending_.append(frame);
      return;
    }
    inflight_.assign(frame);
    startWrite();
  }
  void close() {
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  bool closed() const { return closed_; }
  tcp::socket& socket() { return sock_; }

 private:
  void startWrite() {
    writing_ = true;
    asio::async_write(sock_, asio::buffer(inflight_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->writing_ = false;
        self->close();
        return;
      }
      if (self->pending_.empty()) {
        self->writing_ = false;
        return;
      }
      self->inflight_.swap(self->pending_);
      self->pending_.clear();
      self->startWrite();
    });
  }

  tcp::socket sock_;
  std::string inflight_, pending_;
  bool writing_ = false;
  bool closed_ = false;
};

class RawHub {
 public:
  struct Handlers {
    // A plain HTTP request: method, path, body -> status, content type, body.
    std::function<std::tuple<int, std::string, std::string>(std::string_view, std::string_view, std::string_view)> http;
    // A WebSocket connection was accepted (its first frames may be written here).
    std::function<void(const std::shared_ptr<RawWsConn>&)> opened;
    // One text message: its first bytes (unmasked, at most `head` of them) and its whole size.
    std::function<void(const std::shared_ptr<RawWsConn>&, std::string_view head, size_t size)> message;
    std::function<void(const std::shared_ptr<RawWsConn>&)> closed;
  };
  static constexpr size_t kHead = 320;

  RawHub(Executor ex, Handlers h, size_t readBuffer)
      : ex_(ex), acceptor_(ex), handlers_(std::move(h)), readBuffer_(readBuffer) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ex_, acceptLoop(), asio::detached);
  }
  uint16_t port() const { return port_; }
  void stop() {
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : conns_)
      if (auto c = w.lock()) c->close();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    while (!stopped_) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      auto c = std::make_shared<RawWsConn>(std::move(sock));
      conns_.push_back(c);
      asio::co_spawn(ex_, session(c), asio::detached);
    }
  }

  static std::string header(std::string_view head, std::string_view name) {
    // Case-insensitive search for "\r\nName:".
    for (size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) {
      std::string_view line = head.substr(p + 2);
      line = line.substr(0, line.find("\r\n"));
      if (line.size() <= name.size() || line[name.size()] != ':') continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (!same) continue;
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    return {};
  }


  asio::awaitable<void> session(std::shared_ptr<RawWsConn> c) {
    std::vector<char> buf(readBuffer_);
    size_t have = 0;
    auto fill = [&]() -> asio::awaitable<bool> {
      if (have == buf.size()) buf.resize(buf.size() * 2);
      auto [ec, n] = co_await c->socket().async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      have += n;
      co_return true;
    };
    auto consume = [&](size_t n) {
      std::memmove(buf.data(), buf.data() + n, have - n);
      have -= n;
    };
    // HTTP requests until an upgrade.
    for (;;) {
      std::string_view data(buf.data(), have);
      size_t end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (!co_await fill()) co_return;
        continue;
      }
      std::string head(data.substr(0, end + 2));
      size_t bodyLen = 0;
      if (auto cl = header(head, "Content-Length"); !cl.empty()) bodyLen = std::stoul(cl);
      while (have < end + 4 + bodyLen)
        if (!co_await fill()) co_return;
      std::string body(buf.data() + end + 4, bodyLen);
      consume(end + 4 + bodyLen);
      std::string_view line(head.data(), head.find("\r\n"));
      std::string_view method = line.substr(0, line.find(' '));
      std::string_view target = line.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      std::string_view path = target.substr(0, target.find('?'));
      if (!header(head, "Upgrade").empty()) {
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             aster::testing::wsAcceptKey(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
        c->writeFrame(answer);
        break;
      }
      auto [status, type, answerBody] = handlers_.http(method, path, body);
      std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(answerBody.size()) +
                           "\r\n\r\n" + answerBody;
      c->writeFrame(answer);
    }
    handlers_.opened(c);
    // Frames: every complete one in the buffer, then one read for more.
    std::string headText;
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
        framePrefix(rest, f, std::min<size_t>(static_cast<size_t>(f.len), kHead), headText);
        if (f.op == 0x1) {
          // A fragmented message (continuation frames, op 0) is counted once, by its first frame.
          handlers_.message(c, headText, static_cast<size_t>(f.len));
        } else if (f.op == 0x9) {
          std::string pong;
          pong += static_cast<char>(0x8A);
          pong += static_cast<char>(headText.size());
          pong += headText;
          c->writeFrame(pong);
        } else if (f.op == 0x8) {
          c->close();
        }
        pos += f.total();
      }
      if (pos) consume(pos);
      if (c->closed() || !co_await fill()) break;
    }
    c->close();
    handlers_.closed(c);
  }

  Executor ex_;
  tcp::acceptor acceptor_;
  Handlers handlers_;
  size_t readBuffer_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  std::vector<std::weak_ptr<RawWsConn>> conns_;
};

}  // namespace aster::bench
