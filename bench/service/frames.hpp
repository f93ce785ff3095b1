#pragma once
// What the load generator sends, encoded once before a run so that sending costs only the
// copy into the socket: 20-level depth events as the exchange's market stream sends them, the
// hub's order commands, and the exchange's answers.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/wire.hpp"
#include "json/writer.hpp"
#include "support/commands.hpp"

namespace aster::bench {

struct BenchSymbol {
  std::string aster;  // exchange symbol
  std::string hub;    // hub symbol
  double price;       // a typical mid
  int priceDecimals;
};

// Up to ten instruments with prices of different magnitudes (so the numbers have realistic
// digit counts).
inline std::vector<BenchSymbol> benchSymbols(int n) {
  static const std::vector<BenchSymbol> all = {
      {"BTCUSDT", "BTC-USDT", 67250.1, 2},   {"ETHUSDT", "ETH-USDT", 3481.27, 2},
      {"SOLUSDT", "SOL-USDT", 171.394, 3},   {"BNBUSDT", "BNB-USDT", 598.12, 2},
      {"XRPUSDT", "XRP-USDT", 0.5213, 4},    {"DOGEUSDT", "DOGE-USDT", 0.15621, 5},
      {"ADAUSDT", "ADA-USDT", 0.4502, 4},    {"AVAXUSDT", "AVAX-USDT", 35.118, 3},
      {"LINKUSDT", "LINK-USDT", 16.874, 3},  {"DOTUSDT", "DOT-USDT", 7.214, 3},
  };
  if (n < 1) n = 1;
  if (n > static_cast<int>(all.size())) n = static_cast<int>(all.size());
  return {all.begin(), all.begin() + n};
}

// One depthUpdate event of `levels` levels a side, shaped like the exchange's partial-book
// stream (event and transaction times, update ids, prices and quantities as decimal texts).
// `variant` moves the book so that consecutive events differ.
inline std::string depthEventFrame(const BenchSymbol& s, int variant, int levels, int64_t eventMs) {
  double tick = 1;
  for (int i = 0; i < s.priceDecimals; ++i) tick /= 10;
  const double mid = s.price + tick * static_cast<double>((variant * 7) % 23 - 11);
  std::string out;
  out.reserve(1400);
  out += fmt::format(R"({{"e":"depthUpdate","E":{},"T":{},"s":"{}","U":{},"u":{},"pu":{},"b":[)", eventMs,
                     eventMs - 2, s.aster, 5130000001LL + variant * 40, 5130000040LL + variant * 40,
                     5130000000LL + variant * 40);
  for (int i = 0; i < levels; ++i) {
    if (i) out += ',';
    double qty = 0.001 * static_cast<double>(1 + (i * 37 + variant * 11) % 4000);
    out += fmt::format(R"(["{:.{}f}","{:.3f}"])", mid - tick * (i + 1), s.priceDecimals, qty);
  }
  out += R"(],"a":[)";
  for (int i = 0; i < levels; ++i) {
    if (i) out += ',';
    double qty = 0.001 * static_cast<double>(1 + (i * 53 + variant * 13) % 5000);
    out += fmt::format(R"(["{:.{}f}","{:.3f}"])", mid + tick * (i + 1), s.priceDecimals, qty);
  }
  out += "]}";
  return out;
}

// Frames in sending order: symbols in turn, each cycling through its variants. The list holds
// the cycle twice so that any run of up to cycle() frames from any start is contiguous.
class DepthCycle {
 public:
  DepthCycle(const std::vector<BenchSymbol>& symbols, int variants, int levels) {
    const int64_t t0 = 1718000000000;
    for (int v = 0; v < variants; ++v)
      for (const auto& s : symbols) texts_.push_back(depthEventFrame(s, v, levels, t0 + v * 100));
    for (const auto& t : texts_) views_.emplace_back(t);
    for (const auto& t : texts_) views_.emplace_back(t);
  }
  size_t cycle() const { return texts_.size(); }
  // n <= cycle() frames starting at frame number `from` (counted from the first ever sent).
  std::span<const std::string_view> slice(uint64_t from, size_t n) const {
    return std::span<const std::string_view>(views_).subspan(from % texts_.size(), n);
  }
  size_t bytes() const {
    size_t b = 0;
    for (const auto& t : texts_) b += t.size();
    return b;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string_view> views_;
};

inline constexpr const char* kBenchVenue = "aster";
inline constexpr const char* kOrderSymbol = "BTC-USDT";
inline constexpr const char* kOrderAsterSymbol = "BTCUSDT";

// Order commands carry a price of their own (one cent apart) so that the signed request that
// reaches the exchange can be matched to its command: cents = base + index.
inline std::string orderCommandText(std::string_view orderID, std::string_view accountID, int64_t cents) {
  OrderPayload p = testing::newOrder(std::string(orderID), "buy", 0.001, static_cast<double>(cents) / 100, kOrderSymbol);
  p.AccountID = std::string(accountID);
  Envelope env = testing::publishedCommand(fmt::format("order.{}.bench.{}", kBenchVenue, orderID), p, "order", "bench-hub");
  return encodeEnvelope(env);
}

// The cents of a price text with at most two decimals ("1000.07" -> 100007); -1 when it is not one.
inline int64_t priceCents(std::string_view t) {
  int64_t whole = 0, frac = 0;
  size_t i = 0;
  if (t.empty()) return -1;
  for (; i < t.size() && t[i] != '.'; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    whole = whole * 10 + (t[i] - '0');
  }
  int digits = 0;
  if (i < t.size()) {
    for (++i; i < t.size(); ++i, ++digits) {
      if (t[i] < '0' || t[i] > '9' || digits >= 2) return -1;
      frac = frac * 10 + (t[i] - '0');
    }
  }
  for (; digits < 2; ++digits) frac *= 10;
  return whole * 100 + frac;
}

// The value of key in a form body or query ("a=1&b=2"), unescaped only as far as the bench needs
// (its values are plain).
inline std::string_view formValue(std::string_view body, std::string_view key) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view part = body.substr(pos, end - pos);
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

// The exchange's instrument list for the bench symbols: prices at each symbol's decimals,
// quantities at three.
inline std::string exchangeInfoText(const std::vector<BenchSymbol>& symbols) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("timezone").string("UTC").key("symbols").beginArray();
  for (const auto& s : symbols) {
    std::string tick = s.priceDecimals == 0 ? "1" : "0." + std::string(static_cast<size_t>(s.priceDecimals - 1), '0') + "1";
    w.beginObject().key("symbol").string(s.aster).key("status").string("TRADING");
    w.key("pricePrecision").integer(s.priceDecimals).key("quantityPrecision").integer(3);
    w.key("filters").beginArray();
    w.beginObject().key("filterType").string("PRICE_FILTER").key("tickSize").string(tick).endObject();
    w.beginObject().key("filterType").string("LOT_SIZE").key("stepSize").string("0.001").endObject();
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return w.out();
}

}  // namespace aster::bench
