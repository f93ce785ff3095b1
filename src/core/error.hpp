#pragma once
// Errors are values: a text, wrapped with context on the way up ("context: cause").
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace aster {

struct Error {
  std::string text;
  // Optional machine-readable detail, e.g. the HTTP status of a refused WebSocket upgrade.
  int status = 0;

  Error() = default;
  explicit Error(std::string t, int st = 0) : text(std::move(t)), status(st) {}
  const std::string& what() const { return text; }
};

// "context: cause", keeping the cause's status.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string t;
  t.reserve(context.size() + 2 + cause.text.size());
  t.append(context).append(": ").append(cause.text);
  return Error(std::move(t), cause.status);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for calls that return nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT
  static Status success() { return {}; }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace aster
