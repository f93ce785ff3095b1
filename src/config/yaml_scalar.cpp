// The YAML scalar typing the configuration relies on: how a plain scalar resolves (null,
// booleans, integers in every base, floats) and the short tag of any node.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/text.hpp"
#include "config/yaml_decode.hpp"

namespace aster::yaml {

namespace {

constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unsigned integer with a base taken from its prefix: 0x, 0o, 0b, a leading 0 (octal), else decimal.
bool parseUintBase0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0 || d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool parseIntBase0(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseUintBase0(s, u)) return false;
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if (neg) {
    if (u > kMin) return false;
    out = u == kMin ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u >= kMin) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && isDigit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == n;
}

// A float of a validated decimal form; false when it overflows (such a value stays text).
bool parseFloat(std::string_view s, double& out) {
  std::string tmp(s);
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return false;
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace

std::string Node::shortTag() const {
  switch (kind) {
    case NodeKind::Null: return "!!null";
    case NodeKind::Sequence: return "!!seq";
    case NodeKind::Mapping: return "!!map";
    case NodeKind::Alias: return target ? target->shortTag() : "";
    case NodeKind::Scalar: break;
  }
  if (tag.empty()) {
    if (!plain) return "!!str";
    switch (resolvePlain(value).type) {
      case ScalarType::Null: return "!!null";
      case ScalarType::Bool: return "!!bool";
      case ScalarType::Int:
      case ScalarType::Uint: return "!!int";
      case ScalarType::Float: return "!!float";
      case ScalarType::Str: return "!!str";
    }
  }
  if (tag == "!") return "!!str";
  if (std::string_view(tag).substr(0, kYAMLTagPrefix.size()) == kYAMLTagPrefix) {
    return "!!" + tag.substr(kYAMLTagPrefix.size());
  }
  return tag;
}

TypedScalar resolvePlain(std::string_view in) {
  TypedScalar r;
  static const std::unordered_map<std::string_view, TypedScalar> kWords = [] {
    std::unordered_map<std::string_view, TypedScalar> m;
    for (auto w : {"true", "True", "TRUE"}) m[w] = TypedScalar{ScalarType::Bool, 0, 0, 0, true};
    for (auto w : {"false", "False", "FALSE"}) m[w] = TypedScalar{ScalarType::Bool, 0, 0, 0, false};
    for (auto w : {"", "~", "null", "Null", "NULL"}) m[w] = TypedScalar{ScalarType::Null};
    double inf = std::numeric_limits<double>::infinity();
    for (auto w : {".nan", ".NaN", ".NAN"}) m[w] = TypedScalar{ScalarType::Float, 0, 0, std::numeric_limits<double>::quiet_NaN()};
    for (auto w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) m[w] = TypedScalar{ScalarType::Float, 0, 0, inf};
    for (auto w : {"-.inf", "-.Inf", "-.INF"}) m[w] = TypedScalar{ScalarType::Float, 0, 0, -inf};
    return m;
  }();
  if (auto it = kWords.find(in); it != kWords.end()) return it->second;
  if (in.empty()) return r;
  char c0 = in[0];
  if (c0 == '.') {
    // Not a word above, so maybe a float such as .5 or .5e3.
    size_t i = 1;
    while (i < in.size() && isDigit(in[i])) ++i;
    if (i == 1) return r;
    if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
      ++i;
      if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
      size_t d = i;
      while (i < in.size() && isDigit(in[i])) ++i;
      if (i == d) return r;
    }
    if (i != in.size()) return r;
    double f = 0;
    if (parseFloat(in, f)) return TypedScalar{ScalarType::Float, 0, 0, f};
    return r;
  }
  if (!isDigit(c0) && c0 != '+' && c0 != '-') return r;
  std::string plain;
  plain.reserve(in.size());
  for (char c : in) {
    if (c != '_') plain.push_back(c);
  }
  int64_t i = 0;
  if (parseIntBase0(plain, i)) return TypedScalar{ScalarType::Int, i};
  uint64_t u = 0;
  if (parseUintBase0(plain, u)) return TypedScalar{ScalarType::Uint, 0, u};
  if (yamlStyleFloat(plain)) {
    double f = 0;
    if (parseFloat(plain, f)) return TypedScalar{ScalarType::Float, 0, 0, f};
  }
  return r;
}

}  // namespace aster::yaml
