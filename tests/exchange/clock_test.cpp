/*
 * Tests the exchange clock check: decideClockOffset turns one reading (local send time, local
 * receive time, the exchange's time) into an offset, a log line and a refusal flag, and the nonce
 * and timestamp helpers then apply whichever offset is in use. The pure cases pass readings and
 * the current offset straight in. The sync cases serve the exchange's time from a local HTTP
 * server, so syncExchangeClock fetches, decides and stores a process-wide offset. Tests that
 * change that shared offset hold an OffsetGuard, so it goes back to 0 however they end, and the
 * refusal test installs a metrics registry only while it runs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/metrics.hpp"
#include "exchange/aster_clock.hpp"
#include "exchange/aster_signing.hpp"
#include "net/server.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

using namespace aster;
using aster::testing::LogCapture;
using aster::testing::runIo;

namespace {

// Wall-clock milliseconds since the Unix epoch, the same scale as the serverTime values the fake
// exchange returns.
int64_t localMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The same clock in microseconds, the scale that nonces are compared on.
int64_t localMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Restores the process-wide offset after a test that changes it.
struct OffsetGuard {
  ~OffsetGuard() { setExchangeClockOffsetMs(0); }
};

// 365 days in milliseconds is 31,536,000,000, so the refusal checks expect 31,536,000 seconds.
constexpr int64_t kYearMs = 365LL * 24 * 3600 * 1000;

}  // namespace

// Each reading is {local send ms, local receive ms, exchange ms}, and the middle of the round trip
// is the reference. For example, {T, T+20, T+5133} has its middle at T+10, so the exchange is 5123
// ms ahead and the offset becomes 5123. A difference of exactly 1000 still counts as in step.
// While following, a new offset within 1 s of the current one (5123 to 5600) is taken without a
// log line, but a move of 1200 ms is logged again.
TEST(ExchangeClock, DecisionFollowsTheExchangeOnlyBeyondOneSecond) {
  const int64_t T = 1'750'000'000'000;
  struct Case {
    const char* name;
    ClockReading r;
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
    // Only two arguments are passed here, so the function's default limit applies.
    auto d = decideClockOffset(c.r, c.current);
    EXPECT_EQ(d.offsetMs, c.wantOffset) << c.name;
    EXPECT_EQ(d.logLine, c.wantLog) << c.name;
  }
}

// Readings further off than the limit (300 s here) are refused whatever they hold; the offset
// and so the nonces stay where they were.
TEST(ExchangeClock, ReadingsBeyondTheLimitAreRefused) {
  const int64_t T = 1'750'000'000'000;  // local ms; the answer's middle is T + 10
  const int64_t limit = 300'000;
  // The expected seconds for these extremes are formed in double, because kMin - (T+10) would
  // overflow int64.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t serverMs;
    int64_t current;
    bool wantRefused;
    int64_t wantOffset;
    double wantRefusedSeconds;
  } cases[] = {
      {"sane", T + 10 + 5'000, 0, false, 5'000, 0},
      {"at the limit", T + 10 + limit, 0, false, limit, 0},
      {"at the limit behind", T + 10 - limit, 0, false, -limit, 0},
      {"just beyond", T + 10 + limit + 1, 0, true, 0, 300.001},
      {"a year ahead", T + 10 + kYearMs, 5'000, true, 5'000, 31'536'000},
      {"seconds, not milliseconds", T / 1000, 0, true, 0, -(T + 10 - T / 1000) / 1000.0},
      {"microseconds", T * 1000, 0, true, 0, (T * 1000 - T - 10) / 1000.0},
      {"nanoseconds", T * 1'000'000, 0, true, 0, (T * 1'000'000 - T - 10) / 1000.0},
      {"zero", 0, 0, true, 0, -(T + 10) / 1000.0},
      {"negative", -1, 2'000, true, 2'000, -(T + 11) / 1000.0},
      {"largest", kMax, 0, true, 0, (static_cast<double>(kMax) - static_cast<double>(T + 10)) / 1000.0},
      {"smallest", kMin, 0, true, 0, (static_cast<double>(kMin) - static_cast<double>(T + 10)) / 1000.0},
  };
  // A refused reading leaves the offset at current, so "a year ahead" keeps 5000. "At the limit"
  // shows the bound is inclusive, and one millisecond more gives refusedOffsetSeconds 300.001.
  for (const auto& c : cases) {
    auto d = decideClockOffset({T, T + 20, c.serverMs}, c.current, limit);
    EXPECT_EQ(d.refused, c.wantRefused) << c.name;
    EXPECT_EQ(d.offsetMs, c.wantOffset) << c.name;
    // The tolerance scales with the expected value, so for accepted readings it is 0 and
    // refusedOffsetSeconds must be exactly 0.
    EXPECT_NEAR(d.refusedOffsetSeconds, c.wantRefusedSeconds, std::abs(c.wantRefusedSeconds) * 1e-12) << c.name;
    // rfind from position 0 matches only at the start, so this is a prefix test: refused readings,
    // and only those, log the refusal line.
    EXPECT_EQ(d.logLine.rfind("aster: clock check: refused the exchange's time ", 0) == 0, c.wantRefused) << c.name;
    // Nonces follow the offset in use: a refused reading leaves them on the clock they were on.
    NonceState st;
    const int64_t nowMicros = T * 1000 + 10'000;
    EXPECT_EQ(st.issue(nowMicros + d.offsetMs * 1000), nowMicros + c.wantOffset * 1000) << c.name;
  }
  // The server time appears raw, the gap appears in seconds with three decimals and the limit in
  // seconds. With no offset in use, the line says the local clock is kept.
  EXPECT_EQ(decideClockOffset({T, T + 20, T + 10 + kYearMs}, 0, limit).logLine,
            "aster: clock check: refused the exchange's time 1781536000010: it puts the local clock 31536000.000s "
            "behind the exchange's, beyond max_clock_offset_seconds (300) — nonces and timestamps keep the local "
            "clock");
  // T/1000 read as milliseconds lies 1,748,250,000,010 ms before the middle T+10, so the local
  // clock is ahead. With -2500 in use, the line names that offset as the one kept.
  EXPECT_EQ(decideClockOffset({T, T + 20, 1'750'000'000}, -2'500, limit).logLine,
            "aster: clock check: refused the exchange's time 1750000000: it puts the local clock 1748250000.010s "
            "ahead of the exchange's, beyond max_clock_offset_seconds (300) — nonces and timestamps keep the offset "
            "in use (-2.500s)");
}

TEST(ExchangeClock, TheLimitOfTheConfiguration) {
  // The setting is given in seconds and the result is in milliseconds.
  EXPECT_EQ(maxClockOffsetMs(300), 300'000);
  EXPECT_EQ(maxClockOffsetMs(5), 5'000);
  EXPECT_EQ(maxClockOffsetMs(0), 300'000);   // not set: the default
  EXPECT_EQ(maxClockOffsetMs(-7), 300'000);
  // Beyond 30 years is cut there: offsets in microseconds stay far from overflow.
  EXPECT_EQ(maxClockOffsetMs(std::numeric_limits<int64_t>::max()), 30LL * 366 * 24 * 3600 * 1000);
}

// A wrong reading within the limit is followed; once a sane one returns, nonces come back to
// the clock (within the exchange's window) instead of staying ahead, and keep increasing.
TEST(ExchangeClock, NoncesComeBackAfterABadReading) {
  const int64_t L = 1'750'000'000'000;  // local ms at the first reading; each step is 1 s later
  struct Step {
    const char* name;
    int64_t serverAheadMs;  // the exchange's answer minus the local clock
    int64_t wantOffset;
    int64_t wantNonceAheadMs;  // of the first nonce after the reading
  } steps[] = {
      {"in step", 0, 0, 0},
      {"a year ahead: refused", kYearMs, 0, 0},
      {"200 s ahead: followed", 200'000, 200'000, 200'000},
      {"sane again", 30, 0, 0},
      {"a second year ahead: refused", kYearMs, 0, 0},
  };
  // One NonceState serves all the steps, so each step's nonces are issued after the previous
  // step's.
  NonceState st;
  int64_t offset = 0;
  int64_t t = L;
  for (const auto& s : steps) {
    // The reading is sent and received at t, so its middle is t and serverAheadMs is the whole
    // difference. The previous step's offset goes back in as current.
    offset = decideClockOffset({t, t, t + s.serverAheadMs}, offset).offsetMs;
    EXPECT_EQ(offset, s.wantOffset) << s.name;
    const int64_t nowMicros = (t + 1) * 1000;
    // After the 200 s step, the next step's first nonce is (t+1)*1000 with t only 1 s later, about
    // 199 s below the nonces just issued. The state does not hold nonces at their earlier high.
    const int64_t first = st.issue(nowMicros + offset * 1000);
    EXPECT_EQ(first, nowMicros + s.wantNonceAheadMs * 1000) << s.name;
    // A burst after it keeps increasing by one.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(st.issue(nowMicros + offset * 1000), first + i) << s.name;
    // Moving on 1,000,000 µs keeps each step's nonces above the previous burst when the offset
    // stays the same.
    t += 1000;
  }
}

// (Nonces take the same offset; the end-to-end tests sign against a skewed exchange.)
TEST(ExchangeClock, TimestampsFollowTheOffset) {
  OffsetGuard guard;
  setExchangeClockOffsetMs(-30'000);
  const int64_t before = localMs();
  // exchangeNowMs is local milliseconds plus the offset, so it must fall between the two local
  // readings shifted by -30000.
  const int64_t now = exchangeNowMs();
  EXPECT_GE(now, before - 30'000);
  EXPECT_LE(now, localMs() - 30'000);
  EXPECT_EQ(exchangeClockOffsetMs(), -30'000);
}

// Status, body and skew are captured by reference, so later steps change the answer without
// restarting the server.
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
      // The doubled braces are fmt escapes, so the body reads {"serverTime":<ms>}, 42 s ahead of
      // the local clock while skew is unchanged.
      co_return net::HttpServerResponse{status, {}, body.empty() ? fmt::format(R"({{"serverTime":{}}})", localMs() + skew) : body};
    });
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);

    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    // The 500 ms tolerance covers the request's round trip.
    EXPECT_NEAR(static_cast<double>(exchangeClockOffsetMs()), 42'000, 500);
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    // The second sync lands within 1 s of the offset in use, so it logs nothing and each message
    // is still counted once.
    EXPECT_EQ(logs.with("local clock is").size(), 1u);
    EXPECT_EQ(logs.with("behind the exchange's").size(), 1u);

    // A failed read is logged and changes nothing.
    const int64_t kept = exchangeClockOffsetMs();
    status = 503;
    body = "down";
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    EXPECT_EQ(exchangeClockOffsetMs(), kept);
    // A failed fetch is logged as the clock-check prefix followed by the fetch's own error text.
    EXPECT_EQ(logs.with("aster: clock check: aster: GET /fapi/v3/time: status 503: down").size(), 1u);
    status = 200;
    body = R"({"serverTime":"soon"})";
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    // A string where the number belongs is a decode error, logged with the same prefix.
    EXPECT_EQ(logs.withPrefix("aster: clock check: aster: GET /fapi/v3/time: decode response: ").size(), 1u);

    body.clear();
    skew = 0;
    // With skew 0 the reading is back within 1 s, so the offset returns to 0 and the back-within
    // line is logged.
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    EXPECT_EQ(exchangeClockOffsetMs(), 0);
    EXPECT_EQ(logs.with("back within 1s").size(), 1u);
    server.stop();
  });
}

// The process-wide path: a refused reading is logged each time and counted, the offset and the
// nonces stay on the local clock; a sane reading after it is followed.
TEST(ExchangeClock, SyncRefusesAReadingTooFarOff) {
  OffsetGuard guard;
  LogCapture logs;
  // The registry is installed process-wide so that the sync path's counter and gauge land here. It
  // is uninstalled at the end because reg is local to the test.
  metrics::Registry reg;
  metrics::install(&reg);
  runIo([&](Executor ex) -> asio::awaitable<void> {
    int64_t skew = kYearMs;
    net::HttpServer server(ex);
    server.setHandler([&](const net::HttpServerRequest&) -> asio::awaitable<net::HttpServerResponse> {
      co_return net::HttpServerResponse{200, {}, fmt::format(R"({{"serverTime":{}}})", localMs() + skew)};
    });
    EXPECT_TRUE(server.listen().ok());
    auto ctx = Context::background(ex);

    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    // Both refusals are logged, unlike followed readings, which log only when the offset changes.
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    EXPECT_EQ(exchangeClockOffsetMs(), 0);
    EXPECT_EQ(logs.withPrefix("aster: clock check: refused the exchange's time ").size(), 2u);
    const int64_t before = localMicros();
    // The refused readings left the offset at 0, so the nonce sits at the local clock: no earlier
    // than before, and within kNonceMaxLeadMicros of the time after.
    const int64_t nonce = nextNonce();
    EXPECT_GE(nonce, before);
    EXPECT_LT(nonce, localMicros() + kNonceMaxLeadMicros);
    const std::string text = reg.scrape();
    EXPECT_NE(text.find("\naster_exchange_clock_readings_refused_total 2\n"), std::string::npos) << text;
    const size_t at = text.find("\naster_exchange_clock_offset_refused_seconds ");
    EXPECT_NE(at, std::string::npos) << text;
    // 45 is the length of the searched text (newline, metric name and space), so substr starts at
    // the value.
    if (at != std::string::npos) EXPECT_NEAR(std::stod(text.substr(at + 45)), 31'536'000, 5) << text;

    // A reading 42 s ahead is within the 300 s limit, so it is followed after the refusals.
    skew = 42'000;
    co_await syncExchangeClock(ctx, server.url("http"), 300'000);
    EXPECT_NEAR(static_cast<double>(exchangeClockOffsetMs()), 42'000, 500);
    server.stop();
  });
  metrics::install(nullptr);
}
