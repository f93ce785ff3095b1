#pragma once
// The market data publisher: per symbol, every exchange depth event becomes a book snapshot and
// a ticker and every aggregate trade a trade, all on the symbol's market topic; on the way the
// symbol's latest book mid and trade price are kept for marking positions. Market envelopes
// are offered to the outbound queue and dropped when it is full: a slow hub link must never
// stall the market tasks.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "exchange/market_stream.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"
#include "json/market_encoding.hpp"
#include "json/writer.hpp"

namespace aster {

// The symbol's live prices as stored; zero values and the epoch mean "never stored".
struct LivePrice {
  double mid = 0;
  double last = 0;
  double mark = 0;  // the exchange's mark price
  Clock::time_point midAt{};
  Clock::time_point lastAt{};
  Clock::time_point markAt{};
};

// One per symbol, shared by pointer: the market publisher writes the mid and the last trade,
// the position publishers the mark price they take from the mark-price stream; position
// publishers and the order managers' pre-trade limits read it. Everything runs on one thread, so a read copies a consistent set of
// values without a lock.
class LivePriceState {
 public:
  // Stores mid with its time; a mid of 0 or below changes nothing.
  void setMid(double mid, Clock::time_point at) {
    if (!(mid > 0)) return;
    v_.mid = mid;
    v_.midAt = at;
  }
  // Stores the trade price with its time; 0 or below changes nothing.
  void setLast(double price, Clock::time_point at) {
    if (!(price > 0)) return;
    v_.last = price;
    v_.lastAt = at;
  }
  // Stores the mark price with its time; 0 or below changes nothing.
  void setMark(double price, Clock::time_point at) {
    if (!(price > 0)) return;
    v_.mark = price;
    v_.markAt = at;
  }
  // The values as stored, without any freshness rule.
  LivePrice get() const { return v_; }

 private:
  LivePrice v_;
};

// get() of a state that may be absent: all zero then.
inline LivePrice livePriceOf(const LivePriceState* s) { return s ? s->get() : LivePrice{}; }

// "market.<venue>.<hub symbol>"
std::string marketTopic(const Config& cfg, const SymbolConfig& sym);

// A market envelope: fresh id, the type, version "1.1", ts now, source = name, the topic and
// the payload encoded straight into the envelope; not durable, no ttl.
template <class P>
Envelope asterEnvelope(const Config& cfg, std::string_view msgType, std::string_view topic, const P& payload) {
  std::string text;
  text.reserve(256);
  json::Writer(text).value(payload);
  return newEnvelope(cfg.Name, msgType, topic, std::move(text));
}

struct DepthEnvelopes {
  Envelope snapshot;
  Envelope ticker;
  double mid = 0;
  bool ok = false;
};

struct TradeEnvelope {
  Envelope trade;
  double price = 0;
  bool ok = false;
};

DepthEnvelopes buildDepthEnvelopes(const Config& cfg, const SymbolConfig& sym, const AsterDepthEvent& ev);
TradeEnvelope buildTradeEnvelope(const Config& cfg, const SymbolConfig& sym, const AsterAggTradeEvent& ev);

// Offers env to the outbound queue without waiting (conflated there while the queue is more
// than half full or the hub link is down): false when it was dropped or ctx has ended.
bool sendMarketEnv(const Context& ctx, OutboundQueue& ch, Envelope env);

// The publisher task of one symbol; ends when ctx ends. live may be null.
asio::awaitable<void> runMarket(const Context& ctx, const Config& cfg, const SymbolConfig& sym,
                                DepthEventQueue& depthCh, AggTradeQueue& tradeCh,
                                std::shared_ptr<LivePriceState> live, OutboundQueue& send);

}  // namespace aster
