#pragma once
// A small JSON writer appending to a std::string. Members come out in the order they are
// written; omission rules belong to each record's encoder (see the *If* helpers), or to the
// Omit flags of its field list when it is encoded with write(record).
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

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), base_(out.size()) {}

  std::string& out() { return out_; }
  // Ok unless a non-finite number was written.
  const Status& status() const { return status_; }

  Writer& beginObject() { sep(); out_.push_back('{'); return *this; }
  Writer& endObject() { out_.push_back('}'); return *this; }
  Writer& beginArray() { sep(); out_.push_back('['); return *this; }
  Writer& endArray() { out_.push_back(']'); return *this; }

  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b) { sep(); out_.append(b ? "true" : "false"); return *this; }
  Writer& null() { sep(); out_.append("null"); return *this; }

  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Writer& integer(I v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return *this;
  }

  // A double; null (and an error in status()) when it is not finite.
  Writer& number(double x);
  // The same, telling the caller at once whether x was finite.
  Status numberChecked(double x);

  // Inserts already-encoded JSON as a value; empty text is written as null.
  Writer& raw(std::string_view json) {
    sep();
    if (json.empty()) {
      out_.append("null");
    } else {
      out_.append(json);
    }
    return *this;
  }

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
  // A comma goes before every member or element but the first of its container.
  bool needComma() const {
    if (out_.size() <= base_) return false;
    char c = out_.back();
    return c != '{' && c != '[' && c != ':';
  }
  void sep() {
    if (needComma()) out_.push_back(',');
  }

  std::string& out_;
  size_t base_;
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
    static constexpr auto fs = FieldsOf<T>::get();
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
  out.reserve(256);
  Writer(out).value(v);
  return out;
}

// The same, failing when a non-finite number would have been written.
template <class T>
Result<std::string> encodeChecked(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  if (!w.status().ok()) return w.status().error();
  return out;
}

}  // namespace aster::json
