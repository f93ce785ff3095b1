#pragma once
// The per-account user-data stream: a WebSocket opened with a fresh listen key per
// connection, the key kept alive every 30 minutes, the account's order-trade and account
// events decoded and handed to the account's queues (waiting for room, so a slow consumer
// holds back reading from the exchange), the stream's health reported through the callback it
// is given, and reconnection with the shared back-off until the service stops.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/backoff.hpp"
#include "config/config.hpp"
#include "core/metrics.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/queue.hpp"
#include "exchange/stream_health.hpp"
#include "json/fields.hpp"

namespace aster {

namespace net {
class WsConn;
}

// The order record of an ORDER_TRADE_UPDATE event; keys are case-sensitive ("s" and "S" differ).
struct AsterOrderTradeUpdate {
  std::string Symbol;           // s, exchange symbol
  std::string ClientOrderID;    // c
  std::string Side;             // S
  std::string OrderType;        // o
  std::string TimeInForce;      // f
  std::string OrigQty;          // q
  std::string Price;            // p
  std::string AvgPrice;         // ap
  std::string ExecutionType;    // x, e.g. "TRADE"
  std::string OrderStatus;      // X
  int64_t OrderID = 0;          // i
  std::string LastFilledQty;    // l
  std::string FilledQty;        // z, cumulative
  std::string LastFilledPx;     // L
  int64_t TradeTime = 0;        // T, Unix ms
  std::string Commission;       // n, of the last fill
  std::string CommissionAsset;  // N
  static constexpr auto jsonFields() {
    using T = AsterOrderTradeUpdate;
    return std::tuple{json::field("s", &T::Symbol),        json::field("c", &T::ClientOrderID),
                      json::field("S", &T::Side),          json::field("o", &T::OrderType),
                      json::field("f", &T::TimeInForce),   json::field("q", &T::OrigQty),
                      json::field("p", &T::Price),         json::field("ap", &T::AvgPrice),
                      json::field("x", &T::ExecutionType), json::field("X", &T::OrderStatus),
                      json::field("i", &T::OrderID),       json::field("l", &T::LastFilledQty),
                      json::field("z", &T::FilledQty),     json::field("L", &T::LastFilledPx),
                      json::field("T", &T::TradeTime),     json::field("n", &T::Commission),
                      json::field("N", &T::CommissionAsset)};
  }
};

struct AsterOrderTradeUpdateEvent {
  std::string EventType;  // e, "ORDER_TRADE_UPDATE"
  int64_t EventTime = 0;  // E, Unix ms
  AsterOrderTradeUpdate Order;  // o
  static constexpr auto jsonFields() {
    using T = AsterOrderTradeUpdateEvent;
    return std::tuple{json::field("e", &T::EventType), json::field("E", &T::EventTime), json::field("o", &T::Order)};
  }
};

struct AsterPosition {
  std::string Symbol;         // s
  std::string Amount;         // pa, signed: negative is short
  std::string EntryPrice;     // ep
  std::string UnrealizedPnL;  // up
  std::string PositionSide;   // ps
  static constexpr auto jsonFields() {
    using T = AsterPosition;
    return std::tuple{json::field("s", &T::Symbol), json::field("pa", &T::Amount), json::field("ep", &T::EntryPrice),
                      json::field("up", &T::UnrealizedPnL), json::field("ps", &T::PositionSide)};
  }
};

// The "a" object of an ACCOUNT_UPDATE event: only its positions are read.
struct AsterAccountUpdateData {
  std::vector<AsterPosition> Positions;  // P
  static constexpr auto jsonFields() { return std::tuple{json::field("P", &AsterAccountUpdateData::Positions)}; }
};

struct AsterAccountUpdateEvent {
  std::string EventType;  // e, "ACCOUNT_UPDATE"
  int64_t EventTime = 0;  // E, Unix ms
  AsterAccountUpdateData A;  // a
  static constexpr auto jsonFields() {
    using T = AsterAccountUpdateEvent;
    return std::tuple{json::field("e", &T::EventType), json::field("E", &T::EventTime), json::field("a", &T::A)};
  }
};

inline constexpr std::size_t kOrderTradeQueueCapacity = 64;
inline constexpr std::size_t kAccountUpdateQueueCapacity = 16;
using OrderTradeQueue = Queue<AsterOrderTradeUpdate>;
using AccountUpdateQueue = Queue<AsterAccountUpdateEvent>;

// The two listen-key calls the stream makes on the account's REST client.
class ListenKeyAPI {
 public:
  virtual ~ListenKeyAPI() = default;
  virtual asio::awaitable<Result<std::string>> createListenKey(const Context& ctx) = 0;
  virtual asio::awaitable<Status> keepAliveListenKey(const Context& ctx, std::string listenKey) = 0;
};

// A REST client (the account's ExchangeClient) seen through ListenKeyAPI. A template, so this
// unit does not depend on the client's own.
template <class Client>
class ClientListenKeys final : public ListenKeyAPI {
 public:
  explicit ClientListenKeys(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::string>> createListenKey(const Context& ctx) override {
    co_return co_await c_->createListenKey(ctx);
  }
  asio::awaitable<Status> keepAliveListenKey(const Context& ctx, std::string listenKey) override {
    co_return co_await c_->keepAliveListenKey(ctx, listenKey);
  }

 private:
  std::shared_ptr<Client> c_;
};

template <class Client>
std::shared_ptr<ListenKeyAPI> listenKeysOf(std::shared_ptr<Client> client) {
  return std::make_shared<ClientListenKeys<Client>>(std::move(client));
}

struct UserStreamOptions {
  // First refresh one period after connecting; empty: listen_key_keepalive_seconds (30 minutes
  // when that is not set).
  std::optional<Clock::duration> keepAlivePeriod;
  // A failed keepalive is tried again this soon (or after the period, when that is shorter);
  // three failures in a row end the connection.
  Clock::duration keepAliveRetry = std::chrono::seconds(60);
  // A keepalive refused because the account must wait (rate limited) is tried again after this,
  // without counting as a failure.
  Clock::duration rateLimitedRetry = std::chrono::seconds(10);
  // Called (without waiting) after every connection but the first is up: the stream had a gap.
  std::function<void()> onReconnect;
  Clock::duration readTimeout = std::chrono::seconds(300);     // silence (no message, no ping) ends a connection
  std::size_t readLimit = 16u * 1024 * 1024;                   // a larger message ends the connection
  Backoff::Rand jitter;                                        // factor in [0.9, 1.1); random when empty
  Backoff::Now now;                                            // times the attempts; steady clock when empty
};

class UserStream : public std::enable_shared_from_this<UserStream> {
 public:
  // Use newUserDataConn.
  UserStream(Config cfg, std::string accountID, std::shared_ptr<ListenKeyAPI> exchange,
               std::shared_ptr<OrderTradeQueue> orderCh, std::shared_ptr<AccountUpdateQueue> accountCh,
               StreamHealth health, UserStreamOptions opts);
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // Connects, reads and reconnects after the back-off until ctx ends.
  asio::awaitable<void> run(Context ctx);
  // One connection, from a new listen key to the end of reading. Success only when ctx ended.
  asio::awaitable<Status> connect(Context ctx);
  // Refreshes listenKey every keepAlivePeriod until ctx ends (success). A failure is logged and
  // tried again sooner; the answer that the key no longer exists, or three failures in a row,
  // end the loop with an error: the connection must end so that a new key is made.
  asio::awaitable<Status> keepAliveLoop(Context ctx, std::string listenKey);
  // Reads and dispatches messages until the connection fails, the key expires or ctx ends.
  asio::awaitable<Status> readPump(Context ctx, std::shared_ptr<net::WsConn> conn);
  // Decodes one message and hands it to its queue; true when the listen key has expired.
  asio::awaitable<bool> dispatch(Context ctx, std::string data);

