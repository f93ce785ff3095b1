#include "core/yamldecode.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/format.hpp"

namespace aster::yaml {

namespace {

constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------------------------
// Plain scalar typing

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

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
    int d = digitValue(c);
    if (d >= base) return false;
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

// ---------------------------------------------------------------------------------------------
// Tree building from yaml-cpp's events

struct BuildFailure {
  int line;
  std::string text;
};

// Whether the scalar starting at pos (its properties included) is written plain. yaml-cpp
// reports the style only for untagged scalars, so explicitly tagged ones are looked up here.
bool plainAt(std::string_view data, size_t pos) {
  size_t i = pos;
  for (int guard = 0; guard < 8 && i < data.size(); ++guard) {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i < data.size() && (data[i] == '!' || data[i] == '&')) {
      while (i < data.size() && data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') ++i;
      continue;
    }
    break;
  }
  if (i >= data.size()) return true;
  char c = data[i];
  return c != '"' && c != '\'' && c != '|' && c != '>';
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(Document& doc, std::string_view data) : doc_(doc), data_(data) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node& n = make(NodeKind::Null, mark);
    finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // yaml-cpp knows the anchor, so it is still open: the alias sits inside its own anchor.
      throw BuildFailure{mark.line + 1, "yaml: anchor value contains itself"};
    }
    Node& n = make(NodeKind::Alias, mark);
    n.target = it->second;
    attach(n);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node& n = make(NodeKind::Scalar, mark);
    n.value = value;
    if (tag == "?") {
      n.plain = true;
    } else if (tag == "!") {
      // Either the style marker of an untagged quoted or block scalar, or an explicit "!".
      size_t pos = static_cast<size_t>(mark.pos);
      if (mark.pos >= 0 && pos < data_.size() && data_[pos] == '!') {
        n.tag = "!";
        n.plain = plainAt(data_, pos);
      }
    } else {
      n.tag = tag;
      n.plain = mark.pos >= 0 && plainAt(data_, static_cast<size_t>(mark.pos));
    }
    finish(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(NodeKind::Sequence, mark), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(NodeKind::Mapping, mark), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  Node& make(NodeKind kind, const YAML::Mark& mark) {
    if (doc_.nodes.size() >= kMaxNodes) {
      throw BuildFailure{mark.line + 1, fmt::format("yaml: document has more than {} nodes", kMaxNodes)};
    }
    Node& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    return n;
  }

  void attach(Node& n) {
    if (open_.empty()) {
      if (!doc_.root) doc_.root = &n;
    } else {
      open_.back().first->items.push_back(&n);
    }
  }

  void finish(Node& n, YAML::anchor_t anchor) {
    attach(n);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &n;
  }

  void open(Node& n, YAML::anchor_t anchor) {
    attach(n);
    open_.emplace_back(&n, anchor);
  }

  // A collection's anchor becomes usable only once the collection is complete, so no node can
  // contain itself.
  void close() {
    if (open_.empty()) return;
    auto [n, anchor] = open_.back();
    open_.pop_back();
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
  }

  Document& doc_;
  std::string_view data_;
  std::vector<std::pair<Node*, YAML::anchor_t>> open_;
  std::unordered_map<YAML::anchor_t, Node*> anchors_;
};

// Rejects flow nesting that is too deep before yaml-cpp sees the text. Brackets inside comments
// are skipped; brackets inside quoted text still count, which only errs on the safe side.
Status checkFlowNesting(std::string_view data) {
  int depth = 0;
  int line = 1;
  bool lineStart = true;
  char prev = '\n';
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      prev = c;
      continue;
    }
    if (c == '#' && (lineStart || prev == ' ' || prev == '\t')) {
      while (i + 1 < data.size() && data[i + 1] != '\n') ++i;
      prev = '#';
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxFlowNesting) {
        return Error(fmt::format("config line {}: yaml: nesting deeper than {} levels", line, kMaxFlowNesting));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (c != ' ' && c != '\t') lineStart = false;
    prev = c;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Decoding the tree into the records

struct DecodeFailure {
  std::string text;
};

constexpr size_t kMaxDecodeSteps = 2000000;
constexpr int kMaxMergeDepth = 32;

const Node& deref(const Node* n) {
  return n->kind == NodeKind::Alias ? *n->target : *n;
}

bool isMergeKey(const Node& k) {
  return k.kind == NodeKind::Scalar && k.plain && k.tag.empty() && k.value == "<<";
}

// A scalar as an error shows it: masked when it is a secret or came from expansion.
std::string shownValue(const Node& n) {
  return n.secretKey || n.expanded ? quote(maskSecret(n.value)) : quote(n.value);
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case NodeKind::Sequence: return "a list";
    case NodeKind::Mapping: return "a mapping";
    case NodeKind::Null: return "null";
    default: return shownValue(n);
  }
}

class Decoder {
 public:
  using FieldFn = std::function<void(std::string_view key, const Node& value)>;

