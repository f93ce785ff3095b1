#pragma once
// Cancellation: one process-wide stop and time-bounded children of it. Every task, wait
// and outside call takes a Context; when it ends (cancelled, deadline passed, or its parent
// ended) every wait bound to it returns. Everything runs on one io_context thread, so no
// locking is needed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace aster {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

namespace detail {
struct CtxState;
}
namespace metrics {
struct CommandStamp;
}

// Unregisters a done-callback when destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CtxState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  Registration(Registration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CtxState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // an empty handle: never done; only for default members

  // A root that ends only when cancel() is called.
  static Context background(Executor ex);

  // Children: end when the parent ends, when cancel() is called on them, or at the deadline.
  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point tp) const;

  void cancel() const;  // "context canceled"
  bool done() const;
  // The reason once done: "context canceled" or "context deadline exceeded".
  Error err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const;
  Executor executor() const;

  // Runs fn once when the context ends (at once, inline, when it already has). fn must not
  // resume coroutines inline: cancel a timer, emit a signal, close a socket.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Completes when the context ends.
  asio::awaitable<void> wait() const;

  static const Error& canceledError();
  static const Error& deadlineError();

  // The same context carrying an order command's stamp (metrics::CommandStamp), so that the
  // exchange call it leads to can time the command's path; children inherit it.
  Context withCommandStamp(std::shared_ptr<metrics::CommandStamp> stamp) const {
    Context c = *this;
    c.stamp_ = std::move(stamp);
    return c;
  }
  metrics::CommandStamp* commandStamp() const { return stamp_.get(); }

 private:
  explicit Context(std::shared_ptr<detail::CtxState> st, std::shared_ptr<metrics::CommandStamp> stamp = {})
      : st_(std::move(st)), stamp_(std::move(stamp)) {}
  std::shared_ptr<detail::CtxState> st_;
  std::shared_ptr<metrics::CommandStamp> stamp_;
};

// Sleeps for d; false when the context ended first.
asio::awaitable<bool> sleepFor(const Context& ctx, Clock::duration d);
asio::awaitable<bool> sleepUntil(const Context& ctx, Clock::time_point tp);

}  // namespace aster
