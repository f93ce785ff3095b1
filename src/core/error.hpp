#pragma once
// Errors are values: a text, wrapped with context on the way up ("context: cause"), and a kind
// that callers branch on, so that no caller has to match message text.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace aster {

enum class ErrorKind : uint8_t {
  other,
  canceled,          // the context was cancelled
  timeout,           // a deadline passed
  network,           // the connection could not be made or was lost
  http,              // an answer with an error status and no exchange error code (a 5xx page, say)
  exchange,          // the exchange refused with its own error code (see code)
  decode,            // an answer that does not decode
  rateLimited,       // the exchange asked to wait (429, 418)
  listenKeyExpired,  // the user-data stream's listen key ended
};

struct Error {
  std::string text;
  // Optional machine-readable detail, e.g. the HTTP status of a refused WebSocket upgrade.
  int status = 0;
  ErrorKind kind = ErrorKind::other;
  int64_t code = 0;  // the exchange's error code when kind is exchange
  // The request may have reached the peer: it was written whole before the failure. Only then
  // can a failed order call have been carried out anyway.
  bool maybeSent = false;
  // rateLimited: when the exchange accepts requests again, Unix ms on the local clock.
  int64_t retryAtMs = 0;

  Error() = default;
  explicit Error(std::string t, int st = 0) : text(std::move(t)), status(st) {}
  Error(std::string t, ErrorKind k, int st = 0) : text(std::move(t)), status(st), kind(k) {}
  const std::string& what() const { return text; }
  bool is(ErrorKind k) const { return kind == k; }
};

// "context: cause", keeping the cause's status, kind, code and whether it was sent.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string t;
  t.reserve(context.size() + 2 + cause.text.size());
  t.append(context).append(": ").append(cause.text);
  Error e = cause;
  e.text = std::move(t);
  return e;
}

// The same error, marked as possibly received by the peer (or not).
inline Error sentAs(Error e, bool maybeSent) {
  e.maybeSent = maybeSent;
  return e;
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
