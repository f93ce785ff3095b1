#pragma once
// Small text helpers with one home each: hex digits both ways, ASCII lower and upper case, and
// the decimal numbers the venue and the command lines write.
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aster {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of one hex digit (either case); -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2*N hex digits into out; false on any other text.
template <size_t N>
bool decodeHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexDigitValue(s[2 * i]), lo = hexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// ASCII letters to lower case, every other byte as it is (no locale).
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// ASCII letters to upper case ("buy" -> "BUY"), every other byte as it is (no locale).
constexpr char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCII(c);
  return out;
}

// A finite decimal number written whole ("12.5", "-3", "1e-4", "+2"); nothing for empty text,
// other characters around it, or a value that is infinite, NaN or out of range.
inline std::optional<double> decimalValue(std::string_view s) {
  // A leading '+' is a sign; from_chars alone would refuse it.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The same into out; false, out untouched, for text that is no such number.
inline bool parseDecimal(std::string_view s, double& out) {
  const auto v = decimalValue(s);
  if (!v) return false;
  out = *v;
  return true;
}

// The same, 0 for text that is no such number (the exchange's optional numeric fields).
inline double parseDecimalOrZero(std::string_view s) { return decimalValue(s).value_or(0); }

// True when a formatted quantity reads back as a number greater than 0.
inline bool readsPositive(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0;
}

}  // namespace aster
