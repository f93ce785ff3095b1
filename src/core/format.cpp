#include "core/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/text.hpp"

namespace aster {

namespace {

// Length of a valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t utf8Seq(std::string_view s, size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendU(std::string& out, uint32_t cp) {
  char buf[16];
  if (cp <= 0xFFFF) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexDigitsLower[(cp >> sh) & 0xF]);
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexDigitsLower[(cp >> sh) & 0xF]);
  }
  (void)buf;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = utf8Seq(s, i, cp);
      if (n == 0) {
        out += "\\x";
        out.push_back(kHexDigitsLower[c >> 4]);
        out.push_back(kHexDigitsLower[c & 0xF]);
        ++i;
        continue;
      }
      // C1 controls and a few invisible separators are not printable.
      if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        appendU(out, cp);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHexDigitsLower[c >> 4]);
          out.push_back(kHexDigitsLower[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

ShortestDigits shortestDigits(double x) {
  ShortestDigits d;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(r.ptr - buf));
  size_t i = 0;
  if (!sv.empty() && sv[0] == '-') {
    d.negative = true;
    i = 1;
  }
  size_t e = sv.find('e');
  for (; i < e; ++i)
    if (sv[i] != '.') d.digits.push_back(sv[i]);
  int exp = 0;
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp);
  d.exp10 = exp;
  // to_chars never emits trailing zeros in the shortest form except for zero itself.
  return d;
}

std::string formatFixed(double x, int decimals) {
  // Beyond the exact binary value's last fractional digit (1074) only zeros follow; the cap
  // keeps an absurd precision from asking for an absurd buffer.
  constexpr int kMaxDecimals = 1100;
  if (decimals < 0) decimals = 0;
  if (decimals > kMaxDecimals) decimals = kMaxDecimals;
  // to_chars with a precision rounds the exact binary value, exact ties to even.
  std::string out(static_cast<size_t>(decimals) + 330, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(r.ec == std::errc() ? static_cast<size_t>(r.ptr - out.data()) : 0);
  return out;
}

namespace {
void appendPlain(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  const std::string& g = d.digits;
  int n = static_cast<int>(g.size());
  int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += g;
  } else if (point >= n) {
    out += g;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(g, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(g, static_cast<size_t>(point), std::string::npos);
  }
}

void appendExp(std::string& out, const ShortestDigits& d, bool padTwo) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  int e = d.exp10;
  out.push_back(e < 0 ? '-' : '+');
  unsigned ae = static_cast<unsigned>(e < 0 ? -e : e);
  if (padTwo && ae < 10) out.push_back('0');
  out += std::to_string(ae);
}

std::string nonFinite(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

std::string formatGWith(double x, int expLimit) {
  if (!std::isfinite(x)) return nonFinite(x);
  ShortestDigits d = shortestDigits(x);
  std::string out;
  if (d.exp10 < -4 || d.exp10 >= expLimit)
    appendExp(out, d, true);
  else
    appendPlain(out, d);
  return out;
}
}  // namespace

std::string formatG(double x) { return formatGWith(x, 6); }
std::string formatV(double x) { return formatGWith(x, 21); }

void appendJSONNumber(std::string& out, double x) {
  if (x == 0) {
    out.push_back(std::signbit(x) ? '-' : '0');
    if (std::signbit(x)) out.push_back('0');
    return;
  }
  // Whole numbers that fit exactly print as integers without going through digits.
  double ax = std::fabs(x);
  if (ax < 1e15 && x == std::trunc(x)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x));
    out.append(buf, r.ptr);
    return;
  }
  ShortestDigits d = shortestDigits(x);
  if (ax < 1e-6 || ax >= 1e21)
    appendExp(out, d, false);
  else
    appendPlain(out, d);
}

std::string formatJSONNumber(double x) {
  std::string s;
  appendJSONNumber(s, x);
  return s;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string clipText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back up to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "…[+" + std::to_string(s.size() - cut) + " bytes]";
  return out;
}

std::string maskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  const size_t shown = std::min<size_t>(4, secret.size() / 4);
  return std::string(secret.substr(0, shown)) + "***";
}

std::string scrubSecret(std::string_view text, std::string_view secret, std::string_view shown) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0;;) {
    const size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos)).append(shown);
    pos = at + secret.size();
  }
}

std::string redactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  std::string out(url.substr(0, start));
  out += maskSecret(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out += ":***";
  out.append(url.substr(start + at));
  return out;
}

}  // namespace aster
