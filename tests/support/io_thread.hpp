#pragma once
// An io_context with a thread of its own, for the loopback peers (servers, the local hub, the
// simulated exchange) that live beside a test's or a benchmark's main thread while the main
// thread drives a binary or blocks. Whatever touches the peers goes through call() or co(),
// which run on that thread and wait for the result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "core/context.hpp"

namespace aster::testing {

class IoThread {
 public:
  IoThread() = default;
  // The owner stops and destroys what runs here first (through call()), then joins.
  ~IoThread() { join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  Executor executor() { return io_.get_executor(); }

  // Runs fn on the thread and returns its result.
  template <class F>
  auto call(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // Runs the coroutine make() returns on the thread and waits for its result.
  template <class T, class Make>
  T co(Make make) {
    std::promise<T> p;
    boost::asio::post(io_, [&] {
      boost::asio::co_spawn(
          io_, [&]() -> boost::asio::awaitable<void> { p.set_value(co_await make()); },
          [&](std::exception_ptr e) {
            if (e) p.set_exception(e);
          });
    });
    return p.get_future().get();
  }

  // Ends the loop at once, dropping whatever is still queued on it, and waits for the thread.
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

  // Lets the thread end once nothing is left to run on it, and waits for that.
  void join() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { work_.reset(); });
    thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
};

}  // namespace aster::testing
