#pragma once
// The exchange's clock as the service follows it. Nonces and the timestamps sent to the exchange
// are the local clock plus an offset. The offset stays 0 while the local clock is within 1 s of
// the exchange's; beyond that it follows the exchange's time (GET /fapi/v3/time, unsigned),
// read at start and every 5 minutes, since the exchange refuses nonces outside its window. A
// reading further off than max_clock_offset_seconds (a wrong unit, a broken answer) is refused:
// the offset in use stays.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/context.hpp"
#include "core/error.hpp"
#include "json/fields.hpp"

namespace aster {

// Process-wide, shared by every account; safe from any thread.
int64_t exchangeClockOffsetMs();
void setExchangeClockOffsetMs(int64_t ms);
// Unix milliseconds on the exchange's clock as followed (local clock + offset).
int64_t exchangeNowMs();

inline constexpr int64_t kClockToleranceMs = 1000;
inline constexpr Clock::duration kClockSyncPeriod = std::chrono::minutes(5);
inline constexpr Clock::duration kClockReadTimeout = std::chrono::seconds(10);
inline constexpr int64_t kDefaultMaxClockOffsetSeconds = 300;

// The limit in ms of a configured max_clock_offset_seconds: 0 or less takes the default; beyond
// 30 years is cut there, so that offsets stay far from overflow in microseconds.
int64_t maxClockOffsetMs(int64_t seconds);

struct ServerTimeResponse {
  int64_t ServerTime = 0;  // serverTime, Unix ms
  static constexpr auto jsonFields() { return std::tuple{json::field("serverTime", &ServerTimeResponse::ServerTime)}; }
};

// One reading: the local Unix ms when the request went out and when the answer came back, and
// the exchange's time in the answer.
struct ClockReading {
  int64_t sentMs = 0;
  int64_t receivedMs = 0;
  int64_t serverMs = 0;
};

// What a reading means for the offset in use: the new offset (0 within the tolerance) and the
// line to log, empty when nothing changed worth saying (a drift below the tolerance while
// already following the exchange). A reading whose offset is beyond maxOffsetMs is refused:
// the offset stays currentOffsetMs and the line says so, every time. Any int64 reading is
// safe: nothing overflows.
struct ClockDecision {
  int64_t offsetMs = 0;
  std::string logLine;
  bool refused = false;
  double refusedOffsetSeconds = 0;  // the offset a refused reading asked for
};
ClockDecision decideClockOffset(const ClockReading& r, int64_t currentOffsetMs,
                                int64_t maxOffsetMs = kDefaultMaxClockOffsetSeconds * 1000);

// GET restURL + "/fapi/v3/time", bounded to 10 s. Errors begin "aster: GET /fapi/v3/time: ".
asio::awaitable<Result<ClockReading>> readExchangeClock(Context ctx, std::string restURL);

// Reads the exchange's time once and applies the decision; a failed read is logged
// ("aster: clock check: <error>") and leaves the offset as it was. A refused reading also
// shows in the metrics (the last refused offset, the count of refusals).
asio::awaitable<void> syncExchangeClock(Context ctx, std::string restURL, int64_t maxOffsetMs);

// syncExchangeClock every period until ctx ends (the first one after one period).
asio::awaitable<void> runExchangeClockSync(Context ctx, std::string restURL, int64_t maxOffsetMs,
                                           Clock::duration period = kClockSyncPeriod);

}  // namespace aster
