#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "net/proxy.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "net/ws_accept.hpp"
#include "net/ws_frames.hpp"

namespace aster::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::NetStream;

namespace {
const char* const kClosedText = "use of closed network connection";
const char* const kTimeoutText = "i/o timeout";
constexpr std::size_t kMaxHeaderBytes = 8192;  // one request header, name and value
}  // namespace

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
        [](auto h, const MutableBufferSequence& b, WsLayer* self) { self->startRead(b, std::move(h)); }, handler, buffers,
        this);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [](auto h, const ConstBufferSequence& b, WsLayer* self) { self->startWrite(b, std::move(h)); }, handler, buffers,
        this);
  }

  // Writes all of `data` with nothing of Beast's in between: waits for Beast's write in
  // progress (with its rest) to finish, then keeps Beast's writes back until done.
  asio::awaitable<error_code> writeExclusive(asio::const_buffer data) {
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
                       asio::bind_cancellation_slot(slot, [this, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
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

namespace {

// RFC 6455 framing of one unfragmented text message: FIN and the text opcode, the length in 7,
// 7+16 or 7+64 bits, then for a client a masking key and the payload XORed with it.
std::size_t frameSize(std::size_t len, bool masked) {
  std::size_t head = len < 126 ? 2 : len <= 0xFFFF ? 4 : 10;
  return head + (masked ? 4 : 0) + len;
}

void appendFrame(std::string& out, std::string_view payload, const unsigned char* mask) {
  const std::size_t len = payload.size();
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = 0x81;
  const unsigned char maskBit = mask ? 0x80 : 0;
  if (len < 126) {
    head[h++] = static_cast<unsigned char>(maskBit | len);
  } else if (len <= 0xFFFF) {
    head[h++] = maskBit | 126;
    head[h++] = static_cast<unsigned char>(len >> 8);
    head[h++] = static_cast<unsigned char>(len);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(static_cast<uint64_t>(len) >> shift);
  }
  if (mask)
    for (int i = 0; i < 4; ++i) head[h++] = mask[i];
  out.append(reinterpret_cast<const char*>(head), h);
  if (!mask) {
    out.append(payload);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + len);
  char* dst = out.data() + at;
  // Eight bytes at a time: the key repeats every four, so it lines up again after each word.
  unsigned char key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i & 3];
  uint64_t k;
  std::memcpy(&k, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, payload.data() + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < len; ++i) dst[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3]));
}

}  // namespace

}  // namespace detail

