#pragma once
// Typed decoding on simdjson On-Demand.
//
// Rules, the same for every record:
// - keys match exactly, case included; keys no field declares are checked for syntax and dropped;
// - a missing key leaves its field as it was (zero for a fresh record);
// - null leaves a scalar, text or record field unchanged, empties a list, map or optional, and
//   is kept as the text "null" in a RawJSON field;
// - a JSON value of the wrong type is an error: a string where a number is declared, a number
//   where text is declared, a fraction or an out-of-range value where an integer is declared...;
// - invalid JSON, trailing data after the top-level value and truncated input are errors.
// Errors read like `json: cannot decode string into "price" (number)`.
//
// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input, so input is either a
// std::string whose spare capacity is used as the padding (grown once if too small), or copied
// into the reader's own padded buffer.
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/book_levels.hpp"
#include "json/fields.hpp"

namespace aster::json {

namespace od = simdjson::ondemand;

// Deepest nesting of objects and arrays accepted anywhere in a document.
inline constexpr int kMaxDepth = 512;
// Spare capacity a buffer read in place needs past its text.
inline constexpr size_t kInputPadding = simdjson::SIMDJSON_PADDING;

// The head of an event as the exchange's streams send them: its type ("e") and its time ("E",
// Unix ms).
struct EventHead {
  std::string type;
  int64_t time = 0;
};

// The type of an event that starts the way the exchange writes its events, {"e":"<type>",...:
// read from the first bytes only, a guess for the decoding of the whole event to confirm;
// empty for any other start.
std::string_view leadingEventType(std::string_view text);

namespace detail {

enum class Fail : uint8_t { none, mismatch, syntax };

struct DecodeCtx {
  Fail fail = Fail::none;
  std::string what;               // mismatch: the JSON side, e.g. "string", "number 1.5"
  std::string_view want;          // mismatch: the declared type
  std::string text;               // syntax: the complete error text
  std::vector<std::string> path;  // where it failed, innermost segment first
  int depth = 0;
  const char* end = nullptr;      // the end of the document's text, when known
};

bool mismatch(DecodeCtx& ctx, od::json_type got, std::string_view token, std::string_view want);
bool outOfRange(DecodeCtx& ctx, std::string_view token, std::string_view want);
bool syntaxError(DecodeCtx& ctx, simdjson::error_code e);
bool syntaxError(DecodeCtx& ctx, std::string text);
bool depthError(DecodeCtx& ctx);
Error composeError(DecodeCtx& ctx);
Error documentError(simdjson::error_code e);
std::string indexSegment(size_t i);

std::string_view trimRight(std::string_view s);
// The JSON number grammar, whole token.
bool validNumber(std::string_view s);
// Strict check that text is exactly one JSON value (UTF-8 is checked by simdjson beforehand).
bool validateValue(std::string_view text, DecodeCtx& ctx);

inline std::string_view tokenOf(od::value& v) { return trimRight(v.raw_json_token()); }
inline std::string_view tokenOf(od::document& d) {
  std::string_view s;
  (void)d.raw_json_token().get(s);
  return trimRight(s);
}

template <class V>
bool typeOf(V& v, od::json_type& t, DecodeCtx& ctx) {
  if (auto e = v.type().get(t)) return syntaxError(ctx, e);
  return true;
}

// Consumes a null (checking the literal).
template <class V>
bool takeNull(V& v, DecodeCtx& ctx) {
  bool isNull = false;
  if (auto e = v.is_null().get(isNull)) return syntaxError(ctx, e);
  if (!isNull) return syntaxError(ctx, "json: invalid literal " + std::string(tokenOf(v)).substr(0, 16));
  return true;
}

// The exact source text of the value, checked for syntax; consumes it.
template <class V>
bool rawText(V& v, std::string_view& out, DecodeCtx& ctx) {
  od::json_type t;
  if (!typeOf(v, t, ctx)) return false;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return syntaxError(ctx, e);
    if (auto e = o.raw_json().get(out)) return syntaxError(ctx, e);
    out = trimRight(out);
  } else if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return syntaxError(ctx, e);
    if (auto e = a.raw_json().get(out)) return syntaxError(ctx, e);
    out = trimRight(out);
  } else {
    out = tokenOf(v);
  }
  return validateValue(out, ctx);
}

