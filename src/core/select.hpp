#pragma once
// One consumer waiting on several queues at once without losing an item. While a QueueSelect
// lives, a push to any of its queues wakes it. Items stay in their queues until taken, so the
// consumer polls every source, serves what it finds, and waits only after a round in which no
// source had anything: on the one thread nothing can slip in between the polls and the wait.
//
//   QueueSelect sel(&depthQueue, &tradeQueue);
//   for (;;) {
//     bool served = false;
//     if (depthQueue.tryPopInto(ev)) { ...; served = true; }
//     if (tradeQueue.tryPopInto(tr)) { ...; served = true; }
//     if (!served && co_await sel.wait(ctx) == Waker::Wake::done) co_return;
//   }
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <tuple>

#include "core/context.hpp"
#include "core/queue.hpp"

namespace aster {

template <class... Qs>
class QueueSelect {
 public:
  // Null queues are skipped (an optional source the consumer does not have).
  explicit QueueSelect(Qs*... queues) : queues_(queues...) {
    std::apply([this](auto*... q) { (listen(q, &wake_), ...); }, queues_);
  }
  ~QueueSelect() {
    std::apply([](auto*... q) { (listen(q, nullptr), ...); }, queues_);
  }
  QueueSelect(const QueueSelect&) = delete;
  QueueSelect& operator=(const QueueSelect&) = delete;

  // Until a push to any of the queues (notified), the deadline (timeout) or the end of ctx
  // (done). The Waker's own wait, handed back as it is (no coroutine frame of its own): it
  // costs exactly what waiting on a Waker costs.
  asio::awaitable<Waker::Wake> wait(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    return wake_.wait(ctx, deadline);
  }

 private:
  template <class Q>
  static void listen(Q* q, Waker* w) {
    if (q) q->setListener(w);
  }

  Waker wake_;
  std::tuple<Qs*...> queues_;
};

}  // namespace aster
