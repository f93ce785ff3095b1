#pragma once
// Internal to src/net: the byte stream under Beast's WebSocket stream (read-ahead buffer, write
// gate for batches) and the teardown Beast calls on it. Includes Beast, so only the WebSocket
// unit includes it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.hpp"
#include "net/ws_frames.hpp"

namespace aster::net {

namespace detail {

class WsLayer;

// Beast's write handler, with the layer told when the write completes. Executor, allocator and
// cancellation slot stay those of the wrapped handler.
template <class Handler>
struct TrackedWrite {
  WsLayer* layer;
  Handler handler;
  void operator()(error_code ec, std::size_t n);
};

}  // namespace detail
}  // namespace aster::net

namespace boost::asio {
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, aster::net::detail::TrackedWrite<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const aster::net::detail::TrackedWrite<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const aster::net::detail::TrackedWrite<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
}  // namespace boost::asio

namespace aster::net {
namespace detail {

// The byte stream under Beast's WebSocket stream: a NetStream with two additions.
// - An optional read-ahead buffer: one socket read takes every byte that has arrived, and
//   Beast's small reads (about a frame each) are served from memory.
// - A write gate, so that writeBatch can put frames it framed itself on the wire between the
//   frames Beast writes (its pongs and close replies during a read, pings, single messages)
//   without either cutting into the other. A batch waits until no write of Beast's is in
//   flight, and Beast's writes wait while a batch is. Beast writes a frame with
//   asio::async_write, which issues the rest of a short write from inside the completion of
//   the first piece: the completion wakes a waiting batch, but the batch looks again only once
//   that completion has returned, and by then the rest is in flight.
// Every operation on it is started by WsConn code that keeps the connection alive until the
// operation completes, so the handlers below may hold `this`.
class WsLayer {
 public:
  using executor_type = NetStream::executor_type;
  using next_layer_type = NetStream;

  // A client's first bytes are the upgrade answer's HTTP head; a server's are frames.
  WsLayer(NetStream&& s, std::size_t readAhead, bool client)
      : s_(std::move(s)),
        gate_(s_.get_executor(), Clock::time_point::max()),
        readAhead_(readAhead),
        inHttpHead_(client) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  NetStream& next_layer() noexcept { return s_; }
  beast::tcp_stream& tcp() noexcept { return s_.tcp(); }
  void close() noexcept {
    s_.close();
    gate_.cancel();
  }

