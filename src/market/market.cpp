#include "market/market.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/ids.hpp"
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

// Writes at dst the JSON number of a plain decimal text (digits, optionally a point and more
// digits) straight from its characters: the bytes written, at most s.size(); 0 when refused. A
// decimal of at most 15 significant digits survives the round trip through a double unchanged,
// so its own digits, without leading or trailing zeros, are the shortest digits of the double
// it parses to: the text the writer would produce. Values below 1e-6 (written in exponent
// form) and longer texts are refused and take the general path.
size_t writePlainDecimal(char* dst, std::string_view s) {
  const char* p = s.data();
  const char* const e = p + s.size();
  const char* q = p;
  while (q < e && static_cast<unsigned>(*q - '0') < 10) ++q;
  if (q == p) return 0;
  const char* const intEnd = q;
  const char* fracBegin = q;
  const char* fracEnd = q;
  if (q < e) {
    if (*q != '.') return 0;
    fracBegin = ++q;
    while (q < e && static_cast<unsigned>(*q - '0') < 10) ++q;
    if (q != e || q == fracBegin) return 0;
    fracEnd = q;
    while (fracEnd > fracBegin && fracEnd[-1] == '0') --fracEnd;
  }
  while (p < intEnd && *p == '0') ++p;
  const size_t intDigits = static_cast<size_t>(intEnd - p);
  const size_t fracDigits = static_cast<size_t>(fracEnd - fracBegin);
  if (intDigits == 0) {
    if (fracDigits == 0) {
      *dst = '0';
      return 1;
    }
    size_t zeros = 0;
    while (fracBegin[zeros] == '0') ++zeros;
    if (zeros > 5 || fracDigits - zeros > 15) return 0;
    dst[0] = '0';
    dst[1] = '.';
    std::memcpy(dst + 2, fracBegin, fracDigits);
    return 2 + fracDigits;
  }
  if (intDigits + fracDigits > 15) return 0;
  std::memcpy(dst, p, intDigits);
  if (fracDigits == 0) return intDigits;
  dst[intDigits] = '.';
  std::memcpy(dst + intDigits + 1, fracBegin, fracDigits);
  return intDigits + 1 + fracDigits;
}

// Appends one number of a level: its own digits when plain, else the writer's text of the
// value it parses to; false (nothing appended) when it does not parse.
bool appendLevelNumber(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + s.size());
  if (size_t n = writePlainDecimal(out.data() + at, s)) {
    out.resize(at + n);
    return true;
  }
  out.resize(at);
  double v = 0;
  if (!parseDecimal(s, v)) return false;
  json::appendNumber(out, v);
  return true;
}

// One level written whole into a small buffer when both numbers are plain and short, which is
// the usual case: one append per level. 0 when it does not apply.
constexpr size_t kShortNumber = 40;
constexpr size_t kShortSide = 24;
constexpr size_t kShortLevelBytes = 1 + 9 + kShortNumber + 8 + kShortNumber + kShortSide;
size_t writeShortLevel(char* buf, const asterDepthLevel& l, std::string_view sideMember, bool comma) {
  if (l[0].size() > kShortNumber || l[1].size() > kShortNumber || sideMember.size() > kShortSide) return 0;
  char* w = buf;
  constexpr std::string_view price = "{\"price\":", size = ",\"size\":";
  if (comma) *w++ = ',';
  std::memcpy(w, price.data(), price.size());
  w += price.size();
  size_t n = writePlainDecimal(w, l[0]);
  if (n == 0) return 0;
  w += n;
  std::memcpy(w, size.data(), size.size());
  w += size.size();
  n = writePlainDecimal(w, l[1]);
  if (n == 0) return 0;
  w += n;
  std::memcpy(w, sideMember.data(), sideMember.size());
  w += sideMember.size();
  return static_cast<size_t>(w - buf);
}

// One side's levels as book entries, written straight into the snapshot text; the price of
// the first level written, 0 when none was.
double appendLevels(std::string& out, const std::vector<asterDepthLevel>& raw, std::string_view sideMember,
                    bool& anyLevel) {
  double first = 0;
  bool haveFirst = false;
  char buf[kShortLevelBytes];
  for (const auto& l : raw) {
    if (size_t n = writeShortLevel(buf, l, sideMember, anyLevel)) {
      out.append(buf, n);
    } else {
      const size_t mark = out.size();
      out.append(anyLevel ? ",{\"price\":" : "{\"price\":");
      if (!appendLevelNumber(out, l[0])) {
        out.resize(mark);
        continue;
      }
      out.append(",\"size\":");
      if (!appendLevelNumber(out, l[1])) {
        out.resize(mark);
        continue;
      }
      out.append(sideMember);
    }
    anyLevel = true;
    if (!haveFirst) {
      haveFirst = true;
      parseDecimal(l[0], first);
    }
  }
  return first;
}

