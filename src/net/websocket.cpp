#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/proxy.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "net/ws_accept.hpp"

namespace aster::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::NetStream;

namespace {
const char* const kClosedText = "use of closed network connection";
const char* const kTimeoutText = "i/o timeout";
}  // namespace

struct WsConn::Impl : std::enable_shared_from_this<Impl> {
  Impl(NetStream&& s, std::shared_ptr<detail::ssl::context> tlsCtx)
      : tls(std::move(tlsCtx)),
        ws(std::move(s)),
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

  std::shared_ptr<detail::ssl::context> tls;  // kept for the life of the TLS stream
  websocket::stream<NetStream> ws;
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

  auto proxy = proxyFor(scheme, url.host(), url.effectivePort());
  if (!proxy.ok()) co_return proxy.error();
  auto deadline = detail::requestDeadline(ctx, opts.handshakeTimeout);
  std::shared_ptr<detail::ssl::context> tls;
  if (secure) tls = detail::makeClientTlsContext();

  auto s = co_await detail::dial(ctx, url, proxy.value(), tls.get(), deadline);
  if (!s.ok()) co_return s.error();
  auto impl = std::make_shared<Impl>(std::move(*s.value()), tls);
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
  std::string out = beast::buffers_to_string(im.rbuf.data());
  im.rbuf.consume(im.rbuf.size());
  co_return out;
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
    co_return ec;
  });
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

namespace detail {
asio::awaitable<Result<std::shared_ptr<WsConn>>> acceptWebSocket(
    std::unique_ptr<NetStream> s, const beast::http::request<beast::http::string_body>& req, std::size_t readLimit) {
  s->tcp().expires_never();
  auto impl = std::make_shared<WsConn::Impl>(std::move(*s), nullptr);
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
