#pragma once
// The market stream: one WebSocket to the exchange's public market data. It subscribes to the
// partial book, aggregate-trade and mark-price streams of the registered symbols, decodes each
// event once and offers it, never waiting, to the queue registered for its symbol. It reconnects
// with the shared back-off and reports its health through the callback it is given.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/backoff.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/queue.hpp"
#include "core/metrics.hpp"
#include "exchange/stream_health.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"

namespace aster {

namespace net {
class WsConn;
}

// One book level as the exchange sends it: [price, quantity], both decimal texts.
using AsterDepthLevel = json::BookLevelList::value_type;

struct AsterDepthEvent {
  std::string EventType;  // "depthUpdate"
  int64_t EventTime = 0;  // Unix ms
  std::string Symbol;     // exchange symbol
  json::BookLevelList Bids;  // read by the reader's book-level fast path
  json::BookLevelList Asks;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("e", &AsterDepthEvent::EventType), json::field("E", &AsterDepthEvent::EventTime),
                      json::field("s", &AsterDepthEvent::Symbol), json::field("b", &AsterDepthEvent::Bids),
                      json::field("a", &AsterDepthEvent::Asks)};
  }
};

struct AsterAggTradeEvent {
  std::string EventType;  // "aggTrade"
  int64_t EventTime = 0;
  std::string Symbol;
  int64_t TradeID = 0;
  std::string Price;
  std::string Qty;
  int64_t TradeTime = 0;
  bool IsBuyerMaker = false;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("e", &AsterAggTradeEvent::EventType),
                      json::field("E", &AsterAggTradeEvent::EventTime),
                      json::field("s", &AsterAggTradeEvent::Symbol),
                      json::field("a", &AsterAggTradeEvent::TradeID),
                      json::field("p", &AsterAggTradeEvent::Price),
                      json::field("q", &AsterAggTradeEvent::Qty),
                      json::field("T", &AsterAggTradeEvent::TradeTime),
                      json::field("m", &AsterAggTradeEvent::IsBuyerMaker)};
  }
};

struct AsterMarkPriceEvent {
  std::string EventType;  // "markPriceUpdate"
  int64_t EventTime = 0;
  std::string Symbol;
  std::string MarkPrice;       // "p"
  std::string IndexPrice;      // "i"
  std::string EstSettlePrice;  // "P"
  std::string FundingRate;     // "r"
  int64_t NextFundingTime = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("e", &AsterMarkPriceEvent::EventType),
                      json::field("E", &AsterMarkPriceEvent::EventTime),
                      json::field("s", &AsterMarkPriceEvent::Symbol),
                      json::field("p", &AsterMarkPriceEvent::MarkPrice),
                      json::field("i", &AsterMarkPriceEvent::IndexPrice),
                      json::field("P", &AsterMarkPriceEvent::EstSettlePrice),
                      json::field("r", &AsterMarkPriceEvent::FundingRate),
                      json::field("T", &AsterMarkPriceEvent::NextFundingTime)};
  }
};

using DepthEventQueue = Queue<AsterDepthEvent>;        // per symbol, capacity 8
using AggTradeQueue = Queue<AsterAggTradeEvent>;       // per symbol, capacity 32
using MarkPriceQueue = Queue<AsterMarkPriceEvent>;     // per account, capacity 16

inline constexpr size_t kDepthQueueCapacity = 8;
inline constexpr size_t kAggTradeQueueCapacity = 32;
inline constexpr size_t kMarkPriceQueueCapacity = 16;
// Bytes the market stream takes from its socket at a time: every event that has arrived, not
// one frame per system call.
inline constexpr size_t kMarketReadBufferBytes = 64 * 1024;
// Messages already in the read buffer taken after each read before the reader yields: about
// 30 depth events of 20 levels a side, a few tens of microseconds of decoding.
inline constexpr int kBurstMessages = 32;

// Registrations: an exchange symbol as configured and the queue that receives its events.
// The queues outlive the stream (they are created at start-up and live as long as the process).
struct DepthSub {
  std::string asterSymbol;
  DepthEventQueue* ch = nullptr;
  metrics::Counter received, dropped;  // this symbol's events decoded, and lost to a full queue
};
struct TradeSub {
  std::string asterSymbol;
  AggTradeQueue* ch = nullptr;
  metrics::Counter received, dropped;  // this symbol's events decoded, and lost to a full queue
};
struct MarkPriceSub {
  std::string asterSymbol;
  MarkPriceQueue* ch = nullptr;
  metrics::Counter received, dropped;  // this symbol's events decoded, and lost to a full queue
};

