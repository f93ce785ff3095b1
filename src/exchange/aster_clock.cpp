/*
 * Keeps one process-wide offset between the local clock and the exchange's, and exchangeNowMs adds
 * it to every nonce and timestamp. readExchangeClock records the local time on each side of an
 * unsigned GET of the time path. decideClockOffset turns that reading into a new offset and a log
 * line without touching shared state. syncExchangeClock stores the result and logs at a level
 * chosen by the outcome, and runExchangeClockSync repeats that after every period until the
 * context ends. The offset is a relaxed atomic, so any thread reads a whole value but gets no
 * ordering with other memory.
 */
#include "exchange/aster_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "exchange/aster_exchange.hpp"
#include "json/reader.hpp"
#include "net/http.hpp"

namespace aster {

namespace {

// Starts at 0, so exchangeNowMs is the plain local clock until a sync stores an estimate.
std::atomic<int64_t> offsetMs{0};

constexpr std::string_view kTimePath = "/fapi/v3/time";

int64_t localNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prints the magnitude only, and callers add "behind" or "ahead of" for the sign. For example,
// -1500.0 gives "1.500s".
std::string seconds(double ms) { return fmt::format("{:.3f}s", std::fabs(ms) / 1000.0); }

// 30 years: a bound for arithmetic only, far beyond any clock worth following.
constexpr int64_t kMaxClockOffsetCeilingSeconds = 30LL * 366 * 24 * 3600;

}  // namespace

// For example, 0 or -5 becomes 300 s, which is 300000 ms. Huge values are cut to the ceiling
// before multiplying, so the product always fits in int64.
int64_t maxClockOffsetMs(int64_t seconds) {
  if (seconds <= 0) seconds = kDefaultMaxClockOffsetSeconds;
  return std::min(seconds, kMaxClockOffsetCeilingSeconds) * 1000;
}

int64_t exchangeClockOffsetMs() { return offsetMs.load(std::memory_order_relaxed); }
void setExchangeClockOffsetMs(int64_t ms) { offsetMs.store(ms, std::memory_order_relaxed); }
int64_t exchangeNowMs() { return localNowMs() + exchangeClockOffsetMs(); }

ClockDecision decideClockOffset(const ClockReading& r, int64_t currentOffsetMs, int64_t maxOffsetMs) {
  // The exchange read its clock somewhere between our send and our receive: take the middle.
  // In 128 bits, so that no answer (seconds, nanoseconds, a negative or huge number) overflows.
  using Wide = __int128;
  // The midpoint is written as sent + (received - sent) / 2, which truncates toward zero. For
  // example, sent 1000, received 1200 and server 5100 give a midpoint of 1100 and an estimate of
  // 4000 ms, so the local clock is 4 s behind.
  const Wide wideEstimate = Wide(r.serverMs) - (Wide(r.sentMs) + (Wide(r.receivedMs) - Wide(r.sentMs)) / 2);
  ClockDecision d;
  // The bound is inclusive, so exactly ±maxOffsetMs is accepted. A negative maxOffsetMs refuses
  // every reading.
  if (wideEstimate > maxOffsetMs || wideEstimate < -Wide(maxOffsetMs)) {
    // One bad answer must not move every later nonce out of the exchange's window.
    d.offsetMs = currentOffsetMs;
    d.refused = true;
    d.refusedOffsetSeconds = static_cast<double>(wideEstimate) / 1000.0;
    d.logLine = fmt::format(
        "aster: clock check: refused the exchange's time {}: it puts the local clock {} {} the exchange's, beyond "
        "max_clock_offset_seconds ({}) — nonces and timestamps keep {}",
        r.serverMs, seconds(static_cast<double>(wideEstimate)), wideEstimate > 0 ? "behind" : "ahead of",
        maxOffsetMs / 1000,
        currentOffsetMs == 0 ? std::string("the local clock")
                             : fmt::format("the offset in use ({:+.3f}s)", static_cast<double>(currentOffsetMs) / 1000.0));
    return d;
  }
  // The estimate now lies within ±maxOffsetMs, both int64, so the narrowing keeps its value.
  const int64_t estimate = static_cast<int64_t>(wideEstimate);
  // Within the inclusive 1000 ms tolerance the offset snaps to 0 instead of tracking small errors.
  // A line is logged only when this leaves a non-zero offset.
  if (std::llabs(estimate) <= kClockToleranceMs) {
    d.offsetMs = 0;
    if (currentOffsetMs != 0)
      d.logLine = fmt::format(
          "aster: local clock back within 1s of the exchange's (off by {}) — nonces and timestamps follow the local "
          "clock",
          seconds(static_cast<double>(estimate)));
    return d;
  }
  d.offsetMs = estimate;
  // Drift is measured against the offset in use. A line is written only on the first move off the
  // local clock or on a change beyond the tolerance. For example, current 4000 and new 4600 give a
  // drift of 600, so the offset updates silently.
  const Wide drift = wideEstimate - Wide(currentOffsetMs);
  if (currentOffsetMs == 0 || drift > kClockToleranceMs || drift < -kClockToleranceMs)
    d.logLine = fmt::format("aster: local clock is {} {} the exchange's — nonces and timestamps follow the exchange's clock",
                            seconds(static_cast<double>(estimate)), estimate > 0 ? "behind" : "ahead of");
  return d;
}

asio::awaitable<Result<ClockReading>> readExchangeClock(Context ctx, std::string restURL) {
  std::string url = std::move(restURL);
  url.append(kTimePath);
  const std::string what = fmt::format("aster: GET {}", kTimePath);
  net::HttpClient client(ctx.executor());
  ClockReading r;
  r.sentMs = localNowMs();
  // Stamps on both sides of the await bracket the moment the server read its clock. The receive
  // stamp is taken even when the request fails or times out.
  auto res = co_await client.request(ctx, net::HttpRequest{"GET", std::move(url), {}, {}, kClockReadTimeout});
  r.receivedMs = localNowMs();
  if (!res.ok()) co_return wrap(what, res.error());
  auto& answer = res.value();
  // Only statuses of 400 and above are API errors; any lower status goes on to decoding.
  if (answer.status >= 400) co_return apiError("GET", kTimePath, answer.status, answer.body);
  ServerTimeResponse t;
  if (auto st = json::decode(answer.body, t); !st.ok()) co_return wrap(what + ": decode response", st.error());
  // A serverTime of zero or less, including 0, the field's default, is treated as a decode error.
  if (t.ServerTime <= 0) co_return Error(what + ": decode response: no serverTime", ErrorKind::decode);
  r.serverMs = t.ServerTime;
  co_return r;
}

asio::awaitable<void> syncExchangeClock(Context ctx, std::string restURL, int64_t maxOffsetMs) {
  auto reading = co_await readExchangeClock(ctx, std::move(restURL));
  if (!reading.ok()) {
    // Failures after ctx is done are not logged. Either way the offset is left as it was.
    if (!ctx.done()) log::warn("aster: clock check: {}", reading.error().text);
    co_return;
  }
  auto d = decideClockOffset(reading.value(), exchangeClockOffsetMs(), maxOffsetMs);
  // This store runs even for a refused reading. The decision then carries the offset that was
  // read, so the value is unchanged.
  setExchangeClockOffsetMs(d.offsetMs);
  if (d.refused) metrics::clockReadingRefused(d.refusedOffsetSeconds);
  // A refused reading is a fault; a clock followed off the local one is worth a look.
  const log::Level level = d.refused ? log::Level::error : d.offsetMs != 0 ? log::Level::warn : log::Level::info;
  if (!d.logLine.empty()) log::line(level, d.logLine);
}

// sleepFor's result ends the loop, so the first sync comes one full period after the call.
asio::awaitable<void> runExchangeClockSync(Context ctx, std::string restURL, int64_t maxOffsetMs,
                                           Clock::duration period) {
  while (co_await sleepFor(ctx, period)) co_await syncExchangeClock(ctx, restURL, maxOffsetMs);
}

}  // namespace aster
