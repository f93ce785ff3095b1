#include "market/market.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void parseDepthLevels(const std::vector<AsterDepthLevel>& raw, std::string_view side, std::vector<BookLevel>& out) {
  for (const auto& l : raw) {
    double price, qty;
    if (!parseDecimal(l[0], price) || !parseDecimal(l[1], qty)) continue;
    auto& b = out.emplace_back();
    b.Price = price;
    b.Size = qty;
    b.Side.assign(side);
  }
}

std::vector<BookLevel> parseDepthLevels(const std::vector<AsterDepthLevel>& raw, std::string_view side) {
  std::vector<BookLevel> out;
  out.reserve(raw.size());
  parseDepthLevels(raw, side, out);
  return out;
}

namespace {

// Copies n bytes with a few fixed-size moves (which the compiler inlines) instead of a call to
// memcpy, which costs more than the copy at the sizes of a price: pairs of overlapping moves
// that stay inside both ranges.
inline void copySmall(char* d, const char* s, size_t n) {
  if (n >= 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Writes at dst the JSON number of a plain decimal text (digits, optionally a point and more
// digits) straight from its characters: the bytes written, at most s.size(); 0 when refused. A
// decimal of at most 15 significant digits survives the round trip through a double unchanged,
// so its own digits, without leading or trailing zeros, are the shortest digits of the double
// it parses to: the text the writer would produce. Values below 1e-6 (written in exponent
// form) and longer texts are refused and take the general path.
size_t writePlainDecimalScalar(char* dst, std::string_view s) {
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
    copySmall(dst + 2, fracBegin, fracDigits);
    return 2 + fracDigits;
  }
  if (intDigits + fracDigits > 15) return 0;
  copySmall(dst, p, intDigits);
  if (fracDigits == 0) return intDigits;
  dst[intDigits] = '.';
  copySmall(dst + intDigits + 1, fracBegin, fracDigits);
  return intDigits + 1 + fracDigits;
}

#if defined(__SSE2__)
// The same for texts of up to 16 bytes, the usual prices and quantities, with one 16-byte
// compare per character class instead of a loop per part of the text. The 16 bytes are loaded
// straight from the string's storage, which holds capacity() + 1 bytes (the terminator's
// included): with a capacity of 15 or more, that is at least 16. The bytes past the text are
// masked off. (Copying the text to a local buffer first would stall the load behind the stores.)
size_t writePlainDecimal(char* dst, const std::string& s) {
  const size_t n = s.size();
  if (n == 0 || n > 16 || s.capacity() < 15) return writePlainDecimalScalar(dst, s);
  const char* const b = s.data();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const unsigned valid = (1u << n) - 1;
  const __m128i fromZero = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(fromZero, _mm_set1_epi8(9)), fromZero);
  const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(isDigit)) & valid;
  const unsigned dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')))) & valid;
  const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('0')))) & valid;
  // Digits, at most one point, a digit first, and (with a point) a digit last.
  if ((digits | dots) != valid || (dots & (dots - 1)) != 0 || (digits & 1) == 0) return 0;
  size_t intEnd = n, fracBegin = n, fracEnd = n;
  if (dots != 0) {
    intEnd = static_cast<size_t>(__builtin_ctz(dots));
    if (intEnd == n - 1) return 0;
    fracBegin = intEnd + 1;
    // One past the last character that is not a zero (the point at least).
    fracEnd = 32 - static_cast<size_t>(__builtin_clz(~zeros & valid));
  }
  size_t lead = static_cast<size_t>(__builtin_ctz(~zeros));  // zeros has no bit at n or above
  if (lead > intEnd) lead = intEnd;
  const size_t intDigits = intEnd - lead;
  const size_t fracDigits = fracEnd - fracBegin;
  if (intDigits == 0) {
    if (fracDigits == 0) {
      *dst = '0';
      return 1;
    }
    const size_t fracZeros = static_cast<size_t>(__builtin_ctz(~(zeros >> fracBegin)));
    if (fracZeros > 5 || fracDigits - fracZeros > 15) return 0;
    dst[0] = '0';
    dst[1] = '.';
    copySmall(dst + 2, b + fracBegin, fracDigits);
    return 2 + fracDigits;
  }
  if (intDigits + fracDigits > 15) return 0;
  copySmall(dst, b + lead, intDigits);
  if (fracDigits == 0) return intDigits;
  dst[intDigits] = '.';
  copySmall(dst + intDigits + 1, b + fracBegin, fracDigits);
  return intDigits + 1 + fracDigits;
}
#else
size_t writePlainDecimal(char* dst, const std::string& s) { return writePlainDecimalScalar(dst, s); }
#endif

