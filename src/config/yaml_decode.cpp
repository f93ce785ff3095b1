// Decoding the node tree into the configuration records: the typed decoder (text, integers,
// numbers, booleans, lists, mappings with merge keys) driven by each record's table of keys.
#include "config/yaml_decode.hpp"

#include <cmath>
#include <functional>
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/format.hpp"

namespace aster::yaml {

namespace {

struct DecodeFailure {
  std::string text;
};

constexpr size_t kMaxDecodeSteps = 2000000;
constexpr int kMaxMergeDepth = 32;
// A file of thousands of unknown keys is not a typo: the first ones and a count say enough.
constexpr size_t kMaxUnknownKeysListed = 50;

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

  explicit Decoder(ConfigNotes* notes) : notes_(notes) {}

  // A key its record does not know: a typo, or a key of another version. Reported once per
  // path (merges may bring the same key twice).
  void unknownKey(const std::string& path, const std::vector<std::string_view>& known, std::string_view name) {
    if (!notes_ || !listable(path)) return;
    const std::string_view near = closestKey(name, known);
    const std::string_view parent = std::string_view(path).substr(0, path.size() - name.size());
    notes_->unknownKeys.push_back(near.empty() ? fmt::format("unknown key {}", path)
                                               : fmt::format("unknown key {} (did you mean {}{}?)", path, parent, near));
  }

  // True the first time an unknown key is seen at where, while the list is not full.
  bool listable(const std::string& where) {
    if (reported_.count(where)) return false;
    if (reported_.size() >= kMaxUnknownKeysListed) {
      ++unlisted_;
      return false;
    }
    reported_.insert(where);
    return true;
  }

  // A private key's value written as it is in the file, not taken from a reference.
  void noteLiteralKey(const Node* np, const std::string& field) {
    const Node& n = deref(np);
    if (!notes_ || n.kind != NodeKind::Scalar || !n.secretKey || std::string_view(n.secretKey) != "private_key_hex")
      return;
    if (n.expanded || n.value.empty() || typed(n).type == ScalarType::Null) return;
    if (std::find(notes_->literalKeys.begin(), notes_->literalKeys.end(), field) == notes_->literalKeys.end())
      notes_->literalKeys.push_back(field);
  }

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

  void boolean(const Node* np, std::string_view field, bool& out) {
    step();
    const Node& n = deref(np);
    if (n.kind == NodeKind::Null) return;
    if (n.kind != NodeKind::Scalar) typeError(n, field, "boolean");
    TypedScalar t = typed(n);
    if (t.type == ScalarType::Null) return;
    if (t.type != ScalarType::Bool) typeError(n, field, "boolean");
    out = t.b;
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

  // Null, or a scalar that resolves to null: the value already there is kept.
  bool isNull(const Node* np) {
    const Node& n = deref(np);
    return n.kind == NodeKind::Null || (n.kind == NodeKind::Scalar && typed(n).type == ScalarType::Null);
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
      if (k.kind != NodeKind::Scalar) {  // not a name: an unknown key
        if (notes_ && listable(fmt::format("line {}", k.line)))
          notes_->unknownKeys.push_back(fmt::format("unknown key {} at config line {} (a key is a name)", describe(k), k.line));
        continue;
      }
      auto [it, fresh] = seen.emplace(k.value, k.line);
      if (!fresh) {
        throw DecodeFailure{fmt::format("config line {}: yaml: mapping key {} already defined at line {}", k.line, quote(k.value), it->second)};
      }
      fn(k.value, *n.items[i + 1]);
    }
  }

 private:
  size_t steps_ = 0;
  ConfigNotes* notes_;
  std::set<std::string> reported_;
  size_t unlisted_ = 0;

