/*
 * Fixed-point helpers for the simulator: integer counts of the smallest unit for a number of
 * decimals, made from doubles or strictly parsed decimal strings and printed back, plus money and
 * short-number formatting and the decoding of query and form text into ordered key-value pairs.
 * The two instrument-list parsers, for the compact colon form and for a JSON array, both hold
 * decimals to 0..8, stop at the first bad entry and refuse an empty result.
 */
#include "exchangesim/units.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "core/format.hpp"
#include "exchangesim/sim.hpp"

namespace aster::sim {

// Example: pow10(3) is 1000; an n of zero or less gives 1.
int64_t pow10(int n) {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// The magnitude is taken in unsigned arithmetic, so INT64_MIN is never negated as a signed value.
// fmtUnits(5, 3) pads "5" to "0005" and gives "0.005"; fmtUnits(-12345, 2) gives "-123.45".
std::string fmtUnits(int64_t v, int decimals) {
  bool neg = v < 0;
  uint64_t a = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string digits = std::to_string(a);
  if (decimals > 0) {
    if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
  }
  return neg ? "-" + digits : digits;
}

std::string fmtMoney(double x) {
  // Values within 5e-9 of zero print as zero, so rounding noise never shows as "-0.00000000".
  if (std::fabs(x) < 5e-9) x = 0;
  return fmt::format("{:.8f}", x);
}

std::string fmtShort(double x) {
  // Rounds to eight decimals first, so anything below half of 1e-8, and a negative zero, both come
  // out as "0".
  x = std::round(x * 1e8) / 1e8;
  if (x == 0) return "0";
  return formatJSONNumber(x);
}

// Accepts only unsigned digits with at most one dot; "5." and "." are syntax errors, while ".5" is
// fine. Extra decimals must be zeros: with 2 decimals, "1.2300" gives 123 but "1.234" is a
// precision error. The value is scaled by the decimals, so "12.5" with 3 gives 12500.
DecErr parseUnits(std::string_view s, int decimals, int64_t& out) {
  if (s.empty() || s.size() > 40) return DecErr::syntax;
  size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (ip.empty() && fp.empty()) return DecErr::syntax;
  if (dot != std::string_view::npos && fp.empty()) return DecErr::syntax;
  for (char c : ip)
    if (c < '0' || c > '9') return DecErr::syntax;
  for (char c : fp)
    if (c < '0' || c > '9') return DecErr::syntax;
  for (size_t i = static_cast<size_t>(decimals); i < fp.size(); ++i)
    if (fp[i] != '0') return DecErr::precision;
  // Every step is checked before it multiplies, so 18 or more digits are refused as out of
  // range instead of overflowing.
  constexpr int64_t kMax = int64_t{1} << 60;
  int64_t v = 0;
  auto push = [&](int digit) {
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
    return true;
  };
  for (char c : ip)
    if (!push(c - '0')) return DecErr::range;
  for (int i = 0; i < decimals; ++i)
    if (!push(static_cast<size_t>(i) < fp.size() ? fp[static_cast<size_t>(i)] - '0' : 0)) return DecErr::range;
  out = v;
  return DecErr::none;
}

// llround rounds halves away from zero: toUnits(-2.5, 0) is -3, and toUnits(0.1, 2) is 10 even
// though 0.1 * 100 is not exactly 10.
int64_t toUnits(double x, int decimals) { return static_cast<int64_t>(std::llround(x * static_cast<double>(pow10(decimals)))); }

namespace {

// Query-component unescaping: "+" is a space, %XX a byte.
bool unescape(std::string_view s, std::string& out) {
  // A literal plus must arrive as %2B. A '%' without two hex digits after it fails the whole
  // parse, and decoded bytes are not checked as text.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexDigitValue(s[i + 1]), l = hexDigitValue(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

// Empty pairs are skipped, a key without '=' gets an empty value, and duplicates stay in order:
// "a=1&&b" gives a=1 and b with an empty value. A bad escape returns false, with out holding the
// pairs before it.
bool parseParams(std::string_view text, std::vector<KV>& out) {
  out.clear();
  if (text.empty()) return true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      KV p;
      if (!unescape(pair.substr(0, eq), p.Key)) return false;
      if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), p.Value)) return false;
      out.push_back(std::move(p));
    }
    pos = amp + 1;
  }
  return true;
}

