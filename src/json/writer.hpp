#pragma once
// A small JSON writer appending to a std::string. Members come out in the order they are
// written; omission rules belong to each record's encoder (see the *If* helpers), or to the
// Omit flags of its field list when it is encoded with value(record) or encode(record).
//
// Numbers: doubles in the shortest form that reads back to the same value, plain decimal when
// 1e-6 <= |x| < 1e21, exponent form otherwise; integers as integers. A non-finite double has no
// JSON form: it is written as null, so the text stays valid JSON, and the writer's status
// reports it — callers that must not publish such a value check status().
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "json/fields.hpp"

namespace aster::json {

// Appends s as a JSON string: quote, backslash and control characters escaped (\n, \t, \b, \f,
// \r or \u00XX), every invalid UTF-8 byte replaced by \ufffd; everything else literal.
void appendString(std::string& out, std::string_view s);

// Appends a finite double as a JSON number (the same text as aster::appendJSONNumber).
void appendNumber(std::string& out, double x);

// Writes into out after its current content. While the writer lives, out holds spare bytes
// past the written text (the writer fills the string's capacity directly instead of appending
// piece by piece); out() or the writer's end trims them.
class Writer {
 public:
  explicit Writer(std::string& out);
  // Writes from the start of out, over the text it holds, which is discarded: unlike clearing
  // out first, the memory it already covers is not filled with zeros again before being
  // written (what a reused buffer would otherwise pay for on every text).
  struct Overwrite {};
  static constexpr Overwrite overwrite{};
  Writer(std::string& out, Overwrite);
  ~Writer() { out_.resize(len_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The text written so far (with what out held before).
  std::string& out() {
    out_.resize(len_);
    return out_;
  }
  // Ok unless a non-finite number was written.
  const Status& status() const { return status_; }

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { put('}'); return *this; }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { put(']'); return *this; }

  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b) { return token(b ? std::string_view("true") : std::string_view("false")); }
  Writer& null() { return token("null"); }

  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Writer& integer(I v) {
    char* p = room(24);
    char* start = p;
    if (needComma()) *p++ = ',';
    p = std::to_chars(p, start + 24, v).ptr;
    len_ += static_cast<size_t>(p - start);
    return *this;
  }

  // A double; null (and an error in status()) when it is not finite.
  Writer& number(double x);
  // The same, telling the caller at once whether x was finite.
  Status numberChecked(double x);

  // Inserts already-encoded JSON as a value; empty text is written as null.
  Writer& raw(std::string_view json) { return token(json.empty() ? std::string_view("null") : json); }

  // Any value the generic encoder knows: scalars, text, RawJSON, records, lists, maps, optionals.
  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  Writer& field(std::string_view k, std::string_view v) { key(k); return string(v); }
  Writer& field(std::string_view k, const char* v) { key(k); return string(v); }

  Writer& fieldIfNotEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) field(k, v);
    return *this;
  }
  Writer& fieldIfNonZero(std::string_view k, double v) {
    if (v != 0) {
      key(k);
      number(v);
    }
    return *this;
  }
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Writer& fieldIfNonZero(std::string_view k, I v) {
    if (v != 0) {
      key(k);
      integer(v);
    }
    return *this;
  }
  Writer& fieldIfTrue(std::string_view k, bool v) {
    if (v) {
      key(k);
      boolean(true);
    }
    return *this;
  }
  // Lists, maps, optionals and raw values: left out when empty or absent.
  template <class T>
  Writer& fieldIfNotEmpty(std::string_view k, const T& v);

 private:
  // At least n writable bytes at the end of the text.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  // A comma goes before every member or element but the first of its container.
  bool needComma() const {
    if (len_ <= base_) return false;
    char c = out_[len_ - 1];
    return c != '{' && c != '[' && c != ':';
  }
  Writer& open(char c) {
    char* p = room(2);
    if (needComma()) {
      *p++ = ',';
      ++len_;
    }
    *p = c;
    ++len_;
    return *this;
  }
  Writer& token(std::string_view t);
  Writer& quoted(std::string_view s, bool colon);

  std::string& out_;
  size_t base_;
  size_t len_;
  Status status_;
};

namespace detail {

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class Tuple, class T, size_t... I>
void writeFields(Writer& w, const Tuple& fs, const T& rec, std::index_sequence<I...>) {
  auto one = [&](const auto& f) {
    const auto& v = rec.*(f.member);
    if (f.omit == Omit::empty && isEmptyValue(v)) return;
    w.key(f.key);
    w.value(v);
  };
  (one(std::get<I>(fs)), ...);
}

}  // namespace detail

template <class T>
Writer& Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    return integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return raw(v.text);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? value(*v) : null();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    beginArray();
    for (const auto& e : v) value(e);
    return endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    beginObject();
    for (const auto& [k, e] : v) {
      key(k);
      value(e);
    }
    return endObject();
  } else if constexpr (Record<T>) {
    static constexpr auto fs = fieldsOf<T>();
    beginObject();
    detail::writeFields(*this, fs, v,
                        std::make_index_sequence<std::tuple_size_v<std::remove_const_t<decltype(fs)>>>{});
    return endObject();
  } else {
    static_assert(sizeof(T) == 0, "aster::json: no encoding for this type");
    return *this;
  }
}

template <class T>
Writer& Writer::fieldIfNotEmpty(std::string_view k, const T& v) {
  if (!detail::isEmptyValue(v)) field(k, v);
  return *this;
}

// The JSON text of a value, e.g. a record by its field list.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

// The same, failing when a non-finite number would have been written.
template <class T>
Result<std::string> encodeChecked(const T& v) {
  std::string out;
  {
    Writer w(out);
    w.value(v);
    if (!w.status().ok()) return w.status().error();
  }
  return out;
}

}  // namespace aster::json
