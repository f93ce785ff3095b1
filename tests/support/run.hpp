#pragma once
// Runs a coroutine to completion on a fresh io_context, for tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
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

}  // namespace aster::testing
