#include "json/market_encoding.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"
#include "json/writer.hpp"

namespace aster::json {

void parseDepthLevels(const BookLevelList& raw, std::string_view side, std::vector<BookLevel>& out) {
  for (const auto& l : raw) {
    double price, qty;
    if (!parseDecimal(l[0], price) || !parseDecimal(l[1], qty)) continue;
    auto& b = out.emplace_back();
    b.Price = price;
    b.Size = qty;
    b.Side.assign(side);
  }
}

std::vector<BookLevel> parseDepthLevels(const BookLevelList& raw, std::string_view side) {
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

}  // namespace

// A decimal of at most 15 significant digits survives the round trip through a double
// unchanged, so its own digits, without leading or trailing zeros, are the shortest digits of
// the double it parses to: the text the writer would produce. Values below 1e-6 (written in
// exponent form) and longer texts are refused and take the general path.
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
// Texts of up to 16 bytes, the usual prices and quantities, take one 16-byte compare per
// character class instead of a loop per part of the text. The 16 bytes are loaded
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

namespace {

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
  appendNumber(out, v);
  return true;
}

// One level written whole at buf (room for kShortLevelBytes) when both numbers are plain and
// short, which is the usual case; 0 when it does not apply.
constexpr size_t kShortNumber = 40;
constexpr std::string_view kPriceMember = "{\"price\":", kSizeMember = ",\"size\":";
template <size_t SideBytes>
constexpr size_t kShortLevelBytes = 1 + kPriceMember.size() + kShortNumber + kSizeMember.size() + kShortNumber + SideBytes;

template <size_t SideBytes>
size_t writeShortLevel(char* buf, const BookLevelList::value_type& l, const char (&sideMember)[SideBytes], bool comma) {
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
double appendLevels(std::string& out, const BookLevelList& raw, const char (&sideMember)[SideBytes],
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

}  // namespace

BookTops writeSnapshot(std::string& out, std::string_view symbol, const BookLevelList& bids,
                       const BookLevelList& asks) {
  BookTops tops;
  out.clear();
  out.reserve(32 + symbol.size() + 56 * (bids.size() + asks.size()));
  out.append("{\"symbol\":");
  appendString(out, symbol);
  out.append(",\"book\":[");
  tops.bestBid = appendLevels(out, bids, ",\"side\":\"bid\"}", tops.any);
  tops.bestAsk = appendLevels(out, asks, ",\"side\":\"ask\"}", tops.any);
  if (tops.any) out.append("]}");
  return tops;
}

void writeTicker(std::string& out, const TickerPayload& ticker) { Writer(out, Writer::overwrite).value(ticker); }

void writeTrade(std::string& out, const TradePayload& trade) { Writer(out, Writer::overwrite).value(trade); }

}  // namespace aster::json
