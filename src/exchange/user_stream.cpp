#include "exchange/user_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/closer.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/ticker.hpp"
#include "exchange/aster_records.hpp"
#include "json/reader.hpp"
#include "net/websocket.hpp"

namespace aster {

namespace {

// The exchange's code for a listen key it no longer has.
constexpr int64_t kListenKeyDoesNotExist = -1125;
constexpr int kKeepAliveFailuresInARow = 3;

}  // namespace

UserStream::UserStream(Config cfg, std::string accountID, std::shared_ptr<ListenKeyAPI> exchange,
                           std::shared_ptr<OrderTradeQueue> orderCh, std::shared_ptr<AccountUpdateQueue> accountCh,
                           StreamHealth health, UserStreamOptions opts)
    : cfg_(std::move(cfg)),
      accountID_(std::move(accountID)),
      exchange_(std::move(exchange)),
      orderCh_(std::move(orderCh)),
      accountCh_(std::move(accountCh)),
      health_(std::move(health)),
      opts_(std::move(opts)) {}

std::shared_ptr<UserStream> newUserDataConn(const Config& cfg, std::string accountID,
                                              std::shared_ptr<ListenKeyAPI> exchange,
                                              std::shared_ptr<OrderTradeQueue> orderCh,
                                              std::shared_ptr<AccountUpdateQueue> accountCh,
                                              StreamHealth health, UserStreamOptions opts) {
  return std::make_shared<UserStream>(cfg, std::move(accountID), std::move(exchange), std::move(orderCh),
                                        std::move(accountCh), std::move(health), std::move(opts));
}

asio::awaitable<void> UserStream::run(Context ctx) {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs, opts_.jitter, opts_.now);
  co_await reconnectLoop(ctx, backoff,
                         ReconnectHooks{[this, &ctx]() { return connect(ctx); },
                                        reportReconnect("aster_userdata", health_, "account=" + accountID_ + " ")});
}

asio::awaitable<Status> UserStream::connect(Context ctx) {
  // A new key for every connection: a key is never reused once its connection ended.
  auto key = co_await exchange_->createListenKey(ctx);
  if (!key.ok()) co_return wrap("create listen key", key.error());
  const std::string listenKey = std::move(key.value());

  net::WsDialOptions dialOpts;
  dialOpts.readLimit = opts_.readLimit;
  const std::string url = cfg_.AsterWSURL + "/ws/" + listenKey;
  auto dialed = co_await net::WsConn::dial(ctx, url, dialOpts);
  if (!dialed.ok()) {
    // A dial error may quote the URL, and the key in it is a credential of the account.
    Error e = wrap("dial", dialed.error());
    e.text = scrubSecret(e.text, listenKey, listenKeyShown(listenKey));
    co_return e;
  }
  const CloseOnExit guard{dialed.value()};
  const std::shared_ptr<net::WsConn>& conn = guard.get();

  // The exchange's pings keep a quiet stream alive; the connection answers them with pongs.
  conn->setPingHandler([c = conn.get(), timeout = opts_.readTimeout](std::string_view) {
    c->setReadDeadline(Clock::now() + timeout);
  });

  // The key is a credential of the account: only its head goes to the log.
  log::info("aster_userdata: account={} connected listen_key={}...", accountID_,
            std::string_view(listenKey).substr(0, 8));
  if (health_) health_(true);

  // Every connection after the first follows a gap in which events may have been missed.
  if (connectedBefore_ && opts_.onReconnect) opts_.onReconnect();
  connectedBefore_ = true;

  // The keepalive ends the connection when the key cannot be kept: a new key comes with the
  // next connection.
  Context keepAliveCtx = ctx.withCancel();
  auto keepAliveEnd = std::make_shared<std::optional<Error>>();
  asio::co_spawn(
      ctx.executor(),
      [self = shared_from_this(), keepAliveCtx, listenKey, keepAliveEnd, conn]() -> asio::awaitable<void> {
        Status st = co_await self->keepAliveLoop(keepAliveCtx, listenKey);
        if (st.ok() || keepAliveCtx.done()) co_return;
        *keepAliveEnd = st.error();
        conn->close();
      },
      onTaskEnd);

  // The closer: a stop while the connection is open closes it, so a blocked read returns.
  Registration closer = ctx.onDone([c = conn.get()] { c->close(); });

  Status st = co_await readPump(ctx, conn);
  keepAliveCtx.cancel();
  if (*keepAliveEnd && !ctx.done()) co_return **keepAliveEnd;
  co_return st;
}

Clock::duration UserStream::keepAlivePeriod() const {
  if (opts_.keepAlivePeriod) return *opts_.keepAlivePeriod;
  if (cfg_.ListenKeyKeepaliveSeconds > 0) return std::chrono::seconds(cfg_.ListenKeyKeepaliveSeconds);
  return std::chrono::minutes(30);
}

asio::awaitable<Status> UserStream::keepAliveLoop(Context ctx, std::string listenKey) {
  const auto period = keepAlivePeriod();
  const auto retry = std::min(period, opts_.keepAliveRetry);
  PhaseTicker ticks(period, Clock::now());
  int failures = 0;
  for (;;) {
    if (!co_await sleepUntil(ctx, ticks.next())) co_return Status{};
    Status st = co_await exchange_->keepAliveListenKey(ctx, listenKey);
    // A call cut short because the connection ended is not a keepalive failure.
    if (ctx.done()) co_return Status{};
    if (st.ok()) {
      failures = 0;
      // Ticks missed during a slow call are dropped, the phase is kept.
      ticks.advance(Clock::now());
      continue;
    }
    const Error& err = st.error();
    log::warn("aster_userdata: account={} keepalive: {}", accountID_, err.text);
    if (err.kind == ErrorKind::rateLimited) {
      // The exchange asked the account to wait: not the key's fault.
      ticks.resetTo(Clock::now() + opts_.rateLimitedRetry);
      continue;
    }
    if (err.kind == ErrorKind::exchange && err.code == kListenKeyDoesNotExist)
      co_return wrap("keepalive: listen key no longer exists", err);
    if (++failures >= kKeepAliveFailuresInARow)
      co_return wrap(fmt::format("keepalive failed {} times in a row", failures), err);
    ticks.resetTo(Clock::now() + retry);
  }
}

asio::awaitable<Status> UserStream::readPump(Context ctx, std::shared_ptr<net::WsConn> conn) {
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

asio::awaitable<bool> UserStream::dispatch(Context ctx, std::string data) {
  json::EventHead head;
  if (!json::readEventHead(data, head)) co_return false;  // not an event: dropped silently
  metrics::observeLagMs(lag_, head.time);
  if (head.type == "listenKeyExpired") co_return true;
  if (head.type == "ORDER_TRADE_UPDATE") {
    AsterOrderTradeUpdateEvent ev;
    if (auto st = json::decode(data, ev); !st.ok()) {
      log::warn("aster_userdata: account={} ORDER_TRADE_UPDATE parse: {}", accountID_, st.error().text);
      co_return false;
    }
    // Waits for room: a full queue holds back reading until the consumer catches up or ctx ends.
    if (orderCh_) co_await orderCh_->push(std::move(ev.Order), ctx);
  } else if (head.type == "ACCOUNT_UPDATE") {
    AsterAccountUpdateEvent ev;
    if (auto st = json::decode(data, ev); !st.ok()) {
      log::warn("aster_userdata: account={} ACCOUNT_UPDATE parse: {}", accountID_, st.error().text);
      co_return false;
    }
    if (accountCh_) co_await accountCh_->push(std::move(ev), ctx);
  }
  co_return false;
}

}  // namespace aster
