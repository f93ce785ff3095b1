#pragma once
// Helpers for test bodies that are coroutines: an assertion that leaves the coroutine, and
// polling for a condition the test can observe.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "core/context.hpp"

// ASSERT_* leaves with a plain return, which a coroutine cannot use.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace aster::testing {

// Polls an observable condition every millisecond or so; false when it does not hold within
// `limit` or ctx ends first.
inline boost::asio::awaitable<bool> waitUntil(const Context& ctx, std::function<bool()> pred,
                                              Clock::duration limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end || ctx.done()) co_return false;
    co_await sleepFor(ctx, std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace aster::testing
