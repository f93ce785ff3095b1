/*
 * Runs a WebSocket connection with Beast over WsLayer and NetStream. A client comes from
 * WsConn::dial (URL and header checks, proxy lookup, detail::dial, upgrade handshake); a server
 * comes from acceptWebSocket. Beast's own timeouts are off. Instead, reads and writes are guarded
 * by watchdog timers that close the whole socket when their deadline passes, so the pending
 * operation fails and is reported as a timeout. Any failed operation closes the socket, so a
 * WsConn never recovers from an error. Timer callbacks hold weak references plus generation
 * numbers, so a late expiry from an earlier operation does nothing. Batch writes build frames with
 * wsframe and send them through the layer, bypassing Beast's writer.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include "net/ws_layer.hpp"

namespace aster::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::NetStream;

namespace {
const char* const kClosedText = "use of closed network connection";
const char* const kTimeoutText = "i/o timeout";
// The limit applies to the name and the value together, for each request header of a dial.
constexpr std::size_t kMaxHeaderBytes = 8192;  // one request header, name and value
}  // namespace

// Timer callbacks lock a weak_ptr to this, so an expiry after the connection is gone touches
// nothing.
struct WsConn::Impl : std::enable_shared_from_this<Impl> {
  Impl(NetStream&& s, std::shared_ptr<detail::ssl::context> tlsCtx, bool isClient, std::size_t readAhead)
      : client(isClient),
        tls(std::move(tlsCtx)),
        ws(std::move(s), readAhead, isClient),
        readDog(ws.get_executor()),
        writeWatch(ws.get_executor()),
        pingWatch(ws.get_executor()) {
    // The handshake timeout, the idle timeout and keep-alive pings are all off, so only this
    // file's watchdogs and the stream's expiry can end an operation.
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
  // reading is true only while async_read is in flight. readGen rises with each arming, so the
  // handler of an earlier wait can recognise itself as stale.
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
  // Starting at the pool size makes the first call fill the pool. Each fill of 256 bytes supplies
  // 64 four-byte masks.
  std::size_t maskUsed = maskPool.size();

  // Example: maskUsed = 252 still fits (256 ≤ 256) and returns pool+252. The next call sees 260 >
  // 256 and refills. If RAND_bytes fails, std::random_device fills the pool instead.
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

  // This runs at most once. Cancelling all three timers, then closing the socket, makes every
  // pending read, write or ping complete with an error.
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
    // The generation is bumped before anything else, so a wait armed earlier whose handler is
    // already queued as a success sees a mismatch and leaves the socket alone.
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

  // The timeout flag is checked first, because a watchdog's close would otherwise be reported as a
  // plain closed connection. A close frame from the peer is reported with its code and reason.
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
// Destroying the handle closes the socket even while other shared owners of Impl remain.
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
    // The explicit length 3 keeps NUL in the set. When the key itself is bad, the error says only
    // "field" and does not repeat its bytes. Otherwise it quotes at most the first 64 bytes of the
    // key.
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
  // The TLS context is handed to Impl so that it outlives the stream that uses it.
  auto impl = std::make_shared<Impl>(std::move(*s.value()), tls, true, opts.readBufferBytes);
  impl->ws.read_message_max(opts.readLimit);
  // Example: headers ("X-A","1") then ("X-A","2") set X-A to 1 and then add a second X-A of 2.
  // Repeats are detected by exact, case-sensitive string equality.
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
  // Closing the socket when ctx ends makes a pending handshake fail. That failure is then reported
  // as ctx.err() below.
  auto reg = ctx.onDone([raw = impl.get()] { raw->closeSocket(); });

  websocket::response_type res;
  auto [ec] = co_await impl->ws.async_handshake(res, url.authorityHost(), url.target(),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) {
    impl->closeSocket();
    if (ctx.done()) co_return ctx.err();
    if (ec == beast::error::timeout) co_return Context::deadlineError();
    // res has a status only if the server sent an HTTP answer. 0 means none was parsed, and 101
    // means a different failure after the upgrade reply.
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

// self keeps this WsConn alive across the suspension. A deadline already past closes the socket
// and fails without reading. On success the whole message is copied out and rbuf is emptied, so
// the next read starts clean.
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
  // With reading false, the call bumps readGen and cancels, so a late expiry is ignored.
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

// This never waits. It declines while a read is in flight or the socket is closed. A
// read_message_max of 0 means no limit and becomes SIZE_MAX; the clamp also covers a 32-bit
// size_t.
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
// Shared by write, writeBatch and ping. The op receives watch and calls it once the operation may
// have to wait. After the op, active is cleared and gen bumped, so an expiry that is already
// queued sees a mismatch and does nothing.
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
  // The watch is set only once the write has to wait: one the socket takes at once (the usual
  // case) sets no timer and cancels none, each of which costs a pass of the executor.
  bool watching = false;
  auto watch = [&] {
    if (!deadline || watching) return;
    watching = true;
    w.dog.expires_at(*deadline);
    // w lives inside Impl, so it is touched only after weak.lock() proves that Impl still exists.
    w.dog.async_wait([weak = im.weak_from_this(), &w, gen](error_code ec) {
      if (ec) return;
      auto s = weak.lock();  // w lives in *s
      if (!s || w.gen != gen || !w.active) return;
      w.timedOut = true;
      s->closeSocket();
    });
  };
  error_code ec = co_await op(watch);
  w.active = false;
  ++w.gen;
  if (watching) w.dog.cancel();
  if (ec) {
    Error e = im.opError(ec, w.timedOut);
    im.closeSocket();
    co_return e;
  }
  co_return Status::success();
}
}  // namespace

// text is taken by value so the buffer stays valid in the coroutine frame across the suspension.
// watch is armed at once, because Beast's write may wait anywhere.
asio::awaitable<Status> WsConn::write(std::string text, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  auto& im = *impl_;
  co_return co_await guardedWrite(im, im.writeWatch, deadline, [&](auto watch) -> asio::awaitable<error_code> {
    watch();
    im.ws.text(true);
    auto [ec, n] = co_await im.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (!ec) ++im.messagesWritten;
    co_return ec;
  });
}

// Messages are grouped into chunks whose frames total at most budget bytes, though each chunk
// holds at least one message. Example: budget 100 and frame sizes 60, 50, 30 give the chunks [60]
// and [50, 30]. A client masks each frame with its own key. messagesWritten counts only the
// messages of chunks fully written.
asio::awaitable<Status> WsConn::writeBatch(std::span<const std::string_view> texts,
                                           std::optional<Clock::time_point> deadline, std::size_t budget) {
  auto self = shared_from_this();
  auto& im = *impl_;
  co_return co_await guardedWrite(im, im.writeWatch, deadline, [&](auto watch) -> asio::awaitable<error_code> {
    for (std::size_t i = 0; i < texts.size();) {
      im.batch.clear();
      std::size_t j = i;
      for (std::size_t bytes = 0; j < texts.size(); ++j) {
        const std::size_t add = wsframe::frameSize(texts[j].size(), im.client);
        if (j > i && bytes + add > budget) break;
        wsframe::appendFrame(im.batch, texts[j], im.client ? im.nextMask() : nullptr);
        bytes += add;
      }
      error_code ec = co_await im.ws.next_layer().writeExclusive(asio::buffer(im.batch), watch);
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
  // The views point into the caller's strings, which stay alive for the whole co_await.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  co_return co_await writeBatch(std::span<const std::string_view>(views), deadline, budget);
}

asio::awaitable<Status> WsConn::ping(std::string payload, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  auto& im = *impl_;
  // ping_data's fixed capacity is the WebSocket limit on a control frame's payload, so a longer
  // payload is refused before anything is sent.
  if (payload.size() > websocket::ping_data::static_capacity) co_return Error("websocket: ping payload too long");
  co_return co_await guardedWrite(im, im.pingWatch, deadline, [&](auto watch) -> asio::awaitable<error_code> {
    watch();
    websocket::ping_data pd(payload.data(), payload.size());
    auto [ec] = co_await im.ws.async_ping(pd, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
}

// During a read, the new deadline re-arms the watchdog at once. nullopt stops it.
void WsConn::setReadDeadline(std::optional<Clock::time_point> tp) {
  impl_->readDeadline = tp;
  if (impl_->reading) impl_->armReadDog();
}

std::optional<Clock::time_point> WsConn::readDeadline() const { return impl_->readDeadline; }

void WsConn::setPingHandler(std::function<void(std::string_view)> fn) { impl_->onPing = std::move(fn); }
void WsConn::setPongHandler(std::function<void(std::string_view)> fn) { impl_->onPong = std::move(fn); }

void WsConn::close() { impl_->closeSocket(); }
bool WsConn::isClosed() const { return impl_->socketClosed; }

// The socket read and write counts come from the layer, and the message counts from Impl.
WsConn::Counters WsConn::counters() const {
  auto& im = *impl_;
  auto& layer = im.ws.next_layer();
  return Counters{layer.socketReads, layer.socketWrites, im.messagesRead, im.messagesWritten};
}

namespace detail {
// Server side: the request has already been read. The stream's expiry is cleared so that only this
// file's deadlines apply after the upgrade. No TLS context is kept, because tls is nullptr on this
// side.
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
