#pragma once
// Runs a coroutine to completion on a fresh io_context, for tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <optional>
#include <type_traits>

namespace aster::testing {

template <class T>
T runCo(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  // An io_context that ran out of work stays stopped until restarted.
  if (io.stopped()) io.restart();
  std::exception_ptr err;
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done && io.run_one() > 0) {
    }
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out.emplace(std::move(v));
    });
    while (!out && !err && io.run_one() > 0) {
    }
    if (err) std::rethrow_exception(err);
    if (!out) throw std::runtime_error("runCo: the io_context ran out of work before the coroutine ended");
    return std::move(*out);
  }
}

// Runs aw on io (whose objects the test set up) until it ends; one that has not ended within
// `guard` fails the test instead of hanging the suite.
inline void runGuarded(boost::asio::io_context& io, boost::asio::awaitable<void> aw,
                       std::chrono::seconds guard = std::chrono::seconds(30)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!finished && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test body did not finish";
}

// Runs body(executor) on a fresh io_context until it returns; a body that does not finish
// within `guard` fails the test instead of hanging the suite.
inline void runIo(const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& body,
                  std::chrono::seconds guard = std::chrono::seconds(30)) {
  boost::asio::io_context ioc;
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { co_await body(ioc.get_executor()); },
      [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        ioc.stop();
      });
  ioc.run_for(guard);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test body did not finish";
}

}  // namespace aster::testing
