#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "core/task.hpp"

using namespace aster;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> failing() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("queue state lost");
}

asio::awaitable<void> succeeding(bool& ran) {
  ran = true;
  co_return;
}

// Runs a task to its end on a fresh io_context, as the service does.
void runTask(asio::awaitable<void> task) {
  asio::io_context io;
  spawnTask(Context::background(io.get_executor()), std::move(task));
  io.run();
}

}  // namespace

TEST(TaskDeathTest, AnUnexpectedExceptionEndsTheProcessWithStatus1) {
  EXPECT_EXIT(runTask(failing()), ::testing::ExitedWithCode(1), "aster: task failed: queue state lost");
  EXPECT_EXIT(onTaskEnd(std::make_exception_ptr(42)), ::testing::ExitedWithCode(1),
              "aster: task failed: unknown exception");
}

TEST(Task, ANormalEndIsNoNews) {
  bool ran = false;
  runTask(succeeding(ran));
  EXPECT_TRUE(ran);
  onTaskEnd(nullptr);  // returns
}
