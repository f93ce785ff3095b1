// The event loop: it runs until the service has finished or runs out of work, and with busy
// polling on it takes work that comes within the polling time without sleeping for it (the
// thread makes no voluntary context switch), while without it the thread sleeps until the work
// is due.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/run_loop.hpp"

using namespace aster;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

long voluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

struct LoopCase {
  const char* name;
  Clock::duration busyPoll;
  bool sleeps;  // whether waiting for the timer puts the thread to sleep
};

class RunLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RunLoop, RunsUntilFinishedAndWaitsAsConfigured) {
  asio::io_context io(1);
  bool finished = false;
  int ran = 0;
  // Work already there, then a timer due a little later that finishes the service; a handler
  // queued after that one is left alone.
  for (int i = 0; i < 3; ++i) asio::post(io, [&] { ++ran; });
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](boost::system::error_code) {
    finished = true;
    asio::post(io, [&] { ran += 100; });
  });
  const long before = voluntarySwitches();
  EXPECT_EQ(runLoop(io, [&] { return finished; }, GetParam().busyPoll), 4u);
  const long switches = voluntarySwitches() - before;
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 3);
  if (GetParam().sleeps) {
    EXPECT_GE(switches, 1);
  } else {
    EXPECT_EQ(switches, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EventLoop, RunLoop,
                         ::testing::Values(LoopCase{"blocking", Clock::duration::zero(), true},
                                           LoopCase{"busy_polling", 10s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Polling for a while, then sleeping: the loop still returns once nothing is left to do, both
// when it runs out while polling and after it has gone to sleep.
TEST(EventLoop, ReturnsWhenOutOfWork) {
  for (Clock::duration poll : {Clock::duration::zero(), Clock::duration(1ms), Clock::duration(10s)}) {
    asio::io_context io(1);
    int ran = 0;
    asio::steady_timer t(io, 5ms);
    t.async_wait([&](boost::system::error_code) { ++ran; });
    asio::post(io, [&] { ++ran; });
    EXPECT_EQ(runLoop(io, [] { return false; }, poll), 2u);
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