const std::string* findParam(const std::vector<KV>& ps, std::string_view key) {
  for (const auto& p : ps)
    if (p.Key == key) return &p.Value;
  return nullptr;
}

// ---- instrument lists ---------------------------------------------------------------------------

Result<std::vector<InstrumentConfig>> parseInstrumentList(std::string_view list) {
  std::vector<InstrumentConfig> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    pos = comma + 1;
    // Empty items from ",," or a trailing comma are skipped; nothing is trimmed, so spaces stay in
    // the symbol.
    if (item.empty()) continue;
    std::vector<std::string> parts;
    size_t p = 0;
    for (;;) {
      size_t c = item.find(':', p);
      parts.emplace_back(item.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
      if (c == std::string_view::npos) break;
      p = c + 1;
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty())
      return Error(fmt::format("symbol {}: want SYMBOL:PRICE_DECIMALS:QTY_DECIMALS[:START_PRICE]", quote(item)));
    InstrumentConfig ic;
    ic.symbol = parts[0];
    try {
      size_t used = 0;
      ic.pricePrecision = std::stoi(parts[1], &used);
      // stoi alone would take "2x" as 2; comparing the used length rejects trailing text. A sign,
      // as in "-1", parses and is then caught by the 0..8 check.
      if (used != parts[1].size()) throw std::invalid_argument("x");
      ic.quantityPrecision = std::stoi(parts[2], &used);
      if (used != parts[2].size()) throw std::invalid_argument("x");
      if (parts.size() == 4) {
        auto start = decimalValue(parts[3]);
        if (!start) throw std::invalid_argument("x");
        ic.startPrice = *start;
      }
    } catch (const std::exception&) {
      return Error(fmt::format("symbol {}: bad number", quote(item)));
    }
    if (ic.pricePrecision < 0 || ic.pricePrecision > 8 || ic.quantityPrecision < 0 || ic.quantityPrecision > 8)
      return Error(fmt::format("symbol {}: decimals must be 0..8", quote(item)));
    out.push_back(std::move(ic));
  }
  if (out.empty()) return Error("no symbols");
  return out;
}

Result<std::vector<InstrumentConfig>> parseInstrumentJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Error("instruments: " + ec.message());
  if (!v.is_array()) return Error("instruments: want a JSON array");
  std::vector<InstrumentConfig> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return Error("instruments: want objects");
    const auto& o = e.as_object();
    InstrumentConfig ic;
    auto num = [&](const char* k, double& dst) -> bool {
      auto* p = o.if_contains(k);
      if (!p) return true;
      if (!p->is_number()) return false;
      dst = p->to_number<double>();
      return true;
    };
    auto* sym = o.if_contains("symbol");
    if (!sym || !sym->is_string()) return Error("instruments: symbol missing");
    ic.symbol = std::string(sym->as_string());
    // Precisions are read as doubles and truncated, so 2.7 becomes 2. Missing keys keep the
    // defaults, and minPrice and maxPrice are not read.
    double pp = ic.pricePrecision, qp = ic.quantityPrecision;
    if (!num("pricePrecision", pp) || !num("quantityPrecision", qp) || !num("tickSize", ic.tickSize) ||
        !num("stepSize", ic.stepSize) || !num("minQty", ic.minQty) || !num("maxQty", ic.maxQty) ||
        !num("startPrice", ic.startPrice) || !num("fundingRate", ic.fundingRate))
      return Error("instruments: " + ic.symbol + ": numbers expected");
    ic.pricePrecision = static_cast<int>(pp);
    ic.quantityPrecision = static_cast<int>(qp);
    if (ic.pricePrecision < 0 || ic.pricePrecision > 8 || ic.quantityPrecision < 0 || ic.quantityPrecision > 8)
      return Error("instruments: " + ic.symbol + ": decimals must be 0..8");
    out.push_back(std::move(ic));
  }
  if (out.empty()) return Error("instruments: no symbols");
  return out;
}

}  // namespace aster::sim