 public:
  // The unknown keys past the listed ones.
  size_t unlisted() const { return unlisted_; }
};

// ---- the configuration's keys -------------------------------------------------------------------
//
// Each record lists its keys once, as (key, member) pairs; the member's type picks the decoding
// (text, integer, number, a list, or a nested record with its own table). A new key is one line.

template <class C, class M>
struct Key {
  std::string_view name;
  M C::*member;
};
template <class C, class M>
constexpr Key<C, M> key(std::string_view name, M C::*member) {
  return {name, member};
}

template <class T>
struct KeysOf;

template <>
struct KeysOf<SymbolConfig> {
  static constexpr auto get() {
    return std::tuple{key("aster_symbol", &SymbolConfig::AsterSymbol), key("symbol", &SymbolConfig::Symbol)};
  }
};

template <>
struct KeysOf<SymbolLimits> {
  static constexpr auto get() {
    return std::tuple{key("max_order_qty", &SymbolLimits::MaxOrderQty), key("max_position", &SymbolLimits::MaxPosition)};
  }
};

template <>
struct KeysOf<LimitsConfig> {
  static constexpr auto get() {
    return std::tuple{key("max_order_notional", &LimitsConfig::MaxOrderNotional),
                      key("max_open_orders", &LimitsConfig::MaxOpenOrders),
                      key("max_orders_per_second", &LimitsConfig::MaxOrdersPerSecond),
                      key("symbols", &LimitsConfig::Symbols)};
  }
};

template <>
struct KeysOf<AccountConfig> {
  static constexpr auto get() {
    return std::tuple{key("account_id", &AccountConfig::AccountID),
                      key("user_address", &AccountConfig::UserAddress),
                      key("signer_address", &AccountConfig::SignerAddress),
                      key("private_key_hex", &AccountConfig::PrivateKeyHex),
                      key("max_inflight_commands", &AccountConfig::MaxInflightCommands),
                      key("limits", &AccountConfig::Limits),
                      key("trading_state", &AccountConfig::TradingState)};
  }
};

template <>
struct KeysOf<EIP712Domain> {
  static constexpr auto get() {
    return std::tuple{key("name", &EIP712Domain::Name), key("version", &EIP712Domain::Version),
                      key("chain_id", &EIP712Domain::ChainID),
                      key("verifying_contract", &EIP712Domain::VerifyingContract)};
  }
};

template <>
struct KeysOf<Config> {
  static constexpr auto get() {
    return std::tuple{key("aster_rest_url", &Config::AsterRestURL),
                      key("aster_ws_url", &Config::AsterWSURL),
                      key("name", &Config::Name),
                      key("venue", &Config::Venue),
                      key("symbols", &Config::Symbols),
                      key("eip712_domain", &Config::Domain),
                      key("max_clock_offset_seconds", &Config::MaxClockOffsetSeconds),
                      key("book_depth", &Config::BookDepth),
                      key("slippage_pct", &Config::SlippagePct),
                      key("zentory_ws_url", &Config::ZentoryWSURL),
                      key("zentory_api_key", &Config::ZentoryAPIKey),
                      key("reconnect_base_ms", &Config::ReconnectBaseMs),
                      key("reconnect_max_ms", &Config::ReconnectMaxMs),
                      key("accounts", &Config::Accounts),
                      key("user_address", &Config::UserAddress),
                      key("signer_address", &Config::SignerAddress),
                      key("private_key_hex", &Config::PrivateKeyHex),
                      key("account_ttl_seconds", &Config::AccountTTLSeconds),
                      key("unknown_outcome_seconds", &Config::UnknownOutcomeSeconds),
                      key("not_found_grace_seconds", &Config::NotFoundGraceSeconds),
                      key("cancel_unclaimed_orders", &Config::CancelUnclaimedOrders),
                      key("listen_key_keepalive_seconds", &Config::ListenKeyKeepaliveSeconds),
                      key("hub_ping_seconds", &Config::HubPingSeconds),
                      key("max_inflight_commands", &Config::MaxInflightCommands),
                      key("busy_poll_us", &Config::BusyPollUs),
                      key("metrics_addr", &Config::MetricsAddr),
                      key("log_format", &Config::LogFormat),
                      key("limits", &Config::Limits),
                      key("trading_state", &Config::TradingState),
                      key("cancel_on_hub_loss_seconds", &Config::CancelOnHubLossSeconds),
                      key("hub_loss_state", &Config::HubLossState),
                      key("cancel_on_shutdown", &Config::CancelOnShutdown)};
  }
};

// "symbols[0]" + "symbol" -> "symbols[0].symbol"; top-level keys are named alone.
std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!s.empty()) s.push_back('.');
  s.append(b);
  return s;
}