template <class T>
constexpr std::string_view intName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

template <class T, class V>
bool decodeValue(V& v, T& out, DecodeCtx& ctx);

template <class Tuple, class T, size_t... I>
int decodeMatching(const Tuple& fs, std::string_view key, od::value& val, T& out, DecodeCtx& ctx,
                   std::index_sequence<I...>) {
  int r = 0;
  (void)((std::get<I>(fs).key == key
              ? (r = decodeValue(val, out.*(std::get<I>(fs).member), ctx) ? 1 : -1, true)
              : false) ||
         ...);
  return r;
}

template <class T, class V>
bool decodeRecord(V& v, T& out, DecodeCtx& ctx) {
  static constexpr auto fs = fieldsOf<T>();
  constexpr size_t n = std::tuple_size_v<std::remove_const_t<decltype(fs)>>;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return syntaxError(ctx, e);
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return syntaxError(ctx, e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return syntaxError(ctx, e);
    int r = decodeMatching(fs, key, f.value(), out, ctx, std::make_index_sequence<n>{});
    if (r < 0) {
      ctx.path.emplace_back(key);
      return false;
    }
    if (r == 0) {
      std::string_view skipped;
      if (!rawText(f.value(), skipped, ctx)) return false;
    }
  }
  return true;
}

// The book-level fast path (json/book_levels.*): a list of string pairs written the way the
// exchange writes book levels is read from the text in one pass; declined (nothing consumed,
// ctx untouched) for any other shape, which the general path then reads.
enum class FastRead : uint8_t { done, failed, declined };
FastRead readBookLevels(od::value& v, BookLevelList& out, DecodeCtx& ctx);

// The elements of a list whose depth ctx already counts, into out (a vector takes their
// number; a fixed-size list checks and drops the extra ones and resets those not given).
template <class T>
bool decodeList(od::array& arr, T& out, DecodeCtx& ctx) {
  size_t i = 0;
  for (auto er : arr) {
    od::value el;
    if (auto e = std::move(er).get(el)) return syntaxError(ctx, e);
    if constexpr (IsVector<T>::value) {
      if (i < out.size()) {
        resetValue(out[i]);
      } else {
        // Fewer reallocations for the usual lists of a few dozen entries.
        if (out.capacity() == 0) out.reserve(16);
        out.emplace_back();
      }
    } else if (i >= out.size()) {
      // Elements past a fixed-size list are checked and dropped.
      std::string_view skipped;
      if (!rawText(el, skipped, ctx)) return false;
      ++i;
      continue;
    } else {
      resetValue(out[i]);
    }
    if (!decodeValue(el, out[i], ctx)) {
      ctx.path.push_back(indexSegment(i));
      return false;
    }
    ++i;
  }
  if constexpr (IsVector<T>::value) {
    out.resize(i);
  } else {
    for (; i < out.size(); ++i) resetValue(out[i]);
  }
  --ctx.depth;
  return true;
}