// The depth level of the partial book streams: above 10 gives 20, above 5 gives 10, else 5.
int bookDepthLevel(int64_t bookDepth);

// The stream names to subscribe, in order: depth, then aggregate trades, then mark prices (the
// last de-duplicated by lower-case symbol, since every account registers the same symbols).
std::vector<std::string> streamNames(const std::vector<DepthSub>& depthSubs, const std::vector<TradeSub>& tradeSubs,
                                     const std::vector<MarkPriceSub>& markPriceSubs, int depth);

// The SUBSCRIBE message: {"id":<idMs>,"method":"SUBSCRIBE","params":[...]}.
std::string subscribeMessage(int64_t idMs, const std::vector<std::string>& params);

struct MarketStreamOptions {
  // A connection that receives neither a message nor a ping for this long is given up.
  Clock::duration readTimeout = std::chrono::seconds(300);
  Backoff::Rand rand;            // back-off jitter in [0.9, 1.1); random when empty
  Backoff::Now now;              // attempt clock of the back-off; steady clock when empty
  std::function<int64_t()> nowMs;  // id of the SUBSCRIBE message; Unix ms when empty
};

class MarketStream {
 public:
  // health: told up once subscribed, down after each failed attempt; may be empty.
  MarketStream(Config cfg, int depth, StreamHealth health, MarketStreamOptions opts = {});
  MarketStream(const MarketStream&) = delete;
  MarketStream& operator=(const MarketStream&) = delete;
  ~MarketStream();

  // Registrations; only before run() starts.
  void subscribeDepth(std::string asterSymbol, DepthEventQueue& ch);
  void subscribeAggTrade(std::string asterSymbol, AggTradeQueue& ch);
  void subscribeMarkPrice(std::string asterSymbol, MarkPriceQueue& ch);

  // The task: connections one after another with back-off, until ctx ends.
  asio::awaitable<void> run(const Context& ctx);

  // One connection's life: an error, or success when it ended because ctx ended.
  asio::awaitable<Status> connect(const Context& ctx);
  // Sends the SUBSCRIBE message for every stream name; nothing when there are none.
  asio::awaitable<Status> subscribeAll();
  asio::awaitable<Status> readPump(const Context& ctx, const std::shared_ptr<net::WsConn>& conn);
  // Decodes one message and offers it to the registered queues.
  void dispatch(std::string_view data);
  // The same for the message read into buf_.
  void dispatchHeld();
  // One text message on the open connection; "not connected" without one.
  asio::awaitable<Status> writeJSON(std::string text);

  std::vector<std::string> depthSymbols() const;
  std::vector<std::string> tradeSymbols() const;
  std::vector<std::string> markPriceSymbols() const;
  std::vector<std::string> streamNames() const;
  int depth() const { return depth_; }
  bool connected() const { return conn_ != nullptr; }

  // Event copies dropped because their queue was full (diagnostics and benchmarks).
  uint64_t dropped() const { return dropped_; }

 private:
  enum class EventKind { none, depth, aggTrade, markPrice };
  EventKind peekEventType();
  static EventKind kindOf(std::string_view type);
  void dispatchKind(EventKind k);
  template <class Ev, class Sub>
  void decodeAndOffer(Ev& ev, std::string_view type, bool typeKnown, std::vector<Sub>& subs, bool all);

  Config cfg_;
  int depth_;
  StreamHealth health_;
  MarketStreamOptions opts_;
  std::vector<DepthSub> depthSubs_;
  std::vector<TradeSub> tradeSubs_;
  std::vector<MarkPriceSub> markPriceSubs_;
  // The current connection. Everything runs on the one event-loop thread and each use of conn_
  // happens between suspension points, so it needs no lock.
  std::shared_ptr<net::WsConn> conn_;

  // Decoding state reused for every message: the message (read into it, with room for the
  // reader's padding behind it), the reader, the head its type is read into when the typed
  // decode cannot tell, and one record per event kind.
  std::string buf_;
  json::Reader reader_;
  json::EventHead head_;
  AsterDepthEvent depthEv_;
  AsterAggTradeEvent tradeEv_;
  AsterMarkPriceEvent markEv_;
  uint64_t dropped_ = 0;
  bool crowded_ = false;  // a queue offered to since the reader's last turn is half full or more
  metrics::Histogram lag_;
  // The hub symbol's series of an exchange symbol, by kind ("depth", "trade", "mark").
  metrics::Counter receivedOf(const std::string& asterSymbol, std::string_view kind, metrics::Counter* dropped) const;
};

std::unique_ptr<MarketStream> newAsterWS(const Config& cfg, int depth, StreamHealth health, MarketStreamOptions opts = {});

}  // namespace aster
