#include "json/writer.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"

namespace aster::json {

namespace {


// Bytes that need no escaping and are plain ASCII.
constexpr bool kPlain[256] = {
#define P16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
    P16(false), P16(false),                                                     // 0x00-0x1f
    true, true, false, true, true, true, true, true, true, true, true, true,    // 0x20-0x2b ('"')
    true, true, true, true,                                                     // 0x2c-0x2f
    P16(true), P16(true),                                                       // 0x30-0x4f
    true, true, true, true, true, true, true, true, true, true, true, true,     // 0x50-0x5b
    false, true, true, true,                                                    // 0x5c ('\\')-0x5f
    P16(true), P16(true),                                                       // 0x60-0x7f
    P16(false), P16(false), P16(false), P16(false),                             // 0x80-0xbf
    P16(false), P16(false), P16(false), P16(false),                             // 0xc0-0xff
#undef P16
};

// Length of the valid UTF-8 sequence starting at s[i] (a non-ASCII lead byte), 0 if invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char b1 = at(1);
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char b1 = at(1);
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

}  // namespace

namespace {
// Writes the fast form of x at p (see appendNumber) and returns the end, or nullptr when x
// needs appendJSONNumber. p must have room for 40 bytes.
char* writeShortDecimal(char* p, double x) {
  // Values with at most 15 significant digits (prices and sizes that came in as decimal
  // texts): the decimal n / 10^k with the fewest fraction digits k that reads back to x is
  // then its shortest form, and n is exact. Checking n / 10^k == x is exact because n and
  // 10^k are exact doubles and the division rounds once.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                      1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                      1e18, 1e19, 1e20, 1e21, 1e22};
  double ax = std::fabs(x);
  if (!(ax >= 1e-6 && ax < 1e15)) return nullptr;
  for (int k = 0; k <= 22; ++k) {
    double scaled = ax * kPow10[k];
    if (scaled >= 1e15) return nullptr;
    // Signed conversions: one instruction each way, unlike the unsigned ones.
    auto n = static_cast<int64_t>(scaled + 0.5);
    if (static_cast<double>(n) / kPow10[k] != ax) continue;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    auto nd = static_cast<int>(r.ptr - digits);
    if (x < 0) *p++ = '-';
    if (k == 0) {
      p = std::copy(digits, r.ptr, p);
    } else if (nd > k) {
      p = std::copy(digits, digits + (nd - k), p);
      *p++ = '.';
      p = std::copy(digits + (nd - k), r.ptr, p);
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int z = 0; z < k - nd; ++z) *p++ = '0';
      p = std::copy(digits, r.ptr, p);
    }
    return p;
  }
  return nullptr;
}

// True when one of the eight bytes of w is below 0x20, a quote, a backslash or not ASCII: a
// byte the loop below must look at. Exact, no false answers either way.
inline bool anySpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below20 = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return below20 || (w & kHigh) != 0 || hasZero(w ^ (kOnes * '"')) || hasZero(w ^ (kOnes * '\\'));
}

// Writes s escaped at p, which has room for 6 bytes per byte of s.
char* writeEscaped(char* p, std::string_view s) {
  size_t i = 0;
  // Eight plain bytes at a time (ids, topics, names), then byte by byte.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (anySpecial(w)) break;
    std::memcpy(p, &w, 8);
    p += 8;
    i += 8;
  }
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        std::memcpy(p, "\\ufffd", 6);
        p += 6;
        ++i;
      } else {
        std::memcpy(p, s.data() + i, n);
        p += n;
        i += n;
      }
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHexDigitsLower[c >> 4];
        *p++ = kHexDigitsLower[c & 0xF];
    }
    ++i;
  }
  return p;
}

}  // namespace

void appendNumber(std::string& out, double x) {
  // The fast path covers most prices and sizes; the rest takes the shortest digits from
  // to_chars, about four times slower.
  char buf[48];
  if (char* e = writeShortDecimal(buf, x)) {
    out.append(buf, static_cast<size_t>(e - buf));
    return;
  }
  appendJSONNumber(out, x);
}

void appendString(std::string& out, std::string_view s) {
  size_t old = out.size();
  out.resize(old + 2 + 6 * s.size());
  char* p = out.data() + old;
  *p++ = '"';
  p = writeEscaped(p, s);
  *p++ = '"';
  out.resize(static_cast<size_t>(p - out.data()));
}

Writer::Writer(std::string& out) : out_(out), base_(out.size()), len_(out.size()) {
  // Work in the string's whole capacity, at least a few hundred bytes.
  out_.resize(std::max(out_.capacity(), len_ + 256));
}

Writer::Writer(std::string& out, Overwrite) : out_(out), base_(0), len_(0) {
  // The bytes out covers already are the room to start with: a short text written into a
  // buffer that once held a long one then fills nothing.
  out_.resize(std::max(out_.size(), std::size_t{256}));
}

// At least the whole capacity first: one resize instead of several within it.
void Writer::grow(size_t n) { out_.resize(std::max({2 * out_.size(), len_ + n, out_.capacity()})); }

Writer& Writer::token(std::string_view t) {
  char* p = room(t.size() + 1);
  if (needComma()) {
    *p++ = ',';
    ++len_;
  }
  std::memcpy(p, t.data(), t.size());
  len_ += t.size();
  return *this;
}

Writer& Writer::quoted(std::string_view s, bool colon) {
  char* p = room(6 * s.size() + 4);
  char* start = p;
  if (needComma()) *p++ = ',';
  *p++ = '"';
  p = writeEscaped(p, s);
  *p++ = '"';
  if (colon) *p++ = ':';
  len_ += static_cast<size_t>(p - start);
  return *this;
}

Writer& Writer::key(std::string_view k) { return quoted(k, true); }
Writer& Writer::string(std::string_view s) { return quoted(s, false); }

Writer& Writer::number(double x) {
  char* p = room(48);
  char* start = p;
  if (needComma()) *p++ = ',';
  if (char* e = writeShortDecimal(p, x)) {
    len_ += static_cast<size_t>(e - start);
    return *this;
  }
  len_ += static_cast<size_t>(p - start);
  if (!std::isfinite(x)) {
    if (status_.ok()) status_ = Error("json: unsupported value: " + formatG(x));
    return token("null");
  }
  std::string tmp;
  appendJSONNumber(tmp, x);
  p = room(tmp.size());
  std::memcpy(p, tmp.data(), tmp.size());
  len_ += tmp.size();
  return *this;
}

Status Writer::numberChecked(double x) {
  number(x);
  if (!std::isfinite(x)) return Error("json: unsupported value: " + formatG(x));
  return {};
}

}  // namespace aster::json