template <class T>
void decodeRecord(Decoder& d, const Node* n, const std::string& path, std::string_view shown, T& out);

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNameMap : std::false_type {};
template <class T>
struct IsNameMap<std::map<std::string, T>> : std::true_type {};

// One value, decoded by the type of the member it goes into.
template <class T>
void decodeValue(Decoder& d, const Node* n, const std::string& field, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    d.text(n, field, out);
    d.noteLiteralKey(n, field);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    d.integer(n, field, out);
  } else if constexpr (std::is_same_v<T, double>) {
    d.number(n, field, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    d.boolean(n, field, out);
  } else if constexpr (IsOptional<T>::value) {
    // Set only by a value; null leaves it as it was.
    if (d.isNull(n)) return;
    typename T::value_type v = out.value_or(typename T::value_type{});
    decodeValue(d, n, field, v);
    out = v;
  } else if constexpr (IsNameMap<T>::value) {
    // A mapping by name (a hub symbol, say): each entry overlaid on the one already there.
    d.mapping(n, field, [&](std::string_view name, const Node& v) {
      decodeValue(d, &v, join(field, name), out[std::string(name)]);
    });
  } else if constexpr (IsList<T>::value) {
    d.list(n, field, out, [&](const Node* e, const std::string& ef, typename T::value_type& v) {
      decodeValue(d, e, ef, v);
    });
  } else {
    decodeRecord(d, n, field, field, out);
  }
}

// A record's mapping, key by key through its table; a key not in the table is noted and
// otherwise ignored.
template <class T>
void decodeRecord(Decoder& d, const Node* n, const std::string& path, std::string_view shown, T& out) {
  constexpr auto keys = KeysOf<T>::get();
  d.mapping(n, shown, [&](std::string_view name, const Node& v) {
    const bool known = std::apply(
        [&](const auto&... k) { return ((name == k.name && (decodeValue(d, &v, join(path, name), out.*(k.member)), true)) || ...); },
        keys);
    if (!known) {
      const auto names = std::apply([](const auto&... k) { return std::vector<std::string_view>{k.name...}; }, keys);
      d.unknownKey(join(path, name), names, name);
    }
  });
}

// Edit distance with adjacent transpositions counted as one edit ("adrd" -> "addr": 1).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view closestKey(std::string_view name, const std::vector<std::string_view>& known) {
  // Names of more than a few letters allow more slips; far-off names suggest nothing.
  const size_t allowed = std::max<size_t>(1, name.size() / 3);
  std::string_view best;
  size_t bestDistance = allowed + 1;
  if (name.size() > 256) return best;  // not a typo of any key
  for (std::string_view k : known) {
    const size_t dist = editDistance(name, k);
    if (dist < bestDistance) {
      best = k;
      bestDistance = dist;
    }
  }
  return best;
}

Status decodeConfig(const Document& doc, Config& out, ConfigNotes* notes) {
  Config next = out;
  ConfigNotes noted;
  try {
    Decoder d(notes ? &noted : nullptr);
    decodeRecord(d, doc.root, "", "the configuration", next);
    if (d.unlisted() > 0) noted.unknownKeys.push_back(fmt::format("{} more unknown keys", d.unlisted()));
  } catch (const DecodeFailure& f) {
    return Error(f.text);
  }
  out = std::move(next);
  if (notes) {
    notes->unknownKeys.insert(notes->unknownKeys.end(), noted.unknownKeys.begin(), noted.unknownKeys.end());
    notes->literalKeys.insert(notes->literalKeys.end(), noted.literalKeys.begin(), noted.literalKeys.end());
  }
  return {};
}

}  // namespace aster::yaml