  [[noreturn]] void typeError(const Node& n, std::string_view field, std::string_view want) {
    throw DecodeFailure{fmt::format("config line {}: cannot decode {} into {} ({})", n.line, describe(n), field, want)};
  }

  void step() {
    if (steps_++ >= kMaxDecodeSteps) throw DecodeFailure{"yaml: document contains excessive aliasing"};
  }

  // The scalar's type: plain untagged scalars are resolved, explicit standard tags checked,
  // everything else (quoted, block, custom tags) is text.
  TypedScalar typed(const Node& n) {
    std::string st = n.shortTag();
    if (n.tag.empty()) return n.plain ? resolvePlain(n.value) : TypedScalar{};
    TypedScalar r = resolvePlain(n.value);
    auto mismatch = [&]() -> DecodeFailure {
      return DecodeFailure{fmt::format("config line {}: cannot decode {} as {}", n.line, shownValue(n), st)};
    };
    if (st == "!!int") {
      if (r.type != ScalarType::Int && r.type != ScalarType::Uint) throw mismatch();
      return r;
    }
    if (st == "!!float") {
      if (r.type == ScalarType::Int) return TypedScalar{ScalarType::Float, 0, 0, static_cast<double>(r.i)};
      if (r.type == ScalarType::Uint) return TypedScalar{ScalarType::Float, 0, 0, static_cast<double>(r.u)};
      if (r.type != ScalarType::Float) throw mismatch();
      return r;
    }
    if (st == "!!bool") {
      if (r.type != ScalarType::Bool) throw mismatch();
      return r;
    }
    if (st == "!!null") return TypedScalar{ScalarType::Null};
    return TypedScalar{};
  }

  void text(const Node* np, std::string_view field, std::string& out) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) return;
    if (n.kind != NodeKind::Scalar) typeError(n, field, "text");
    if (typed(n).type == ScalarType::Null) return;
    // A number or boolean written plain is taken as the text it was written as.
    out = n.value;
  }

