#include "market/market.hpp"

#include <charconv>
#include <cmath>

#include "core/metrics.hpp"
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

// Appends the JSON number of a plain decimal text (digits, optionally a point and more digits)
// straight from its characters. A decimal of at most 15 significant digits survives the round
// trip through a double unchanged, so its own digits, without leading or trailing zeros, are
// the shortest digits of the double it parses to: the text the writer would produce. Values
// below 1e-6 (written in exponent form) and longer texts are refused and take the general path.
bool appendPlainDecimal(std::string& out, std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view ip = s.substr(0, i), fp;
  if (ip.empty()) return false;
  if (i < n) {
    if (s[i] != '.') return false;
    size_t j = ++i;
    while (j < n && s[j] >= '0' && s[j] <= '9') ++j;
    if (j != n || j == i) return false;
    fp = s.substr(i);
  }
  while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
  while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
  if (ip.empty()) {
    if (fp.empty()) {
      out.push_back('0');
      return true;
    }
    size_t zeros = 0;
    while (fp[zeros] == '0') ++zeros;
    if (zeros > 5 || fp.size() - zeros > 15) return false;
    out.append("0.").append(fp);
    return true;
  }
  if (ip.size() + fp.size() > 15) return false;
  out.append(ip);
  if (!fp.empty()) out.append(".").append(fp);
  return true;
}

// One side's levels as book entries, written straight into the snapshot text; the price of
// the first level written, 0 when none was.
double appendLevels(std::string& out, const std::vector<asterDepthLevel>& raw, std::string_view sideMember,
                    bool& anyLevel) {
  double first = 0;
  bool haveFirst = false;
  for (const auto& l : raw) {
    const size_t mark = out.size();
    out.append(anyLevel ? ",{\"price\":" : "{\"price\":");
    double price = 0, qty = 0;
    bool priceFast = appendPlainDecimal(out, l[0]);
    if (!priceFast) {
      if (!parseDecimal(l[0], price)) {
        out.resize(mark);
        continue;
      }
      json::appendNumber(out, price);
    }
    out.append(",\"size\":");
    if (!appendPlainDecimal(out, l[1])) {
      if (!parseDecimal(l[1], qty)) {
        out.resize(mark);
        continue;
      }
      json::appendNumber(out, qty);
    }
    out.append(sideMember);
    anyLevel = true;
    if (!haveFirst) {
      haveFirst = true;
      if (priceFast) parseDecimal(l[0], price);
      first = price;
    }
  }
  return first;
}

depthEnvelopes buildDepth(const Config& cfg, const SymbolConfig& sym, const std::string& topic,
                          const asterDepthEvent& ev) {
  depthEnvelopes out;
  // The snapshot is the JSON of SnapshotPayload{symbol, parseDepthLevels(bids) + parseDepthLevels(asks)},
  // written without building the list.
  std::string snap;
  snap.reserve(32 + sym.Symbol.size() + 56 * (ev.Bids.size() + ev.Asks.size()));
  snap.append("{\"symbol\":");
  json::appendString(snap, sym.Symbol);
  snap.append(",\"book\":[");
  bool anyLevel = false;
  const double bestBid = appendLevels(snap, ev.Bids, ",\"side\":\"bid\"}", anyLevel);
  const double bestAsk = appendLevels(snap, ev.Asks, ",\"side\":\"ask\"}", anyLevel);
  if (!anyLevel) return out;
  snap.append("]}");

  // The first level of each side as sent; the levels are not searched.
  TickerPayload tick;
  tick.Symbol = sym.Symbol;
  tick.BestBid = bestBid;
  tick.BestAsk = bestAsk;
  out.mid = bestBid > 0 && bestAsk > 0 ? (bestBid + bestAsk) * 0.5 : 0;
  tick.Price = out.mid;

  out.snapshot = newEnvelope(cfg.Name, "snapshot", topic, std::move(snap));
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

bool sendMarketEnv(const Context& ctx, OutboundQueue& ch, Envelope env) {
  if (ctx.done()) return false;
  return ch.offerMarket(std::move(env));
}

asio::awaitable<void> runMarket(const Context& ctx, const Config& cfg, const SymbolConfig& sym,
                                DepthEventQueue& depthCh, AggTradeQueue& tradeCh,
                                std::shared_ptr<livePriceState> live, OutboundQueue& send) {
  const std::string topic = marketTopic(cfg, sym);
  const metrics::SymbolMarket counts = metrics::market(sym.Symbol);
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
        (sendMarketEnv(ctx, send, std::move(built.snapshot)) ? counts.published : counts.dropped).inc();
        (sendMarketEnv(ctx, send, std::move(built.ticker)) ? counts.published : counts.dropped).inc();
      }
    }
    if (auto ev = tradeCh.tryPop()) {
      served = true;
      auto built = buildTrade(cfg, sym, topic, *ev);
      if (built.ok) {
        if (live) live->setLast(built.price, Clock::now());
        (sendMarketEnv(ctx, send, std::move(built.trade)) ? counts.published : counts.dropped).inc();
      }
    }
    if (served) continue;
    if (co_await wake.wait(ctx) == Waker::Wake::done) co_return;
  }
}

}  // namespace aster
