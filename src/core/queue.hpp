#pragma once
// Bounded queues with the two hand-over rules (offer-and-drop, and the waiting hand-over that
// gives up when the context ends), and the Waker that lets one consumer wait on several queues,
// timers and the cancellation at once without losing anything: values stay in their queues
// until taken, and the consumer always polls every source before it waits again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "core/context.hpp"

namespace aster {

// Wakes every coroutine waiting on it. A notify with no waiter is not remembered, so waiters
// must check their condition before each wait (on one thread nothing can slip in between).
// Waiters are parked as completion handlers and resumed by a post: no timer and no system
// call on the hand-over path (a timer is armed only when a wait has a deadline).
class Waker {
 public:
  enum class Wake { notified, timeout, done };

  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void notify() {
    if (waiters_.empty()) return;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) w.handler->resume(Wake::notified);
  }

  // The same, each waiter resumed before this returns when the caller runs on its executor's
  // thread (posted otherwise): for a hand-over whose next step must follow at once, without a
  // round trip through the executor's queue.
  void notifyNow() {
    if (waiters_.empty()) return;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) w.handler->resumeNow(Wake::notified);
  }

  bool hasWaiters() const { return !waiters_.empty(); }

  // Waits for a notify, the deadline (if any) or the end of ctx.
  asio::awaitable<Wake> wait(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (ctx.done()) co_return Wake::done;
    if (deadline && *deadline <= Clock::now()) co_return Wake::timeout;
    const uint64_t id = nextId_++;
    Registration reg;
    Wake w = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler, ctx.executor());
          waiters_.push_back({id, deadline, std::make_unique<Parked<decltype(handler)>>(std::move(handler), ex)});
          reg = ctx.onDone([this, id] { complete(id, Wake::done); });
          if (deadline) armTimer(ctx.executor(), *deadline);
        },
        asio::use_awaitable);
    co_return w;
  }

 private:
  struct ParkedBase {
    virtual ~ParkedBase() = default;
    virtual void resume(Wake w) = 0;
    virtual void resumeNow(Wake w) = 0;
  };
  template <class H>
  struct Parked final : ParkedBase {
    Parked(H h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}
    void resume(Wake w) override {
      asio::post(ex, [h = std::move(handler), w]() mutable { std::move(h)(w); });
    }
    void resumeNow(Wake w) override {
      asio::dispatch(ex, [h = std::move(handler), w]() mutable { std::move(h)(w); });
    }
    H handler;
    Executor ex;
  };
  struct Waiter {
    uint64_t id;
    std::optional<Clock::time_point> deadline;
    std::unique_ptr<ParkedBase> handler;
  };

  // One timer serves every deadline; a consumer that waits again for the same tick does not
  // re-arm it (re-arming costs system calls).
  void armTimer(const Executor& ex, Clock::time_point d) {
    if (!timer_) timer_.emplace(ex);
    if (timerArmed_ && armedAt_ <= d) return;
    timer_->expires_at(d);
    armedAt_ = d;
    timerArmed_ = true;
    timer_->async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired()) return;
      timerArmed_ = false;
      onTimer();
    });
  }

  void onTimer() {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (size_t i = 0; i < waiters_.size();) {
      auto& w = waiters_[i];
      if (w.deadline && *w.deadline <= now) {
        auto h = std::move(w.handler);
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
        h->resume(Wake::timeout);
        continue;
      }
      if (w.deadline && (!next || *w.deadline < *next)) next = w.deadline;
      ++i;
    }
    if (next) armTimer(timer_->get_executor(), *next);
  }

  void complete(uint64_t id, Wake w) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        auto h = std::move(it->handler);
        waiters_.erase(it);
        h->resume(w);
        return;
      }
    }
  }

  std::vector<Waiter> waiters_;
  uint64_t nextId_ = 1;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedAt_{};
  bool timerArmed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Values live in a ring of slots that grows up to the capacity and is then reused, so a
// steady flow allocates nothing in the queue itself; tryPushCopy and tryPopInto also reuse the
// memory the values hold (the decoded events of the market stream, say).
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return cap_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ >= cap_; }

  // A consumer that selects over several sources gives each of them its own waker.
  void setListener(Waker* w) { listener_ = w; }

  // Offer and drop: hands over only if there is room now.
  bool tryPush(T v) {
    if (full()) return false;
    append() = std::move(v);
    wakeConsumer();
    return true;
  }

  // Offer and drop of a copy, assigned into a free slot: the memory that slot's last value left
  // there (see tryPopInto) is reused.
  bool tryPushCopy(const T& v) {
    if (full()) return false;
    append() = v;
    wakeConsumer();
    return true;
  }

  // Offer and drop by swapping: v goes into a free slot and comes back holding what that slot's
  // last value left there, for the producer to fill again. Nothing is copied.
  bool tryPushSwap(T& v) {
    if (full()) return false;
    using std::swap;
    swap(append(), v);
    wakeConsumer();
    return true;
  }

  // Waiting hand-over: waits for room; false (value dropped) when ctx ends first.
  asio::awaitable<bool> push(T v, const Context& ctx) {
    while (full()) {
      if (ctx.done()) co_return false;
      if (co_await space_.wait(ctx) == Waker::Wake::done) co_return false;
    }
    append() = std::move(v);
    wakeConsumer();
    co_return true;
  }

  std::optional<T> tryPop() {
    if (count_ == 0) return std::nullopt;
    T v = std::move(ring_[head_].v);
    dropFront();
    return v;
  }

  // The oldest value swapped into out; false when there is none. What out held stays in the
  // slot, for a later tryPushCopy to reuse.
  bool tryPopInto(T& out) {
    if (count_ == 0) return false;
    using std::swap;
    swap(out, ring_[head_].v);
    dropFront();
    return true;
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
    if (count_ > 0) co_return Waker::Wake::notified;
    co_return co_await data_.wait(ctx, deadline);
  }

 private:
  // The slot after the last value, made when the ring is full (and below capacity).
  T& append() {
    if (count_ == ring_.size()) {
      const size_t n = std::min(cap_, std::max<size_t>(4, 2 * ring_.size()));
      std::vector<Slot> next;
      next.reserve(n);
      for (size_t i = 0; i < count_; ++i) next.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
      next.resize(n);
      ring_ = std::move(next);
      head_ = 0;
    }
    T& slot = ring_[(head_ + count_) % ring_.size()].v;
    ++count_;
    return slot;
  }
  void dropFront() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
    space_.notify();
  }
  void wakeConsumer() {
    data_.notify();
    if (listener_) listener_->notify();
  }

  struct Slot {
    T v;  // in a struct, so that a queue of bool holds plain bools
  };
  size_t cap_;
  std::vector<Slot> ring_;
  size_t head_ = 0;   // slot of the oldest value
  size_t count_ = 0;  // values queued
  Waker data_;
  Waker space_;
  Waker* listener_ = nullptr;
};

}  // namespace aster
