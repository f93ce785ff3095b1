#pragma once
// Record declarations shared by the reader and the writer: a record lists its members once,
// as (key, member pointer) pairs in the order its JSON form writes them.
//
//   struct BookLevel {
//     double Price = 0;
//     std::string Side;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("price", &BookLevel::Price),
//                         json::field("side", &BookLevel::Side, json::omitEmpty)};
//     }
//   };
//
// Keys match exactly (case included). Records declared elsewhere can be described without
// touching them by specialising json::FieldsOf<T>.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace aster::json {

// A JSON value kept as its source text, byte for byte (an envelope's payload, a meta value).
// Empty text means "no value" and is written as null.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool isNull() const { return text == "null"; }
  bool isString() const { return !text.empty() && text.front() == '"'; }
  bool isNumber() const {
    return !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
  }
  bool isObject() const { return !text.empty() && text.front() == '{'; }
  bool isArray() const { return !text.empty() && text.front() == '['; }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Map of text to any JSON value (meta maps). Sorted, so it is written in key order.
using RawMap = std::map<std::string, RawJSON, std::less<>>;

enum class Omit : uint8_t {
  never,  // always written
  empty,  // left out when false, 0, "", an empty list or map, an absent optional, null raw JSON
};
inline constexpr Omit omitEmpty = Omit::empty;

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Omit omit = Omit::never;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Omit omit = Omit::never) {
  return Field<C, M>{key, member, omit};
}

// The field list of a record declared elsewhere: specialise with a static constexpr get().
template <class T>
struct FieldsOf;

template <class T>
concept Record = requires { T::jsonFields(); } || requires { FieldsOf<T>::get(); };

template <Record T>
constexpr auto fieldsOf() {
  if constexpr (requires { T::jsonFields(); }) {
    return T::jsonFields();
  } else {
    return FieldsOf<T>::get();
  }
}

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class V, class C, class A> struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// Back to the state of a fresh value, keeping allocated capacity where the type has one.
template <class T>
void resetValue(T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    v.clear();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v.text.clear();
  } else if constexpr (IsStdArray<T>::value) {
    for (auto& e : v) resetValue(e);
  } else if constexpr (IsOptional<T>::value) {
    v.reset();
  } else {
    v = T{};
  }
}
}  // namespace detail

}  // namespace aster::json