struct WsConn::Impl : std::enable_shared_from_this<Impl> {
  Impl(NetStream&& s, std::shared_ptr<detail::ssl::context> tlsCtx, bool isClient, std::size_t readAhead)
      : client(isClient),
        tls(std::move(tlsCtx)),
        ws(std::move(s), readAhead, isClient),
        readDog(ws.get_executor()),
        writeWatch(ws.get_executor()),
        pingWatch(ws.get_executor()) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The control callback lives inside ws, which this object owns.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::string_view p(payload.data(), payload.size());
      if (kind == websocket::frame_type::ping && onPing) onPing(p);
      if (kind == websocket::frame_type::pong && onPong) onPong(p);
    });
  }

  const bool client;  // a client masks the frames it sends
  std::shared_ptr<detail::ssl::context> tls;  // kept for the life of the TLS stream
  websocket::stream<detail::WsLayer> ws;
  beast::flat_buffer rbuf;
  asio::steady_timer readDog;
  // Data writes and pings may be in flight together (Beast queues the ping behind the write),
  // so each has its own watchdog.
  struct WriteWatch {
    explicit WriteWatch(const NetStream::executor_type& ex) : dog(ex) {}
    asio::steady_timer dog;
    uint64_t gen = 0;
    bool active = false;
    bool timedOut = false;
  };
  WriteWatch writeWatch;
  WriteWatch pingWatch;
  std::optional<Clock::time_point> readDeadline;
  bool reading = false;
  uint64_t readGen = 0;
  bool socketClosed = false;
  bool readTimedOut = false;
  std::function<void(std::string_view)> onPing;
  std::function<void(std::string_view)> onPong;
  uint64_t messagesRead = 0;
  uint64_t messagesWritten = 0;
  std::string batch;  // the frames of one batch write, reused
  // Masking keys come from the system's random source, a block at a time.
  std::array<unsigned char, 256> maskPool{};
  std::size_t maskUsed = maskPool.size();

  const unsigned char* nextMask() {
    if (maskUsed + 4 > maskPool.size()) {
      if (RAND_bytes(maskPool.data(), static_cast<int>(maskPool.size())) != 1) {
        std::random_device rd;
        for (auto& b : maskPool) b = static_cast<unsigned char>(rd());
      }
      maskUsed = 0;
    }
    maskUsed += 4;
    return maskPool.data() + maskUsed - 4;
  }

  void closeSocket() {
    if (socketClosed) return;
    socketClosed = true;
    readDog.cancel();
    writeWatch.dog.cancel();
    pingWatch.dog.cancel();
    ws.next_layer().close();
  }

  // (Re)starts the read watchdog for the current deadline; stale timer callbacks are told apart
  // by their generation.
  void armReadDog() {
    uint64_t gen = ++readGen;
    if (!reading || !readDeadline || socketClosed) {
      readDog.cancel();
      return;
    }
    readDog.expires_at(*readDeadline);
    readDog.async_wait([w = weak_from_this(), gen](error_code ec) {
      if (ec) return;
      auto s = w.lock();
      if (!s || s->readGen != gen || !s->reading) return;
      s->readTimedOut = true;
      s->closeSocket();
    });
  }

  Error opError(const error_code& ec, bool timedOut) const {
    if (timedOut) return Error(kTimeoutText, ErrorKind::timeout);
    if (ec == websocket::error::closed) {
      auto r = ws.reason();
      std::string t = "websocket: close " + std::to_string(r.code);
      if (!r.reason.empty()) t += ": " + std::string(r.reason.data(), r.reason.size());
      return Error(std::move(t));
    }
    if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
    if (socketClosed) return Error(kClosedText, ErrorKind::network);
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return Error("unexpected EOF", ErrorKind::network);
    return Error(ec.message(), ErrorKind::network);
  }
};

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() { impl_->closeSocket(); }

asio::awaitable<Result<std::shared_ptr<WsConn>>> WsConn::dial(const Context& ctx, const std::string& rawUrl,
                                                              WsDialOptions opts) {
  if (ctx.done()) co_return ctx.err();
  auto parsed = Url::parse(rawUrl);
  if (!parsed.ok()) co_return parsed.error();
  const Url& url = parsed.value();
  auto scheme = url.scheme();
  if ((scheme != "ws" && scheme != "wss") || url.host().empty()) co_return Error("malformed ws or wss URL");
  bool secure = scheme == "wss";

  // A header that cannot be written as one line (CR, LF or NUL in it) or that the HTTP layer
  // refuses to hold (it throws beyond 64 KiB) is an error here, not a split request or a throw.
  for (const auto& [k, v] : opts.headers) {
    auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (k.empty() || bad(k) || bad(v) || k.size() + v.size() > kMaxHeaderBytes)
      co_return Error("websocket: invalid request header " + std::string(bad(k) ? "field" : k.substr(0, 64)));
  }

  auto proxy = proxyFor(scheme, url.host(), url.effectivePort());
  if (!proxy.ok()) co_return proxy.error();
  auto deadline = detail::requestDeadline(ctx, opts.handshakeTimeout);
  std::shared_ptr<detail::ssl::context> tls;
  if (secure) tls = detail::makeClientTlsContext();

  auto s = co_await detail::dial(ctx, url, proxy.value(), tls.get(), deadline);
  if (!s.ok()) co_return s.error();
  auto impl = std::make_shared<Impl>(std::move(*s.value()), tls, true, opts.readBufferBytes);
  impl->ws.read_message_max(opts.readLimit);
  impl->ws.set_option(websocket::stream_base::decorator([hdrs = opts.headers](websocket::request_type& r) {
    std::vector<std::string_view> seen;
    for (const auto& [k, v] : hdrs) {
      // The first occurrence replaces Beast's own value (e.g. User-Agent); later ones add.
      if (std::find(seen.begin(), seen.end(), k) == seen.end()) {
        r.set(k, v);
        seen.push_back(k);
      } else {
        r.insert(k, v);
      }
    }
  }));
  auto reg = ctx.onDone([raw = impl.get()] { raw->closeSocket(); });

  websocket::response_type res;
  auto [ec] = co_await impl->ws.async_handshake(res, url.authorityHost(), url.target(),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) {
    impl->closeSocket();
    if (ctx.done()) co_return ctx.err();
    if (ec == beast::error::timeout) co_return Context::deadlineError();
    int status = static_cast<int>(res.result_int());
    if (status != 0 && status != 101) {
      co_return Error("websocket: bad handshake (HTTP " + std::to_string(status) + ")", status);
    }
    co_return detail::netError(ctx, "websocket: handshake", ec);
  }
  impl->ws.next_layer().tcp().expires_never();  // from here only our own deadlines apply
  co_return std::make_shared<WsConn>(impl);
}

