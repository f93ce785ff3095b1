#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "exchange/aster_clock.hpp"
#include "net/server.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

using namespace aster;
using aster::testing::LogCapture;
using aster::testing::runIo;

namespace {

int64_t localMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Restores the process-wide offset after a test that changes it.
struct OffsetGuard {
  ~OffsetGuard() { setExchangeClockOffsetMs(0); }
};

}  // namespace

TEST(ExchangeClock, DecisionFollowsTheExchangeOnlyBeyondOneSecond) {
  const int64_t T = 1'750'000'000'000;
  struct Case {
    const char* name;
    clockReading r;
    int64_t current;
    int64_t wantOffset;
    std::string wantLog;
  } cases[] = {
      {"in step", {T, T + 40, T + 20}, 0, 0, ""},
      {"1 s off is still within", {T, T, T + 1000}, 0, 0, ""},
      {"the round trip's middle is the reference", {T, T + 2000, T + 1900}, 0, 0, ""},
      {"local clock behind", {T, T + 20, T + 5133}, 0, 5123,
       "aster: local clock is 5.123s behind the exchange's — nonces and timestamps follow the exchange's clock"},
      {"local clock ahead", {T, T + 20, T - 2490}, 0, -2500,
       "aster: local clock is 2.500s ahead of the exchange's — nonces and timestamps follow the exchange's clock"},
      {"a small drift while following is not news", {T, T, T + 5600}, 5123, 5600, ""},
      {"a drift beyond 1 s is", {T, T, T + 6200}, 5000, 6200,
       "aster: local clock is 6.200s behind the exchange's — nonces and timestamps follow the exchange's clock"},
      {"back in step", {T, T, T + 300}, 5000, 0,
       "aster: local clock back within 1s of the exchange's (off by 0.300s) — nonces and timestamps follow the local "
       "clock"},
  };
  for (const auto& c : cases) {
    auto d = decideClockOffset(c.r, c.current);
    EXPECT_EQ(d.offsetMs, c.wantOffset) << c.name;
    EXPECT_EQ(d.logLine, c.wantLog) << c.name;
  }
}

// (Nonces take the same offset; the end-to-end tests sign against a skewed exchange.)
TEST(ExchangeClock, TimestampsFollowTheOffset) {
  OffsetGuard guard;
  setExchangeClockOffsetMs(-30'000);
  const int64_t before = localMs();
  const int64_t now = exchangeNowMs();
  EXPECT_GE(now, before - 30'000);
  EXPECT_LE(now, localMs() - 30'000);
  EXPECT_EQ(exchangeClockOffsetMs(), -30'000);
}

TEST(ExchangeClock, SyncReadsTheExchangesTimeAndLogsOnce) {
  OffsetGuard guard;
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    int64_t skew = 42'000;
    int status = 200;
    std::string body;
    net::HttpServer server(ex);
    server.setHandler([&](const net::HttpServerRequest& r) -> asio::awaitable<net::HttpServerResponse> {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/fapi/v3/time");  // unsigned: no parameters
      co_return net::HttpServerResponse{status, {}, body.empty() ? fmt::format(R"({{"serverTime":{}}})", localMs() + skew) : body};
    });
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);

    co_await syncExchangeClock(ctx, server.url("http"));
    EXPECT_NEAR(static_cast<double>(exchangeClockOffsetMs()), 42'000, 500);
    co_await syncExchangeClock(ctx, server.url("http"));
    EXPECT_EQ(logs.with("local clock is").size(), 1u);
    EXPECT_EQ(logs.with("behind the exchange's").size(), 1u);

    // A failed read is logged and changes nothing.
    const int64_t kept = exchangeClockOffsetMs();
    status = 503;
    body = "down";
    co_await syncExchangeClock(ctx, server.url("http"));
    EXPECT_EQ(exchangeClockOffsetMs(), kept);
    EXPECT_EQ(logs.with("aster: clock check: aster: GET /fapi/v3/time: status 503: down").size(), 1u);
    status = 200;
    body = R"({"serverTime":"soon"})";
    co_await syncExchangeClock(ctx, server.url("http"));
    EXPECT_EQ(logs.withPrefix("aster: clock check: aster: GET /fapi/v3/time: decode response: ").size(), 1u);

    body.clear();
    skew = 0;
    co_await syncExchangeClock(ctx, server.url("http"));
    EXPECT_EQ(exchangeClockOffsetMs(), 0);
    EXPECT_EQ(logs.with("back within 1s").size(), 1u);
    server.stop();
  });
}
