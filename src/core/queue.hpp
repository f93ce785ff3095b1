#pragma once
// Bounded queues with the two hand-over rules (offer-and-drop, and the waiting hand-over that
// gives up when the context ends), and the Waker that lets one consumer wait on several queues,
// timers and the cancellation at once without losing anything: values stay in their queues
// until taken, and the consumer always polls every source before it waits again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <vector>

#include "core/context.hpp"

namespace aster {

// Wakes every coroutine waiting on it. A notify with no waiter is not remembered, so waiters
// must check their condition before each wait (on one thread nothing can slip in between).
class Waker {
 public:
  enum class Wake { notified, timeout, done };

  void notify() {
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto* t : ws) t->cancel();
  }

  // Waits for a notify, the deadline (if any) or the end of ctx.
  asio::awaitable<Wake> wait(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (ctx.done()) co_return Wake::done;
    asio::steady_timer t(ctx.executor(), deadline.value_or(Clock::time_point::max()));
    waiters_.push_back(&t);
    auto reg = ctx.onDone([&t] { t.cancel(); });
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiters_, &t);  // no-op when notify already took it
    if (ctx.done()) co_return Wake::done;
    co_return ec ? Wake::notified : Wake::timeout;
  }

  bool hasWaiters() const { return !waiters_.empty(); }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return cap_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= cap_; }

  // A consumer that selects over several sources gives each of them its own waker.
  void setListener(Waker* w) { listener_ = w; }

  // Offer and drop: hands over only if there is room now.
  bool tryPush(T v) {
    if (full()) return false;
    items_.push_back(std::move(v));
    wakeConsumer();
    return true;
  }

  // Waiting hand-over: waits for room; false (value dropped) when ctx ends first.
  asio::awaitable<bool> push(T v, const Context& ctx) {
    while (full()) {
      if (ctx.done()) co_return false;
      if (co_await space_.wait(ctx) == Waker::Wake::done) co_return false;
    }
    items_.push_back(std::move(v));
    wakeConsumer();
    co_return true;
  }

  std::optional<T> tryPop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    space_.notify();
    return v;
  }

  // Waits for a value; nullopt when ctx ends first (values already queued are still returned).
  asio::awaitable<std::optional<T>> pop(const Context& ctx) {
    for (;;) {
      if (auto v = tryPop()) co_return v;
      if (co_await data_.wait(ctx) == Waker::Wake::done) {
        co_return tryPop();
      }
    }
  }

  // Waits until the queue holds a value, the deadline passes or ctx ends.
  asio::awaitable<Waker::Wake> waitNonEmpty(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (!items_.empty()) co_return Waker::Wake::notified;
    co_return co_await data_.wait(ctx, deadline);
  }

 private:
  void wakeConsumer() {
    data_.notify();
    if (listener_) listener_->notify();
  }

  size_t cap_;
  std::deque<T> items_;
  Waker data_;
  Waker space_;
  Waker* listener_ = nullptr;
};

}  // namespace aster
