#pragma once
// A limit on how many tasks do something at once: at most n hold a turn, the others wait for
// theirs in the order they asked.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

#include "core/context.hpp"
#include "core/queue.hpp"

namespace aster {

class FifoLimiter {
 public:
  explicit FifoLimiter(size_t n) : n_(n == 0 ? 1 : n) {}
  FifoLimiter(const FifoLimiter&) = delete;
  FifoLimiter& operator=(const FifoLimiter&) = delete;

  // Waits for a turn; false when ctx ended first (then no turn is held).
  asio::awaitable<bool> acquire(const Context& ctx) {
    if (active_ < n_ && waiting_.empty()) {
      ++active_;
      co_return true;
    }
    auto t = std::make_shared<Ticket>();
    waiting_.push_back(t);
    while (!t->granted) {
      if (co_await t->wake.wait(ctx) == Waker::Wake::done && !t->granted) {
        std::erase(waiting_, t);
        co_return false;
      }
    }
    co_return true;
  }

  // Ends a turn: the first waiter takes it over.
  void release() {
    if (!waiting_.empty()) {
      auto t = std::move(waiting_.front());
      waiting_.pop_front();
      t->granted = true;
      t->wake.notify();
      return;
    }
    if (active_ > 0) --active_;
  }

  size_t active() const { return active_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  struct Ticket {
    bool granted = false;
    Waker wake;
  };
  size_t n_;
  size_t active_ = 0;
  std::deque<std::shared_ptr<Ticket>> waiting_;
};

// Holds a turn for its scope.
class LimiterTurn {
 public:
  explicit LimiterTurn(FifoLimiter* l) : l_(l) {}
  ~LimiterTurn() {
    if (l_) l_->release();
  }
  LimiterTurn(const LimiterTurn&) = delete;
  LimiterTurn& operator=(const LimiterTurn&) = delete;

 private:
  FifoLimiter* l_;
};

}  // namespace aster