// Appends one number of a level: its own digits when plain, else the writer's text of the
// value it parses to; false (nothing appended) when it does not parse.
bool appendLevelNumber(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + s.size());
  if (size_t n = writePlainDecimalScalar(out.data() + at, s)) {
    out.resize(at + n);
    return true;
  }
  out.resize(at);
  double v = 0;
  if (!parseDecimal(s, v)) return false;
  json::appendNumber(out, v);
  return true;
}

// One level written whole at buf (room for kShortLevelBytes) when both numbers are plain and
// short, which is the usual case; 0 when it does not apply.
constexpr size_t kShortNumber = 40;
constexpr std::string_view kPriceMember = "{\"price\":", kSizeMember = ",\"size\":";
template <size_t SideBytes>
constexpr size_t kShortLevelBytes = 1 + kPriceMember.size() + kShortNumber + kSizeMember.size() + kShortNumber + SideBytes;

template <size_t SideBytes>
size_t writeShortLevel(char* buf, const AsterDepthLevel& l, const char (&sideMember)[SideBytes], bool comma) {
  if (l[0].size() > kShortNumber || l[1].size() > kShortNumber) return 0;
  char* w = buf;
  if (comma) *w++ = ',';
  std::memcpy(w, kPriceMember.data(), kPriceMember.size());
  w += kPriceMember.size();
  size_t n = writePlainDecimal(w, l[0]);
  if (n == 0) return 0;
  w += n;
  std::memcpy(w, kSizeMember.data(), kSizeMember.size());
  w += kSizeMember.size();
  n = writePlainDecimal(w, l[1]);
  if (n == 0) return 0;
  w += n;
  std::memcpy(w, sideMember, SideBytes - 1);
  w += SideBytes - 1;
  return static_cast<size_t>(w - buf);
}

// One side's levels as book entries, written straight into the snapshot text (gathered in a
// buffer on the stack and appended a few kilobytes at a time); the price of the first level
// written, 0 when none was. sideMember closes each entry.
template <size_t SideBytes>
double appendLevels(std::string& out, const std::vector<AsterDepthLevel>& raw, const char (&sideMember)[SideBytes],
                    bool& anyLevel) {
  double first = 0;
  bool haveFirst = false;
  char buf[4096];
  size_t used = 0;
  for (const auto& l : raw) {
    if (used + kShortLevelBytes<SideBytes> > sizeof buf) {
      out.append(buf, used);
      used = 0;
    }
    if (size_t n = writeShortLevel(buf + used, l, sideMember, anyLevel)) {
      used += n;
    } else {
      out.append(buf, used);
      used = 0;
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
      out.append(sideMember, SideBytes - 1);
    }
    anyLevel = true;
    if (!haveFirst) {
      haveFirst = true;
      parseDecimal(l[0], first);
    }
  }
  out.append(buf, used);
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

struct BuiltDepth {
  double mid = 0;
  bool ok = false;
};

// The snapshot and ticker of a depth event written into snap and tick, in the memory they hold;
// not ok (and nothing to send) when no level reads.
BuiltDepth buildDepthInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                          const AsterDepthEvent& ev, Envelope& snap, Envelope& tick) {
  BuiltDepth out;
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
  json::Writer(tick.Payload.text, json::Writer::overwrite).value(t);
  out.ok = true;
  return out;
}

// The trade envelope of an aggregate trade written into env, in the memory it holds; the trade
// price, or nullopt (nothing to send) when price or quantity does not read.
std::optional<double> buildTradeInto(const Config& cfg, const SymbolConfig& sym, std::string_view topic,
                                     const AsterAggTradeEvent& ev, Envelope& env) {
  TradePayload p;
  if (!parseDecimal(ev.Price, p.Price) || !parseDecimal(ev.Qty, p.Size)) return std::nullopt;
  p.Symbol = sym.Symbol;
  p.TradeID = std::to_string(ev.TradeID);
  resetMarketEnvelope(env, cfg, "trade", topic);
  json::Writer(env.Payload.text, json::Writer::overwrite).value(p);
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
