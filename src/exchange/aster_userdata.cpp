#include "exchange/aster_userdata.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "core/log.hpp"
#include "json/reader.hpp"
#include "net/websocket.hpp"
#include "status/venue_status.hpp"

namespace aster {

namespace {

// Closes the connection on every way out of the scope that opened it.
struct closeOnExit {
  std::shared_ptr<net::WsConn> conn;
  ~closeOnExit() { conn->close(); }
};

}  // namespace

userDataConn::userDataConn(Config cfg, std::string accountID, std::shared_ptr<listenKeyAPI> exchange,
                           std::shared_ptr<orderTradeQueue> orderCh, std::shared_ptr<accountUpdateQueue> accountCh,
                           asterVenueStatus* venueStatus, userDataOptions opts)
    : cfg_(std::move(cfg)),
      accountID_(std::move(accountID)),
      exchange_(std::move(exchange)),
      orderCh_(std::move(orderCh)),
      accountCh_(std::move(accountCh)),
      venueStatus_(venueStatus),
      opts_(std::move(opts)) {}

std::shared_ptr<userDataConn> newUserDataConn(const Config& cfg, std::string accountID,
                                              std::shared_ptr<listenKeyAPI> exchange,
                                              std::shared_ptr<orderTradeQueue> orderCh,
                                              std::shared_ptr<accountUpdateQueue> accountCh,
                                              asterVenueStatus* venueStatus, userDataOptions opts) {
  return std::make_shared<userDataConn>(cfg, std::move(accountID), std::move(exchange), std::move(orderCh),
                                        std::move(accountCh), venueStatus, std::move(opts));
}

asio::awaitable<void> userDataConn::run(Context ctx) {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs, opts_.jitter, opts_.now);
  while (!ctx.done()) {
    auto start = backoff.now();
    Status st = co_await connect(ctx);
    if (!st.ok() && !ctx.done()) {
      log::printf("aster_userdata: {} \u2014 reconnecting in {}ms", st.error().text, backoff.currentMs());
      if (venueStatus_) co_await venueStatus_->setUser(ctx, accountID_, false);
    }
    if (ctx.done()) co_return;
    // After the log line, so the line shows the back-off before the reset.
    backoff.afterAttempt(backoff.now() - start);
    if (!co_await sleepFor(ctx, std::chrono::milliseconds(backoff.jitteredMs()))) co_return;
    backoff.advance();
  }
}

asio::awaitable<Status> userDataConn::connect(Context ctx) {
  // A new key for every connection: a key is never reused once its connection ended.
  auto key = co_await exchange_->createListenKey(ctx);
  if (!key.ok()) co_return wrap("create listen key", key.error());
  const std::string listenKey = std::move(key.value());

  net::WsDialOptions dialOpts;
  dialOpts.readLimit = opts_.readLimit;
  const std::string url = cfg_.AsterWSURL + "/ws/" + listenKey;
  auto dialed = co_await net::WsConn::dial(ctx, url, dialOpts);
  if (!dialed.ok()) co_return wrap("dial", dialed.error());
  closeOnExit guard{dialed.value()};
  const std::shared_ptr<net::WsConn>& conn = guard.conn;

  // The exchange's pings keep a quiet stream alive; the connection answers them with pongs.
  conn->setPingHandler([c = conn.get(), timeout = opts_.readTimeout](std::string_view) {
    c->setReadDeadline(Clock::now() + timeout);
  });

  // The key is a credential of the account: only its head goes to the log.
  log::printf("aster_userdata: connected listen_key={}...", std::string_view(listenKey).substr(0, 8));
  if (venueStatus_) co_await venueStatus_->setUser(ctx, accountID_, true);

  Context keepAliveCtx = ctx.withCancel();
  asio::co_spawn(
      ctx.executor(),
      [self = shared_from_this(), keepAliveCtx, listenKey]() -> asio::awaitable<void> {
        co_await self->keepAliveLoop(keepAliveCtx, listenKey);
      },
      asio::detached);

  // The closer: a stop while the connection is open closes it, so a blocked read returns.
  Registration closer = ctx.onDone([c = conn.get()] { c->close(); });

  Status st = co_await readPump(ctx, conn);
  keepAliveCtx.cancel();
  co_return st;
}

asio::awaitable<void> userDataConn::keepAliveLoop(Context ctx, std::string listenKey) {
  const auto period = opts_.keepAlivePeriod;
  auto next = Clock::now() + period;
  for (;;) {
    if (!co_await sleepUntil(ctx, next)) co_return;
    Status st = co_await exchange_->keepAliveListenKey(ctx, listenKey);
    // A call cut short because the connection ended is not a keepalive failure.
    if (!st.ok() && !ctx.done()) log::printf("aster_userdata: keepalive: {}", st.error().text);
    // Like a ticker: ticks missed during a slow call are dropped, the phase is kept.
    next += period;
    if (auto now = Clock::now(); next <= now) next += ((now - next) / period + 1) * period;
  }
}

asio::awaitable<Status> userDataConn::readPump(Context ctx, std::shared_ptr<net::WsConn> conn) {
  while (!ctx.done()) {
    conn->setReadDeadline(Clock::now() + opts_.readTimeout);
    auto msg = co_await conn->read();
    if (!msg.ok()) {
      if (ctx.done()) co_return Status{};
      co_return wrap("read", msg.error());
    }
    if (co_await dispatch(ctx, std::move(msg.value()))) co_return Error("listenKeyExpired", ErrorKind::listenKeyExpired);
  }
  co_return Status{};
}

asio::awaitable<bool> userDataConn::dispatch(Context ctx, std::string data) {
  asterEventHead head;
  if (!json::decode(data, head).ok()) co_return false;  // not an event: dropped silently
  if (head.EventType == "listenKeyExpired") co_return true;
  if (head.EventType == "ORDER_TRADE_UPDATE") {
    asterOrderTradeUpdateEvent ev;
    if (auto st = json::decode(data, ev); !st.ok()) {
      log::printf("aster_userdata: ORDER_TRADE_UPDATE parse: {}", st.error().text);
      co_return false;
    }
    // Waits for room: a full queue holds back reading until the consumer catches up or ctx ends.
    if (orderCh_) co_await orderCh_->push(std::move(ev.Order), ctx);
  } else if (head.EventType == "ACCOUNT_UPDATE") {
    asterAccountUpdateEvent ev;
    if (auto st = json::decode(data, ev); !st.ok()) {
      log::printf("aster_userdata: ACCOUNT_UPDATE parse: {}", st.error().text);
      co_return false;
    }
    if (accountCh_) co_await accountCh_->push(std::move(ev), ctx);
  }
  co_return false;
}

}  // namespace aster