  void integer(const Node* np, std::string_view field, int64_t& out) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) return;
    if (n.kind != NodeKind::Scalar) typeError(n, field, "integer");
    TypedScalar t = typed(n);
    switch (t.type) {
      case ScalarType::Null: return;
      case ScalarType::Int: out = t.i; return;
      case ScalarType::Uint:
        if (t.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out = static_cast<int64_t>(t.u);
          return;
        }
        break;
      case ScalarType::Float:
        // Only a float with an exact integer value fits (1e3, 10.0); 10.5 is refused.
        if (std::isfinite(t.f) && t.f == std::trunc(t.f) && t.f >= -9223372036854775808.0 &&
            t.f < 9223372036854775808.0) {
          out = static_cast<int64_t>(t.f);
          return;
        }
        break;
      default: break;
    }
    typeError(n, field, "integer");
  }

  void number(const Node* np, std::string_view field, double& out) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) return;
    if (n.kind != NodeKind::Scalar) typeError(n, field, "number");
    TypedScalar t = typed(n);
    switch (t.type) {
      case ScalarType::Null: return;
      case ScalarType::Int: out = static_cast<double>(t.i); return;
      case ScalarType::Uint: out = static_cast<double>(t.u); return;
      case ScalarType::Float: out = t.f; return;
      default: typeError(n, field, "number");
    }
  }

  template <class T, class Elem>
  void list(const Node* np, const std::string& field, std::vector<T>& out, Elem elem) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) {
      out.clear();
      return;
    }
    if (n.kind == NodeKind::Scalar && typed(n).type == ScalarType::Null) {
      out.clear();
      return;
    }
    if (n.kind != NodeKind::Sequence) typeError(n, field, "list");
    std::vector<T> fresh;
    fresh.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      T v{};
      elem(n.items[i], fmt::format("{}[{}]", field, i), v);
      fresh.push_back(std::move(v));
    }
    out = std::move(fresh);
  }

  // Overlays a mapping on a record: merge keys ("<<") first, then the mapping's own keys, so
  // its own keys win. Unknown keys are ignored; a key given twice is an error.
  void mapping(const Node* np, std::string_view field, const FieldFn& fn, int mergeDepth = 0) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) return;
    if (n.kind == NodeKind::Scalar && typed(n).type == ScalarType::Null) return;
    if (n.kind != NodeKind::Mapping) typeError(n, field, "mapping");
    if (mergeDepth > kMaxMergeDepth) {
      throw DecodeFailure{fmt::format("config line {}: yaml: merges nested too deep", n.line)};
    }
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& k = deref(n.items[i]);
      if (!isMergeKey(k)) continue;
      const Node& v = deref(n.items[i + 1]);
      if (v.kind == NodeKind::Mapping) {
        mapping(&v, field, fn, mergeDepth + 1);
      } else if (v.kind == NodeKind::Sequence) {
        // Earlier mappings of the list win, so they are applied last.
        for (size_t j = v.items.size(); j-- > 0;) {
          const Node& m = deref(v.items[j]);
          if (m.kind != NodeKind::Mapping) {
            throw DecodeFailure{fmt::format("config line {}: yaml: map merge requires a mapping or a list of mappings", m.line)};
          }
          mapping(&m, field, fn, mergeDepth + 1);
        }
      } else {
        throw DecodeFailure{fmt::format("config line {}: yaml: map merge requires a mapping or a list of mappings", v.line)};
      }
    }
    std::unordered_map<std::string_view, int> seen;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      step();
      const Node& k = deref(n.items[i]);
      if (isMergeKey(k)) continue;
      if (k.kind != NodeKind::Scalar) continue;  // not a name: an unknown key
      auto [it, fresh] = seen.emplace(k.value, k.line);
      if (!fresh) {
        throw DecodeFailure{fmt::format("config line {}: yaml: mapping key {} already defined at line {}", k.line, quote(k.value), it->second)};
      }
      fn(k.value, *n.items[i + 1]);
    }
  }

 private:
  size_t steps_ = 0;
};

std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!s.empty()) s.push_back('.');
  s.append(b);
  return s;
}

void decodeSymbol(Decoder& d, const Node* n, const std::string& field, SymbolConfig& out) {
  d.mapping(n, field, [&](std::string_view key, const Node& v) {
    if (key == "aster_symbol") d.text(&v, join(field, key), out.AsterSymbol);
    else if (key == "symbol") d.text(&v, join(field, key), out.Symbol);
  });
}

void decodeAccount(Decoder& d, const Node* n, const std::string& field, AccountConfig& out) {
  d.mapping(n, field, [&](std::string_view key, const Node& v) {
    if (key == "account_id") d.text(&v, join(field, key), out.AccountID);
    else if (key == "user_address") d.text(&v, join(field, key), out.UserAddress);
    else if (key == "signer_address") d.text(&v, join(field, key), out.SignerAddress);
    else if (key == "private_key_hex") d.text(&v, join(field, key), out.PrivateKeyHex);
    else if (key == "max_inflight_commands") d.integer(&v, join(field, key), out.MaxInflightCommands);
  });
}