asio::awaitable<Result<std::string>> WsConn::read() {
  std::string out;
  Status st = co_await read(out);
  if (!st.ok()) co_return st.error();
  co_return out;
}

asio::awaitable<Status> WsConn::read(std::string& out) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.socketClosed) co_return (im.readTimedOut ? Error(kTimeoutText, ErrorKind::timeout) : Error(kClosedText, ErrorKind::network));
  if (im.readDeadline && *im.readDeadline <= Clock::now()) {
    im.readTimedOut = true;
    im.closeSocket();
    co_return Error(kTimeoutText, ErrorKind::timeout);
  }
  im.reading = true;
  im.readTimedOut = false;
  im.armReadDog();
  auto [ec, n] = co_await im.ws.async_read(im.rbuf, asio::as_tuple(asio::use_awaitable));
  im.reading = false;
  im.armReadDog();  // stops the watchdog
  if (ec) {
    Error e = im.opError(ec, im.readTimedOut);
    im.closeSocket();  // a failed read leaves the stream unusable
    co_return e;
  }
  const auto data = im.rbuf.data();
  out.assign(static_cast<const char*>(data.data()), data.size());
  im.rbuf.consume(im.rbuf.size());
  ++im.messagesRead;
  co_return Status::success();
}

bool WsConn::readBuffered(std::string& out) {
  auto& im = *impl_;
  if (im.socketClosed || im.reading) return false;
  const uint64_t max = im.ws.read_message_max();
  const std::size_t limit = max == 0 || max > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(max);
  if (!im.ws.next_layer().takeWholeMessage(out, !im.client, limit)) return false;
  ++im.messagesRead;
  return true;
}

namespace {
template <class Op>
asio::awaitable<Status> guardedWrite(WsConn::Impl& im, WsConn::Impl::WriteWatch& w,
                                     std::optional<Clock::time_point> deadline, Op op) {
  if (im.socketClosed) co_return Error(kClosedText, ErrorKind::network);
  if (deadline && *deadline <= Clock::now()) {
    w.timedOut = true;
    im.closeSocket();
    co_return Error(kTimeoutText, ErrorKind::timeout);
  }
  uint64_t gen = ++w.gen;
  w.active = true;
  w.timedOut = false;
  if (deadline) {
    w.dog.expires_at(*deadline);
    w.dog.async_wait([weak = im.weak_from_this(), &w, gen](error_code ec) {
      if (ec) return;
      auto s = weak.lock();  // w lives in *s
      if (!s || w.gen != gen || !w.active) return;
      w.timedOut = true;
      s->closeSocket();
    });
  }
  error_code ec = co_await op();
  w.active = false;
  ++w.gen;
  w.dog.cancel();
  if (ec) {
    Error e = im.opError(ec, w.timedOut);
    im.closeSocket();
    co_return e;
  }
  co_return Status::success();
}
}  // namespace