// Makes env a market envelope as newEnvelope would (fresh id, the type, version "1.1", ts now,
// source = name, the topic; not durable, no ttl, nothing else), in the memory env already
// holds, which may be that of any envelope sent before. The payload is the caller's.
void resetMarketEnvelope(Envelope& env, const Config& cfg, std::string_view type, std::string_view topic) {
  newID(env.ID);
  env.Type.assign(type);
  env.Version.assign(kProtocolVersion);
  env.TS = nowUnixNano();
  env.Seq = 0;
  env.Source.assign(cfg.Name);
  env.Topic.assign(topic);
  env.Durable = false;
  env.TTL = 0;
  env.PersistentMeta.clear();
  env.Routing.reset();
  env.Ack.reset();
  env.ExplorerMeta.clear();
  env.Replayed = false;
  env.Replay.reset();
}

struct builtDepth {
  double mid = 0;
  bool ok = false;
};

// The snapshot and ticker of a depth event written into snap and tick, in the memory they hold;
// not ok (and nothing to send) when no level reads.
builtDepth buildDepthInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                          const asterDepthEvent& ev, Envelope& snap, Envelope& tick) {
  builtDepth out;
  // The snapshot is the JSON of SnapshotPayload{symbol, parseDepthLevels(bids) + parseDepthLevels(asks)},
  // written without building the list.
  std::string& text = snap.Payload.text;
  text.clear();
  text.reserve(32 + sym.Symbol.size() + 56 * (ev.Bids.size() + ev.Asks.size()));
  text.append("{\"symbol\":");
  json::appendString(text, sym.Symbol);
  text.append(",\"book\":[");
  bool anyLevel = false;
  const double bestBid = appendLevels(text, ev.Bids, ",\"side\":\"bid\"}", anyLevel);
  const double bestAsk = appendLevels(text, ev.Asks, ",\"side\":\"ask\"}", anyLevel);
  if (!anyLevel) return out;
  text.append("]}");
  resetMarketEnvelope(snap, cfg, "snapshot", topic);

  // The first level of each side as sent; the levels are not searched.
  TickerPayload t;
  t.Symbol = sym.Symbol;
  t.BestBid = bestBid;
  t.BestAsk = bestAsk;
  out.mid = bestBid > 0 && bestAsk > 0 ? (bestBid + bestAsk) * 0.5 : 0;
  t.Price = out.mid;
  resetMarketEnvelope(tick, cfg, "ticker", topic);
  tick.Payload.text.clear();
  json::Writer(tick.Payload.text).value(t);
  out.ok = true;
  return out;
}

// The trade envelope of an aggregate trade written into env, in the memory it holds; the trade
// price, or nullopt (nothing to send) when price or quantity does not read.
std::optional<double> buildTradeInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                                     const asterAggTradeEvent& ev, Envelope& env) {
  TradePayload p;
  if (!parseDecimal(ev.Price, p.Price) || !parseDecimal(ev.Qty, p.Size)) return std::nullopt;
  p.Symbol = sym.Symbol;
  p.TradeID = std::to_string(ev.TradeID);
  resetMarketEnvelope(env, cfg, "trade", topic);
  env.Payload.text.clear();
  json::Writer(env.Payload.text).value(p);
  return p.Price;
}

}  // namespace

depthEnvelopes buildDepthEnvelopes(const Config& cfg, const SymbolConfig& sym, const asterDepthEvent& ev) {
  depthEnvelopes out;
  auto built = buildDepthInto(cfg, sym, marketTopic(cfg, sym), ev, out.snapshot, out.ticker);
  if (!built.ok) return depthEnvelopes{};
  out.mid = built.mid;
  out.ok = true;
  return out;
}

tradeEnvelope buildTradeEnvelope(const Config& cfg, const SymbolConfig& sym, const asterAggTradeEvent& ev) {
  tradeEnvelope out;
  auto price = buildTradeInto(cfg, sym, marketTopic(cfg, sym), ev, out.trade);
  if (!price) return tradeEnvelope{};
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
                                std::shared_ptr<livePriceState> live, OutboundQueue& send) {
  const std::string topic = marketTopic(cfg, sym);
  const metrics::SymbolMarket counts = metrics::market(sym.Symbol);
  queueSelect sources(&depthCh, &tradeCh);

  // The events are swapped out of their queues into these, and the envelopes built into these
  // are swapped into the outbound queue: each gets back memory the other side is done with, so
  // once warm an event costs no allocation.
  asterDepthEvent depthEv;
  asterAggTradeEvent tradeEv;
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
          (send.offerMarketFrom(snapEnv) ? counts.published : counts.dropped).inc();
          (send.offerMarketFrom(tickEnv) ? counts.published : counts.dropped).inc();
        }
      }
    }
    if (tradeCh.tryPopInto(tradeEv)) {
      served = true;
      if (auto price = buildTradeInto(cfg, sym, topic, tradeEv, tradeEnv)) {
        if (live) live->setLast(*price, Clock::now());
        if (!ctx.done()) (send.offerMarketFrom(tradeEnv) ? counts.published : counts.dropped).inc();
      }
    }
    if (served) continue;
    if (co_await sources.wait(ctx) == Waker::Wake::done) co_return;
  }
}

}  // namespace aster
