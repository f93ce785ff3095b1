#pragma once
// Small text helpers shared by the order commands.
#include <charconv>
#include <string>
#include <string_view>

namespace aster::orders_detail {

// ASCII upper case ("buy" -> "BUY"); other bytes unchanged.
inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// True when a formatted quantity reads back as a number greater than 0.
inline bool readsPositive(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0;
}

}  // namespace aster::orders_detail