asio::awaitable<Status> WsConn::write(std::string text, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  auto& im = *impl_;
  co_return co_await guardedWrite(im, im.writeWatch, deadline, [&]() -> asio::awaitable<error_code> {
    im.ws.text(true);
    auto [ec, n] = co_await im.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (!ec) ++im.messagesWritten;
    co_return ec;
  });
}

asio::awaitable<Status> WsConn::writeBatch(std::span<const std::string_view> texts,
                                           std::optional<Clock::time_point> deadline, std::size_t budget) {
  auto self = shared_from_this();
  auto& im = *impl_;
  co_return co_await guardedWrite(im, im.writeWatch, deadline, [&]() -> asio::awaitable<error_code> {
    for (std::size_t i = 0; i < texts.size();) {
      im.batch.clear();
      std::size_t j = i;
      for (std::size_t bytes = 0; j < texts.size(); ++j) {
        const std::size_t add = detail::frameSize(texts[j].size(), im.client);
        if (j > i && bytes + add > budget) break;
        detail::appendFrame(im.batch, texts[j], im.client ? im.nextMask() : nullptr);
        bytes += add;
      }
      error_code ec = co_await im.ws.next_layer().writeExclusive(asio::buffer(im.batch));
      if (ec) co_return ec;
      im.messagesWritten += j - i;
      i = j;
    }
    // One very large message should not pin its copy for the life of the connection.
    if (im.batch.capacity() > 4 * std::max(budget, kBatchBudget)) std::string().swap(im.batch);
    co_return error_code{};
  });
}

asio::awaitable<Status> WsConn::writeBatch(std::span<const std::string> texts,
                                           std::optional<Clock::time_point> deadline, std::size_t budget) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  co_return co_await writeBatch(std::span<const std::string_view>(views), deadline, budget);
}

asio::awaitable<Status> WsConn::ping(std::string payload, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (payload.size() > websocket::ping_data::static_capacity) co_return Error("websocket: ping payload too long");
  co_return co_await guardedWrite(im, im.pingWatch, deadline, [&]() -> asio::awaitable<error_code> {
    websocket::ping_data pd(payload.data(), payload.size());
    auto [ec] = co_await im.ws.async_ping(pd, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
}

void WsConn::setReadDeadline(std::optional<Clock::time_point> tp) {
  impl_->readDeadline = tp;
  if (impl_->reading) impl_->armReadDog();
}

std::optional<Clock::time_point> WsConn::readDeadline() const { return impl_->readDeadline; }

void WsConn::setPingHandler(std::function<void(std::string_view)> fn) { impl_->onPing = std::move(fn); }
void WsConn::setPongHandler(std::function<void(std::string_view)> fn) { impl_->onPong = std::move(fn); }

void WsConn::close() { impl_->closeSocket(); }
bool WsConn::isClosed() const { return impl_->socketClosed; }

WsConn::Counters WsConn::counters() const {
  auto& im = *impl_;
  auto& layer = im.ws.next_layer();
  return Counters{layer.socketReads, layer.socketWrites, im.messagesRead, im.messagesWritten};
}

namespace detail {
asio::awaitable<Result<std::shared_ptr<WsConn>>> acceptWebSocket(
    std::unique_ptr<NetStream> s, const beast::http::request<beast::http::string_body>& req, std::size_t readLimit,
    std::size_t readBufferBytes) {
  s->tcp().expires_never();
  auto impl = std::make_shared<WsConn::Impl>(std::move(*s), nullptr, false, readBufferBytes);
  impl->ws.read_message_max(readLimit);
  auto [ec] = co_await impl->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    impl->closeSocket();
    co_return Error("websocket: accept: " + ec.message());
  }
  co_return std::make_shared<WsConn>(impl);
}
}  // namespace detail

}  // namespace aster::net
