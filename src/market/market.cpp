#include "market/market.hpp"

#include <charconv>
#include <cmath>

#include "core/queue.hpp"

namespace aster {

std::string marketTopic(const Config& cfg, const SymbolConfig& sym) {
  std::string t;
  t.reserve(8 + cfg.Venue.size() + sym.Symbol.size());
  t.append("market.").append(cfg.Venue).append(".").append(sym.Symbol);
  return t;
}

bool parseDecimal(std::string_view s, double& out) {
  // A leading '+' is accepted as a sign; from_chars alone would refuse it.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // inf and nan parse but have no JSON form and are no price.
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

void parseDepthLevels(const std::vector<asterDepthLevel>& raw, std::string_view side, std::vector<BookLevel>& out) {
  for (const auto& l : raw) {
    double price, qty;
    if (!parseDecimal(l[0], price) || !parseDecimal(l[1], qty)) continue;
    auto& b = out.emplace_back();
    b.Price = price;
    b.Size = qty;
    b.Side.assign(side);
  }
}

std::vector<BookLevel> parseDepthLevels(const std::vector<asterDepthLevel>& raw, std::string_view side) {
  std::vector<BookLevel> out;
  out.reserve(raw.size());
  parseDepthLevels(raw, side, out);
  return out;
}

namespace {

// Room for one level's JSON: two shortest numbers and the side.
constexpr size_t kLevelJSONHint = 64;

depthEnvelopes buildDepth(const Config& cfg, const SymbolConfig& sym, const std::string& topic,
                          const asterDepthEvent& ev) {
  depthEnvelopes out;
  SnapshotPayload snap;
  snap.Book.reserve(ev.Bids.size() + ev.Asks.size());
  parseDepthLevels(ev.Bids, "bid", snap.Book);
  const size_t nBids = snap.Book.size();
  parseDepthLevels(ev.Asks, "ask", snap.Book);
  if (snap.Book.empty()) return out;
  snap.Symbol = sym.Symbol;

  // The first level of each side as sent; the levels are not searched.
  TickerPayload tick;
  tick.Symbol = sym.Symbol;
  tick.BestBid = nBids > 0 ? snap.Book[0].Price : 0;
  tick.BestAsk = snap.Book.size() > nBids ? snap.Book[nBids].Price : 0;
  out.mid = tick.BestBid > 0 && tick.BestAsk > 0 ? (tick.BestBid + tick.BestAsk) * 0.5 : 0;
  tick.Price = out.mid;

  std::string snapText;
  snapText.reserve(32 + sym.Symbol.size() + kLevelJSONHint * snap.Book.size());
  json::Writer(snapText).value(snap);
  out.snapshot = newEnvelope(cfg.Name, "snapshot", topic, std::move(snapText));
  out.ticker = asterEnvelope(cfg, "ticker", topic, tick);
  out.ok = true;
  return out;
}

tradeEnvelope buildTrade(const Config& cfg, const SymbolConfig& sym, const std::string& topic,
                         const asterAggTradeEvent& ev) {
  tradeEnvelope out;
  TradePayload p;
  if (!parseDecimal(ev.Price, p.Price) || !parseDecimal(ev.Qty, p.Size)) return out;
  p.Symbol = sym.Symbol;
  p.TradeID = std::to_string(ev.TradeID);
  out.trade = asterEnvelope(cfg, "trade", topic, p);
  out.price = p.Price;
  out.ok = true;
  return out;
}

}  // namespace

depthEnvelopes buildDepthEnvelopes(const Config& cfg, const SymbolConfig& sym, const asterDepthEvent& ev) {
  return buildDepth(cfg, sym, marketTopic(cfg, sym), ev);
}

tradeEnvelope buildTradeEnvelope(const Config& cfg, const SymbolConfig& sym, const asterAggTradeEvent& ev) {
  return buildTrade(cfg, sym, marketTopic(cfg, sym), ev);
}

bool sendMarketEnv(const Context& ctx, EnvelopeQueue& ch, Envelope env) {
  if (ctx.done()) return false;
  return ch.tryPush(std::move(env));
}

asio::awaitable<void> runMarket(const Context& ctx, const Config& cfg, const SymbolConfig& sym,
                                DepthEventQueue& depthCh, AggTradeQueue& tradeCh,
                                std::shared_ptr<livePriceState> live, EnvelopeQueue& send) {
  const std::string topic = marketTopic(cfg, sym);
  Waker wake;
  depthCh.setListener(&wake);
  tradeCh.setListener(&wake);
  struct Unlisten {
    DepthEventQueue& d;
    AggTradeQueue& t;
    ~Unlisten() {
      d.setListener(nullptr);
      t.setListener(nullptr);
    }
  } unlisten{depthCh, tradeCh};

  for (;;) {
    if (ctx.done()) co_return;
    bool served = false;
    // One of each per round, so neither kind starves the other.
    if (auto ev = depthCh.tryPop()) {
      served = true;
      auto built = buildDepth(cfg, sym, topic, *ev);
      if (built.ok) {
        if (live) live->setMid(built.mid, Clock::now());
        sendMarketEnv(ctx, send, std::move(built.snapshot));
        sendMarketEnv(ctx, send, std::move(built.ticker));
      }
    }
    if (auto ev = tradeCh.tryPop()) {
      served = true;
      auto built = buildTrade(cfg, sym, topic, *ev);
      if (built.ok) {
        if (live) live->setLast(built.price, Clock::now());
        sendMarketEnv(ctx, send, std::move(built.trade));
      }
    }
    if (served) continue;
    if (co_await wake.wait(ctx) == Waker::Wake::done) co_return;
  }
}

}  // namespace aster
