#include "exchange/aster_clock.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "json/reader.hpp"
#include "net/http.hpp"

namespace aster {

namespace {

std::atomic<int64_t> offsetMs{0};

constexpr std::string_view kTimePath = "/fapi/v3/time";

int64_t localNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string seconds(int64_t ms) { return fmt::format("{:.3f}s", static_cast<double>(std::llabs(ms)) / 1000.0); }

}  // namespace

int64_t exchangeClockOffsetMs() { return offsetMs.load(std::memory_order_relaxed); }
void setExchangeClockOffsetMs(int64_t ms) { offsetMs.store(ms, std::memory_order_relaxed); }
int64_t exchangeNowMs() { return localNowMs() + exchangeClockOffsetMs(); }

clockDecision decideClockOffset(const clockReading& r, int64_t currentOffsetMs) {
  // The exchange read its clock somewhere between our send and our receive: take the middle.
  const int64_t estimate = r.serverMs - (r.sentMs + (r.receivedMs - r.sentMs) / 2);
  clockDecision d;
  if (std::llabs(estimate) <= kClockToleranceMs) {
    d.offsetMs = 0;
    if (currentOffsetMs != 0)
      d.logLine = fmt::format(
          "aster: local clock back within 1s of the exchange's (off by {}) — nonces and timestamps follow the local "
          "clock",
          seconds(estimate));
    return d;
  }
  d.offsetMs = estimate;
  if (currentOffsetMs == 0 || std::llabs(estimate - currentOffsetMs) > kClockToleranceMs)
    d.logLine = fmt::format("aster: local clock is {} {} the exchange's — nonces and timestamps follow the exchange's clock",
                            seconds(estimate), estimate > 0 ? "behind" : "ahead of");
  return d;
}

asio::awaitable<Result<clockReading>> readExchangeClock(Context ctx, std::string restURL) {
  std::string url = std::move(restURL);
  url.append(kTimePath);
  const std::string what = fmt::format("aster: GET {}", kTimePath);
  net::HttpClient client(ctx.executor());
  clockReading r;
  r.sentMs = localNowMs();
  auto res = co_await client.request(ctx, net::HttpRequest{"GET", std::move(url), {}, {}, kClockReadTimeout});
  r.receivedMs = localNowMs();
  if (!res.ok()) co_return wrap(what, res.error());
  auto& answer = res.value();
  if (answer.status >= 400) co_return apiError("GET", kTimePath, answer.status, answer.body);
  ServerTimeResponse t;
  if (auto st = json::decode(answer.body, t); !st.ok()) co_return wrap(what + ": decode response", st.error());
  if (t.ServerTime <= 0) co_return Error(what + ": decode response: no serverTime", ErrorKind::decode);
  r.serverMs = t.ServerTime;
  co_return r;
}

asio::awaitable<void> syncExchangeClock(Context ctx, std::string restURL) {
  auto reading = co_await readExchangeClock(ctx, std::move(restURL));
  if (!reading.ok()) {
    if (!ctx.done()) log::printf("aster: clock check: {}", reading.error().text);
    co_return;
  }
  auto d = decideClockOffset(reading.value(), exchangeClockOffsetMs());
  setExchangeClockOffsetMs(d.offsetMs);
  if (!d.logLine.empty()) log::line(d.logLine);
}

asio::awaitable<void> runExchangeClockSync(Context ctx, std::string restURL, Clock::duration period) {
  while (co_await sleepFor(ctx, period)) co_await syncExchangeClock(ctx, restURL);
}

}  // namespace aster