  uint64_t socketReads = 0;
  uint64_t socketWrites = 0;

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [](auto h, const MutableBufferSequence& b, WsLayer* self) { self->startRead(b, std::move(h)); }, handler,
        buffers, this);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [](auto h, const ConstBufferSequence& b, WsLayer* self) { self->startWrite(b, std::move(h)); }, handler,
        buffers, this);
  }

  // Writes all of `data` with nothing of Beast's in between: waits for Beast's write in
  // progress (with its rest) to finish, then keeps Beast's writes back until done. When no
  // write of Beast's is in flight, what the socket takes at once goes without suspending;
  // `beforeWaiting` runs only when the write has to wait (the caller's deadline watch).
  template <class BeforeWaiting>
  asio::awaitable<error_code> writeExclusive(asio::const_buffer data, BeforeWaiting beforeWaiting) {
    if (othersInFlight_ == 0) {
      error_code ec;
      const std::size_t n = s_.writeNow(data, ec);
      if (ec || n == data.size()) {
        ++socketWrites;
        co_return ec;
      }
      data += n;
    }
    beforeWaiting();
    while (othersInFlight_ > 0) {
      (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    exclusive_ = true;
    ++socketWrites;
    auto [ec, n] = co_await asio::async_write(s_, data, asio::as_tuple(asio::use_awaitable));
    exclusive_ = false;
    gate_.cancel();  // Beast's writes held back go on
    co_return ec;
  }

 private:
  template <class Buffers, class Handler>
  void startRead(const Buffers& b, Handler h) {
    if (readAhead_ == 0) {
      ++socketReads;
      s_.async_read_some(b, std::move(h));
      return;
    }
    if (rpos_ < rend_ || asio::buffer_size(b) == 0) {
      const std::size_t n = handOut(b);
      asio::post(s_.get_executor(), [h = std::move(h), n]() mutable { std::move(h)(error_code{}, n); });
      return;
    }
    if (rbuf_.size() < readAhead_) rbuf_.resize(readAhead_);
    ++socketReads;
    rpos_ = rend_ = 0;
    auto slot = asio::get_associated_cancellation_slot(h);
    s_.async_read_some(asio::buffer(rbuf_.data(), rbuf_.size()),
                       asio::bind_cancellation_slot(slot,
                                                    [this, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
                                                      rend_ = n;
                                                      const std::size_t given = n ? handOut(b) : 0;
                                                      std::move(h)(given ? error_code{} : ec, given);
                                                    }));
  }

  // Copies buffered bytes into b, never past the end of the HTTP head or of the current frame,
  // so that Beast holds nothing of the next frame once it has read a message.
  template <class Buffers>
  std::size_t handOut(const Buffers& b) {
    const unsigned char* p = rbuf_.data() + rpos_;
    const std::size_t offered = std::min(asio::buffer_size(b), rend_ - rpos_);
    std::size_t n = 0;
    if (inHttpHead_) {
      n = httpHead_.take(p, offered);
      inHttpHead_ = !httpHead_.done();
    } else {
      n = cursor_.take(p, offered);
    }
    rpos_ += asio::buffer_copy(b, asio::buffer(p, n));
    return n;
  }

 public:
  // Takes a whole message that is already in memory, when Beast holds nothing of any frame and
  // the next buffered frame is one final text or binary frame without extension bits, of at
  // most `limit` bytes, masked exactly when `masked`, and (text) all ASCII, which needs no
  // further UTF-8 check: its payload, unmasked, into out. Anything else (a control frame, a
  // fragment, a frame not all here, a protocol error) is left for Beast: false, nothing taken.
  bool takeWholeMessage(std::string& out, bool masked, std::size_t limit) {
    if (readAhead_ == 0 || inHttpHead_ || !cursor_.atBoundary() || rpos_ >= rend_) return false;
    const unsigned char* p = rbuf_.data() + rpos_;
    const std::size_t avail = rend_ - rpos_;
    auto h = wsframe::parseHead(p, avail);
    if (!h || !h->fin || h->rsv != 0 || (h->opcode != 1 && h->opcode != 2) || h->masked != masked ||
        h->payloadBytes > limit || h->payloadBytes > avail - h->headBytes)
      return false;
    const std::size_t len = static_cast<std::size_t>(h->payloadBytes);
    const unsigned char* payload = p + h->headBytes;
    out.assign(reinterpret_cast<const char*>(payload), len);
    if (masked) unmask(out, h->mask);
    if (h->opcode == 1 && !allASCII(out)) {
      out.clear();
      return false;
    }
    rpos_ += h->headBytes + len;
    return true;
  }

 private:
  static void unmask(std::string& s, const unsigned char* mask) {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ static_cast<char>(mask[i & 3]));
  }
  static bool allASCII(std::string_view s) {
    uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      any |= w;
    }
    for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & 0x8080808080808080ull) == 0;
  }

  template <class Buffers, class Handler>
  void startWrite(const Buffers& b, Handler h) {
    if (exclusive_) {
      gate_.async_wait([this, b, h = std::move(h)](error_code) mutable { startWrite(b, std::move(h)); });
      return;
    }
    ++socketWrites;
    ++othersInFlight_;
    s_.async_write_some(b, TrackedWrite<Handler>{this, std::move(h)});
  }

  template <class Handler>
  friend struct TrackedWrite;
  void writeDone() {
    if (--othersInFlight_ == 0) gate_.cancel();  // a waiting batch looks again
  }

  NetStream s_;
  // Never expires: waits on it end only when it is cancelled, which wakes every waiter to look
  // again at the state below.
  asio::steady_timer gate_;
  int othersInFlight_ = 0;
  bool exclusive_ = false;
  std::size_t readAhead_;
  std::vector<unsigned char> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool inHttpHead_;
  wsframe::HeadEnd httpHead_;
  wsframe::Cursor cursor_;
};

template <class Handler>
void TrackedWrite<Handler>::operator()(error_code ec, std::size_t n) {
  layer->writeDone();
  std::move(handler)(ec, n);  // last: it may resume a coroutine that lets the connection go
}

// WebSocket teardown (after a close frame): drop the TCP connection at once.
inline void teardown(beast::role_type, WsLayer& s, error_code& ec) {
  ec = {};
  s.close();
}

template <class TeardownHandler>
void async_teardown(beast::role_type, WsLayer& s, TeardownHandler&& handler) {
  s.close();
  asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { h(error_code{}); });
}

}  // namespace detail
}  // namespace aster::net
