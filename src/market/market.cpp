#include "market/market.hpp"

#include "core/metrics.hpp"
#include "core/queue.hpp"
#include "core/select.hpp"
#include "core/text.hpp"

namespace aster {

std::string marketTopic(const Config& cfg, const SymbolConfig& sym) {
  std::string t;
  t.reserve(8 + cfg.Venue.size() + sym.Symbol.size());
  t.append("market.").append(cfg.Venue).append(".").append(sym.Symbol);
  return t;
}

namespace {

struct BuiltDepth {
  double mid = 0;
  bool ok = false;
};

// The snapshot and ticker of a depth event written into snap and tick, in the memory they hold;
// not ok (and nothing to send) when no level reads.
BuiltDepth buildDepthInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                          const AsterDepthEvent& ev, Envelope& snap, Envelope& tick) {
  BuiltDepth out;
  resetEnvelope(snap, cfg.Name, "snapshot", topic);
  const json::BookTops tops = json::writeSnapshot(snap.Payload.text, sym.Symbol, ev.Bids, ev.Asks);
  if (!tops.any) return out;

  // The first level of each side as sent; the levels are not searched.
  json::TickerPayload t;
  t.Symbol = sym.Symbol;
  t.BestBid = tops.bestBid;
  t.BestAsk = tops.bestAsk;
  out.mid = tops.bestBid > 0 && tops.bestAsk > 0 ? (tops.bestBid + tops.bestAsk) * 0.5 : 0;
  t.Price = out.mid;
  resetEnvelope(tick, cfg.Name, "ticker", topic);
  json::writeTicker(tick.Payload.text, t);
  out.ok = true;
  return out;
}

// The trade envelope of an aggregate trade written into env, in the memory it holds; the trade
// price, or nullopt (nothing to send) when price or quantity does not read.
std::optional<double> buildTradeInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                                     const AsterAggTradeEvent& ev, Envelope& env) {
  json::TradePayload p;
  if (!parseDecimal(ev.Price, p.Price) || !parseDecimal(ev.Qty, p.Size)) return std::nullopt;
  p.Symbol = sym.Symbol;
  p.TradeID = std::to_string(ev.TradeID);
  resetEnvelope(env, cfg.Name, "trade", topic);
  json::writeTrade(env.Payload.text, p);
  return p.Price;
}

}  // namespace

DepthEnvelopes buildDepthEnvelopes(const Config& cfg, const SymbolConfig& sym, const AsterDepthEvent& ev) {
  DepthEnvelopes out;
  auto built = buildDepthInto(cfg, sym, marketTopic(cfg, sym), ev, out.snapshot, out.ticker);
  if (!built.ok) return DepthEnvelopes{};
  out.mid = built.mid;
  out.ok = true;
  return out;
}

TradeEnvelope buildTradeEnvelope(const Config& cfg, const SymbolConfig& sym, const AsterAggTradeEvent& ev) {
  TradeEnvelope out;
  auto price = buildTradeInto(cfg, sym, marketTopic(cfg, sym), ev, out.trade);
  if (!price) return TradeEnvelope{};
  out.price = *price;
  out.ok = true;
  return out;
}

bool sendMarketEnv(const Context& ctx, OutboundQueue& ch, Envelope env) {
  if (ctx.done()) return false;
  return ch.offerMarket(std::move(env));
}

asio::awaitable<void> runMarket(const Context& ctx, const Config& cfg, const SymbolConfig& sym,
                                DepthEventQueue& depthCh, AggTradeQueue& tradeCh,
                                std::shared_ptr<LivePriceState> live, OutboundQueue& send) {
  const std::string topic = marketTopic(cfg, sym);
  const metrics::SymbolMarket counts = metrics::market(sym.Symbol);
  QueueSelect sources(&depthCh, &tradeCh);

  // The events are swapped out of their queues into these, and the envelopes built into these
  // are swapped into the outbound queue: each gets back memory the other side is done with, so
  // once warm an event costs no allocation.
  AsterDepthEvent depthEv;
  AsterAggTradeEvent tradeEv;
  Envelope snapEnv, tickEnv, tradeEnv;
  for (;;) {
    if (ctx.done()) co_return;
    bool served = false;
    // One of each per round, so neither kind starves the other.
    if (depthCh.tryPopInto(depthEv)) {
      served = true;
      auto built = buildDepthInto(cfg, sym, topic, depthEv, snapEnv, tickEnv);
      if (built.ok) {
        if (live) live->setMid(built.mid, Clock::now());
        if (!ctx.done()) {
          const bool snap = send.offerMarketFrom(snapEnv);
          const bool tick = send.offerMarketFrom(tickEnv);
          (snap ? counts.published : counts.dropped).inc();
          (tick ? counts.published : counts.dropped).inc();
          if (snap || tick) counts.events.inc();
        }
      }
    }
    if (tradeCh.tryPopInto(tradeEv)) {
      served = true;
      if (auto price = buildTradeInto(cfg, sym, topic, tradeEv, tradeEnv)) {
        if (live) live->setLast(*price, Clock::now());
        if (!ctx.done()) {
          const bool sent = send.offerMarketFrom(tradeEnv);
          (sent ? counts.published : counts.dropped).inc();
          if (sent) counts.events.inc();
        }
      }
    }
    if (served) continue;
    if (co_await sources.wait(ctx) == Waker::Wake::done) co_return;
  }
}

}  // namespace aster
