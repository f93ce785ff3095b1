// The stages of an order command's path: the stamps a command carries, what the request side
// observes once per command, the reply an update answers, and the family on the exposition.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/metrics.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

struct Installed {
  metrics::Registry reg;
  Installed() { metrics::install(&reg); }
  ~Installed() { metrics::install(nullptr); }
};

std::optional<double> seriesValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

std::string stageSeries(std::string_view stage, std::string_view part) {
  return std::string("aster_order_stage_seconds_") + std::string(part) + "{stage=\"" + std::string(stage) + "\"}";
}

const Clock::time_point kRead = Clock::time_point(1000s);
Clock::time_point at(std::optional<int> us) { return us ? kRead + std::chrono::microseconds(*us) : Clock::time_point{}; }

struct StageCase {
  const char* name;
  std::optional<int> routed, taken;  // µs after the read; none: the command came without that stamp
  int signedUs;
  std::optional<int> written;        // none: the request never reached the socket
  // Expected per stage (routed, taken, signed, written) and for the path, in µs; none: nothing
  // observed at all.
  std::optional<std::array<int, 5>> expected;
};

class RequestSide : public ::testing::TestWithParam<StageCase> {};

TEST_P(RequestSide, ObservesEachStageOnce) {
  const StageCase& c = GetParam();
  Installed m;
  const metrics::OrderStages h = metrics::orderStages();
  Context ctx = metrics::stamped(Context(), kRead, at(c.routed), at(c.taken));
  metrics::CommandStamp* s = ctx.commandStamp();
  ASSERT_NE(s, nullptr);
  s->signedAt = at(c.signedUs);
  metrics::requestWritten(h, *s, at(c.written));
  // The command's next request (the placement after a cancel, say) adds nothing.
  if (c.written) metrics::requestWritten(h, *s, at(*c.written + 500));

  const std::string text = m.reg.scrape();
  const std::array<std::string_view, 4> stages{"routed", "taken", "signed", "written"};
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(seriesValue(text, stageSeries(stages[i], "count")), c.expected ? 1 : 0) << stages[i];
    if (c.expected)
      EXPECT_NEAR(seriesValue(text, stageSeries(stages[i], "sum")).value_or(-1), (*c.expected)[i] * 1e-6, 1e-12)
          << stages[i];
  }
  EXPECT_EQ(seriesValue(text, "aster_order_path_seconds_count"), c.expected ? 1 : 0);
  if (c.expected)
    EXPECT_NEAR(seriesValue(text, "aster_order_path_seconds_sum").value_or(-1), (*c.expected)[4] * 1e-6, 1e-12);
  EXPECT_EQ(s->timed, c.expected.has_value());
  // Nothing of the request side is an answer.
  EXPECT_EQ(seriesValue(text, stageSeries("answered", "count")), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OrderStages, RequestSide,
    ::testing::Values(StageCase{"every_stamp", 2, 5, 30, 42, std::array{2, 3, 25, 12, 42}},
                      // Handed to the manager without the link's stamps: those stages take nothing.
                      StageCase{"no_route_stamps", std::nullopt, std::nullopt, 30, 42, std::array{0, 0, 30, 12, 42}},
                      StageCase{"not_written", 2, 5, 30, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderStages, SignedIsStampedUntilTheRequestSideIsTimed) {
  Installed m;
  Context ctx = metrics::stamped(Context(), kRead, at(1), at(2));
  metrics::CommandStamp* s = ctx.commandStamp();
  metrics::requestSigned(s);
  EXPECT_GE(s->signedAt, at(2));
  metrics::requestWritten(metrics::orderStages(), *s, s->signedAt + 10us);
  const Clock::time_point first = s->signedAt;
  metrics::requestSigned(s);
  EXPECT_EQ(s->signedAt, first);
  metrics::requestSigned(nullptr);  // a context without a stamp
}

TEST(OrderStages, EachReplyTimesOneUpdate) {
  Installed m;
  asio::io_context io;
  Context ctx = metrics::stamped(Context::background(io.get_executor()), kRead, at(1), at(2));
  metrics::CommandStamp* s = ctx.commandStamp();
  // No reply before the request side is timed (its request never went out whole).
  metrics::replyRead(s);
  EXPECT_EQ(metrics::takeReply(ctx), Clock::time_point{});
  metrics::requestWritten(metrics::orderStages(), *s, at(40));
  metrics::replyRead(s);
  const Clock::time_point replied = s->repliedAt;
  EXPECT_NE(replied, Clock::time_point{});
  // A child context (the manager's tasks take them) carries the same stamp; the first update
  // takes the reply, the next one finds none.
  Context child = ctx.withTimeout(1h);
  EXPECT_EQ(metrics::takeReply(child), replied);
  EXPECT_EQ(metrics::takeReply(ctx), Clock::time_point{});
  // A later reply (the placement after a cancel) times the update after it.
  metrics::replyRead(s);
  EXPECT_GE(metrics::takeReply(ctx), replied);
  EXPECT_EQ(metrics::takeReply(Context()), Clock::time_point{});
}

// The order path allocates nothing once warm: a command's stamp takes the memory of one gone.
TEST(OrderStages, StampsReuseTheMemoryOfEarlierOnes) {
  Installed m;
  const void* first = nullptr;
  {
    Context ctx = metrics::stamped(Context(), kRead);
    first = ctx.commandStamp();
  }
  Context again = metrics::stamped(Context(), kRead + 1ms);
  EXPECT_EQ(static_cast<const void*>(again.commandStamp()), first);
  EXPECT_EQ(again.commandStamp()->readAt, kRead + 1ms);
  EXPECT_FALSE(again.commandStamp()->timed);
}

TEST(OrderStages, EveryStageIsOnTheExpositionFromTheStart) {
  Installed m;
  const std::string text = m.reg.scrape();
  EXPECT_NE(text.find("# TYPE aster_order_stage_seconds histogram\n"), std::string::npos) << text;
  for (std::string_view stage : metrics::kOrderStages) {
    EXPECT_EQ(seriesValue(text, stageSeries(stage, "count")), 0) << stage;
    EXPECT_EQ(seriesValue(text, std::string("aster_order_stage_seconds_bucket{stage=\"") + std::string(stage) +
                                    "\",le=\"5e-06\"}"),
              0)
        << stage;
  }
}

TEST(OrderStages, NothingWhileMetricsAreOff) {
  metrics::install(nullptr);
  EXPECT_EQ(metrics::nowIfStamped(Clock::time_point{}), Clock::time_point{});
  EXPECT_EQ(metrics::stamped(Context(), Clock::time_point{}, at(1), at(2)).commandStamp(), nullptr);
  const metrics::OrderStages h = metrics::orderStages();
  EXPECT_FALSE(h.path);
  for (const auto& s : h.stage) EXPECT_FALSE(s);
}

}  // namespace