template <class T, class V>
bool decodeValue(V& v, T& out, DecodeCtx& ctx) {
  if constexpr (std::is_same_v<T, BookLevelList> && std::is_same_v<V, od::value>) {
    if (const FastRead r = readBookLevels(v, out, ctx); r != FastRead::declined) return r == FastRead::done;
  }
  // Fast paths: a value of the declared type is read without asking for its type first. A
  // failed number or boolean read consumes nothing, nor does a string or list read of a value
  // of another type, so the general path below can look at the same value again to report or
  // handle it.
  if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (std::is_same_v<V, od::value>) {
      // A string without escapes is copied straight from the input, without the unescaping
      // pass (the parser's first pass has already checked its UTF-8 and control characters);
      // the value is then stepped over.
      const std::string_view tok = v.raw_json_token();
      if (tok.size() >= 2 && tok[0] == '"') {
        const char* const begin = tok.data() + 1;
        const size_t len = plainStringLength(begin, tok.data() + tok.size());
        od::raw_json_string raw;
        if (len != std::string_view::npos && v.get_raw_json_string().get(raw) == simdjson::SUCCESS) {
          out.assign(begin, len);
          return true;
        }
      }
    }
    std::string_view s;
    auto e = v.get_string().get(s);
    if (e == simdjson::SUCCESS) {
      out.assign(s);
      return true;
    }
    if (e != simdjson::INCORRECT_TYPE) return syntaxError(ctx, e);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    // (A value only: a document's root read as the wrong type is not left as it was.)
    if constexpr (std::is_same_v<V, od::value>) {
      od::array arr;
      if (v.get_array().get(arr) == simdjson::SUCCESS) {
        if (++ctx.depth > kMaxDepth) return depthError(ctx);
        return decodeList(arr, out, ctx);
      }
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.get_bool().get(out) == simdjson::SUCCESS) return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x;
    if (v.get_int64().get(x) == simdjson::SUCCESS) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
        return outOfRange(ctx, tokenOf(v), intName<T>());
      out = static_cast<T>(x);
      return true;
    }
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x;
    if (v.get_uint64().get(x) == simdjson::SUCCESS) {
      if (x > std::numeric_limits<T>::max()) return outOfRange(ctx, tokenOf(v), intName<T>());
      out = static_cast<T>(x);
      return true;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double x;
    if (v.get_double().get(x) == simdjson::SUCCESS) {
      if (std::fabs(x) > static_cast<double>(std::numeric_limits<T>::max()))
        return outOfRange(ctx, tokenOf(v), "number");
      out = static_cast<T>(x);
      return true;
    }
  }

  od::json_type t;
  if (!typeOf(v, t, ctx)) return false;

  if constexpr (std::is_same_v<T, RawJSON>) {
    std::string_view text;
    if (!rawText(v, text, ctx)) return false;
    out.text.assign(text);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (t == od::json_type::null) {
      out.reset();
      return takeNull(v, ctx);
    }
    if (!out) out.emplace();
    return decodeValue(v, *out, ctx);
  } else {
    if (t == od::json_type::null) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return takeNull(v, ctx);
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (t != od::json_type::boolean) return mismatch(ctx, t, tokenOf(v), "boolean");
      if (auto e = v.get_bool().get(out)) return syntaxError(ctx, e);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      if (t != od::json_type::number) return mismatch(ctx, t, tokenOf(v), intName<T>());
      if constexpr (std::is_signed_v<T>) {
        int64_t x;
        if (v.get_int64().get(x)) {
          auto tok = tokenOf(v);
          return validNumber(tok) ? outOfRange(ctx, tok, intName<T>())
                                  : syntaxError(ctx, simdjson::NUMBER_ERROR);
        }
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          return outOfRange(ctx, tokenOf(v), intName<T>());
        out = static_cast<T>(x);
      } else {
        uint64_t x;
        if (v.get_uint64().get(x)) {
          auto tok = tokenOf(v);
          return validNumber(tok) ? outOfRange(ctx, tok, intName<T>())
                                  : syntaxError(ctx, simdjson::NUMBER_ERROR);
        }
        if (x > std::numeric_limits<T>::max()) return outOfRange(ctx, tokenOf(v), intName<T>());
        out = static_cast<T>(x);
      }
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (t != od::json_type::number) return mismatch(ctx, t, tokenOf(v), "number");
      double x;
      if (v.get_double().get(x) || std::fabs(x) > static_cast<double>(std::numeric_limits<T>::max())) {
        auto tok = tokenOf(v);
        return validNumber(tok) ? outOfRange(ctx, tok, "number")
                                : syntaxError(ctx, simdjson::NUMBER_ERROR);
      }
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (t != od::json_type::string) return mismatch(ctx, t, tokenOf(v), "string");
      std::string_view s;
      if (auto e = v.get_string().get(s)) return syntaxError(ctx, e);
      out.assign(s);
      return true;
    } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
      if (t != od::json_type::array) return mismatch(ctx, t, tokenOf(v), "array");
      if (++ctx.depth > kMaxDepth) return depthError(ctx);
      od::array arr;
      if (auto e = v.get_array().get(arr)) return syntaxError(ctx, e);
      return decodeList(arr, out, ctx);
    } else if constexpr (IsStringMap<T>::value) {
      if (t != od::json_type::object) return mismatch(ctx, t, tokenOf(v), "object");
      if (++ctx.depth > kMaxDepth) return depthError(ctx);
      od::object obj;
      if (auto e = v.get_object().get(obj)) return syntaxError(ctx, e);
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return syntaxError(ctx, e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return syntaxError(ctx, e);
        auto it = out.try_emplace(std::string(key)).first;
        resetValue(it->second);
        if (!decodeValue(f.value(), it->second, ctx)) {
          ctx.path.emplace_back(key);
          return false;
        }
      }
      --ctx.depth;
      return true;
    } else if constexpr (Record<T>) {
      if (t != od::json_type::object) return mismatch(ctx, t, tokenOf(v), "object");
      if (++ctx.depth > kMaxDepth) return depthError(ctx);
      if (!decodeRecord(v, out, ctx)) return false;
      --ctx.depth;
      return true;
    } else {
      static_assert(sizeof(T) == 0, "aster::json: no decoding for this type");
      return false;
    }
  }
}