  const std::string& accountID() const { return accountID_; }
  Clock::duration keepAlivePeriod() const;

 private:
  Config cfg_;
  std::string accountID_;
  std::shared_ptr<ListenKeyAPI> exchange_;
  std::shared_ptr<OrderTradeQueue> orderCh_;
  std::shared_ptr<AccountUpdateQueue> accountCh_;
  StreamHealth health_;  // the account's stream: up when connected, down after a failed attempt
  UserStreamOptions opts_;
  bool connectedBefore_ = false;  // a connection was up before: the next one follows a gap
  metrics::Histogram lag_ = metrics::streamLag("user");
};

std::shared_ptr<UserStream> newUserDataConn(const Config& cfg, std::string accountID,
                                              std::shared_ptr<ListenKeyAPI> exchange,
                                              std::shared_ptr<OrderTradeQueue> orderCh,
                                              std::shared_ptr<AccountUpdateQueue> accountCh,
                                              StreamHealth health, UserStreamOptions opts = {});

// With the account's REST client (ExchangeClient), as the entry point builds it.
template <class Client>
  requires(!std::derived_from<Client, ListenKeyAPI>)
std::shared_ptr<UserStream> newUserDataConn(const Config& cfg, std::string accountID, std::shared_ptr<Client> exchange,
                                              std::shared_ptr<OrderTradeQueue> orderCh,
                                              std::shared_ptr<AccountUpdateQueue> accountCh,
                                              StreamHealth health, UserStreamOptions opts = {}) {
  return newUserDataConn(cfg, std::move(accountID), listenKeysOf(std::move(exchange)), std::move(orderCh),
                         std::move(accountCh), std::move(health), std::move(opts));
}

}  // namespace aster