void decodeDomain(Decoder& d, const Node* n, const std::string& field, EIP712Domain& out) {
  d.mapping(n, field, [&](std::string_view key, const Node& v) {
    if (key == "name") d.text(&v, join(field, key), out.Name);
    else if (key == "version") d.text(&v, join(field, key), out.Version);
    else if (key == "chain_id") d.integer(&v, join(field, key), out.ChainID);
    else if (key == "verifying_contract") d.text(&v, join(field, key), out.VerifyingContract);
  });
}

void decodeRoot(Decoder& d, const Node* n, Config& c) {
  d.mapping(n, "the configuration", [&](std::string_view key, const Node& v) {
    std::string f(key);
    if (key == "aster_rest_url") d.text(&v, f, c.AsterRestURL);
    else if (key == "aster_ws_url") d.text(&v, f, c.AsterWSURL);
    else if (key == "name") d.text(&v, f, c.Name);
    else if (key == "venue") d.text(&v, f, c.Venue);
    else if (key == "symbols") d.list(&v, f, c.Symbols, [&](const Node* e, const std::string& ef, SymbolConfig& s) { decodeSymbol(d, e, ef, s); });
    else if (key == "eip712_domain") decodeDomain(d, &v, f, c.Domain);
    else if (key == "book_depth") d.integer(&v, f, c.BookDepth);
    else if (key == "slippage_pct") d.number(&v, f, c.SlippagePct);
    else if (key == "zentory_ws_url") d.text(&v, f, c.ZentoryWSURL);
    else if (key == "zentory_api_key") d.text(&v, f, c.ZentoryAPIKey);
    else if (key == "reconnect_base_ms") d.integer(&v, f, c.ReconnectBaseMs);
    else if (key == "reconnect_max_ms") d.integer(&v, f, c.ReconnectMaxMs);
    else if (key == "accounts") d.list(&v, f, c.Accounts, [&](const Node* e, const std::string& ef, AccountConfig& a) { decodeAccount(d, e, ef, a); });
    else if (key == "user_address") d.text(&v, f, c.UserAddress);
    else if (key == "signer_address") d.text(&v, f, c.SignerAddress);
    else if (key == "private_key_hex") d.text(&v, f, c.PrivateKeyHex);
    else if (key == "account_ttl_seconds") d.integer(&v, f, c.AccountTTLSeconds);
    else if (key == "unknown_outcome_seconds") d.integer(&v, f, c.UnknownOutcomeSeconds);
    else if (key == "listen_key_keepalive_seconds") d.integer(&v, f, c.ListenKeyKeepaliveSeconds);
    else if (key == "hub_ping_seconds") d.integer(&v, f, c.HubPingSeconds);
    else if (key == "max_inflight_commands") d.integer(&v, f, c.MaxInflightCommands);
    else if (key == "metrics_addr") d.text(&v, f, c.MetricsAddr);
  });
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

Result<std::unique_ptr<Document>> parseFirstDocument(std::string_view data) {
  if (data.size() > kMaxInputBytes) {
    return Error(fmt::format("yaml: input larger than {} bytes", kMaxInputBytes));
  }
  if (auto st = checkFlowNesting(data); !st.ok()) return st.error();
  auto doc = std::make_unique<Document>();
  try {
    std::istringstream in{std::string(data)};
    YAML::Parser parser(in);
    TreeBuilder builder(*doc, data);
    if (!parser.HandleNextDocument(builder)) return Error("EOF");
  } catch (const BuildFailure& f) {
    return Error(fmt::format("config line {}: {}", f.line, f.text));
  } catch (const YAML::DeepRecursion& e) {
    return Error(fmt::format("config line {}: yaml: nesting too deep", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("config line {}: yaml: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  if (!doc->root) return Error("EOF");
  return doc;
}

Status decodeConfig(const Document& doc, Config& out) {
  Config next = out;
  try {
    Decoder d;
    decodeRoot(d, doc.root, next);
  } catch (const DecodeFailure& f) {
    return Error(f.text);
  }
  out = std::move(next);
  return {};
}

}  // namespace aster::yaml