template <class T>
Status decodeDocument(simdjson::simdjson_result<od::document>&& docr, T& out, const char* end) {
  od::document doc;
  if (auto e = std::move(docr).get(doc)) return documentError(e);
  DecodeCtx ctx;
  ctx.end = end;
  if (!decodeValue(doc, out, ctx)) return composeError(ctx);
  const char* at = nullptr;
  auto e = doc.current_location().get(at);
  if (e == simdjson::SUCCESS)
    return Error(std::string("json: invalid character '") + *at + "' after top-level value");
  if (e != simdjson::OUT_OF_BOUNDS) return documentError(e);
  return {};
}

}  // namespace detail

// One reader per thread: it keeps simdjson's parser and a padded buffer between documents.
class Reader {
 public:
  // Decodes in place; grows buf's capacity by the padding when it has too little spare.
  template <class T>
  Status decode(std::string& buf, T& out) {
    reservePadding(buf);
    return detail::decodeDocument(
        parser_.iterate(simdjson::padded_string_view(buf.data(), buf.size(), buf.capacity())), out,
        buf.data() + buf.size());
  }

  // Decodes a copy held in the reader's own padded buffer.
  template <class T>
  Status decode(std::string_view json, T& out) {
    scratch_.reserve(json.size() + kInputPadding);
    scratch_.assign(json);
    return decode(scratch_, out);
  }

  template <class T>
  Status decode(const char* json, T& out) {
    return decode(std::string_view(json), out);
  }

  // The head of the event in buf: false when buf is not a JSON object whose "e", when present,
  // is a string and whose "E", when present, is an integer (null leaves either unset), or has
  // data after it. The values of other keys are stepped over, not decoded; a key given twice
  // counts as its last. Grows buf's capacity by the padding when it has too little spare.
  bool readEventHead(std::string& buf, EventHead& out);

 private:
  static void reservePadding(std::string& buf) {
    if (buf.capacity() - buf.size() < kInputPadding) buf.reserve(buf.size() + kInputPadding);
  }
  od::parser parser_;
  std::string scratch_;
};

Reader& threadReader();

// Decodes with the calling thread's reader.
template <class T>
Status decode(std::string& buf, T& out) {
  return threadReader().decode(buf, out);
}
template <class T>
Status decode(std::string_view json, T& out) {
  return threadReader().decode(json, out);
}
template <class T>
Status decode(const char* json, T& out) {
  return threadReader().decode(std::string_view(json), out);
}

// The head of an event, read with the calling thread's reader.
inline bool readEventHead(std::string& buf, EventHead& out) { return threadReader().readEventHead(buf, out); }

// Decodes into a fresh value.
template <class T>
Result<T> decodeAs(std::string_view json) {
  T out{};
  if (auto st = decode(json, out); !st.ok()) return st.error();
  return out;
}

// Reads a raw value as one type, e.g. a meta value that must be a JSON string.
template <class T>
Status decodeRaw(const RawJSON& raw, T& out) {
  return decode(std::string_view(raw.text), out);
}

}  // namespace aster::json
