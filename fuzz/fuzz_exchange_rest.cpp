// Answers of the exchange's REST API, as the client decodes them. The first byte picks the
// answer (an order, the open orders, the instrument list, account information, position risk,
// a listen key, funding income, the server time, an error body, a Retry-After value); what
// decodes is read on as the service reads it (order state, symbol precision and the numbers
// formatted with it, position payloads, income keys, the clock decision). Nothing the exchange
// answers may crash, and every error must say something.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchange/aster_clock.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/aster_records.hpp"
#include "json/json.hpp"
#include "orders/orders.hpp"
#include "orders/tracker.hpp"
#include "positions/payloads.hpp"

using namespace aster;

namespace {

template <class T>
bool decodes(std::string_view body, T& out) {
  auto st = json::decode(body, out);
  if (!st.ok() && st.error().text.empty()) std::abort();
  return st.ok();
}

void readOrder(const OrderResponse& r) {
  (void)outcomeOf(r.Status);
  (void)reportOf(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: {
      OrderResponse r;
      if (decodes(body, r)) readOrder(r);
      break;
    }
    case 1: {
      std::vector<OrderResponse> rs;
      if (decodes(body, rs))
        for (const auto& r : rs) readOrder(r);
      break;
    }
    case 2: {
      ExchangeInfoResponse info;
      if (!decodes(body, info)) break;
      for (const auto& s : info.Symbols) {
        auto p = symbolPrecision(info, s.Symbol);
        if (!p.found) continue;
        (void)formatQty(1.23456789, p.precision.QuantityPrecision);
        (void)formatPrice(98765.4321, p.precision.PricePrecision);
      }
      break;
    }
    case 3: {
      AccountInfoResponse info;
      (void)decodes(body, info);
      break;
    }
    case 4: {
      std::vector<PositionRiskEntry> entries;
      if (!decodes(body, entries)) break;
      for (const auto& e : entries)
        if (auto p = buildPositionPayloadFromPositionRisk("BTC-USDT", e)) (void)encodePositionPayload(*p);
      break;
    }
    case 5: {
      ListenKeyResponse k;
      (void)decodes(body, k);
      break;
    }
    case 6: {
      std::vector<IncomeEntry> income;
      if (decodes(body, income))
        for (const auto& e : income) (void)e.key();
      break;
    }
    case 7: {
      ServerTimeResponse t;
      if (!decodes(body, t)) break;
      // Whatever the answer, an offset followed stays within the limit.
      auto d = decideClockOffset(ClockReading{1'700'000'000'000, 1'700'000'000'050, t.ServerTime}, 0, 300'000);
      if (!d.refused && (d.offsetMs > 300'000 || d.offsetMs < -300'000)) std::abort();
      break;
    }
    case 8: {
      const int status = 400 + (size > 1 ? data[1] % 200 : 0);
      Error e = apiError("POST", "/fapi/v3/order", status, body);
      if (e.text.empty() || e.text.size() > 2048) std::abort();  // bodies are cut in errors
      break;
    }
    case 9:
      (void)parseRetryAfter(body, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
      break;
  }
  return 0;
}
