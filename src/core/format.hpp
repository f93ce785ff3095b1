#pragma once
// Text forms used by log lines, error texts and JSON numbers.
#include <string>
#include <string_view>
#include <vector>

namespace aster {

// A double-quoted string: printable characters (UTF-8 included) as they are; the quote,
// the backslash and control bytes escaped (\n, \t, \x01, ...); invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Shortest round-trip digits of a finite double: digits without a point and the decimal
// exponent of the first digit (value = 0.d1d2... * 10^(exp10+1), i.e. d1.d2... * 10^exp10).
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // "0" for zero
  int exp10 = 0;
};
ShortestDigits shortestDigits(double x);

// %g: shortest digits, exponent form when the exponent is < -4 or >= 6, two exponent
// digits at least ("1e-05", "1.234567e+06"); "+Inf", "-Inf", "NaN" for non-finite values.
std::string formatG(double x);
// %v of a float: like %g but the exponent form starts at 1e21.
std::string formatV(double x);
// JSON number: shortest digits, plain decimal when 1e-6 <= |x| < 1e21, else exponent
// form without padding ("1e-7", "1e+21"). Callers must not pass non-finite values.
std::string formatJSONNumber(double x);
void appendJSONNumber(std::string& out, double x);

// Fixed-point text with exactly `decimals` decimals (negative counts as 0), correctly rounded
// from the exact binary value (exact ties to the even digit), no exponent, no trimming, no point
// when decimals is 0, a leading "-" for negative values.
std::string formatFixed(double x, int decimals);
// A quantity (a price) as the exchange takes it: at the symbol's quantity (price) precision.
inline std::string formatQty(double qty, int quantityPrecision) { return formatFixed(qty, quantityPrecision); }
inline std::string formatPrice(double price, int pricePrecision) { return formatFixed(price, pricePrecision); }

// %v of a list of strings: "[a b]".
std::string formatList(const std::vector<std::string>& items);

// A peer's text (an error body, say) cut to at most max bytes, never inside a UTF-8 sequence,
// with a marker naming how much was cut: "<first bytes>…[+N bytes]". Shorter texts unchanged.
inline constexpr size_t kPeerTextLimit = 512;
std::string clipText(std::string_view s, size_t max = kPeerTextLimit);

// A secret as it may appear in a log line or an error text: at most its first 4 characters
// (fewer for short values, so that most of it stays hidden) followed by "***"; "" stays "".
std::string maskSecret(std::string_view secret);

// text with every occurrence of secret replaced by shown; an empty secret changes nothing. For
// peer texts that may echo a credential back.
std::string scrubSecret(std::string_view text, std::string_view secret, std::string_view shown);

// A URL with the password of its user information masked ("http://user:***@host/..."); the
// user name is masked too. Texts without user information are returned unchanged.
std::string redactURL(std::string_view url);

}  // namespace aster
