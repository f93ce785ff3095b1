#pragma once
// The per-account REST client of the exchange: every private call is signed with the
// account's key, sent over one keep-alive HTTP client, and its answer turned into an error
// value or a typed record. Also the one public call made at start, the instrument list.
//
// Every error of an exchange call begins with "aster: " and the method and path (or
// "exchangeInfo").
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/metrics.hpp"
#include "exchange/aster_records.hpp"
#include "exchange/aster_signing.hpp"
#include "json/reader.hpp"
#include "net/http.hpp"

namespace aster {

struct ExchangeClientOptions {
  // Whole-request limit of every signed call: connect, send, receive and read of the body.
  Clock::duration requestTimeout = std::chrono::seconds(10);
  // The wall clock of the rate-limit texts; the system clock when empty (tests set it).
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

// The waits taken when the exchange answers 429 (rate limit) or 418 (temporary ban) without a
// readable Retry-After.
inline constexpr std::chrono::seconds kRateLimitDefaultWait{10};
inline constexpr std::chrono::seconds kBanDefaultWait{60};
inline constexpr std::chrono::hours kMaxRateLimitWait{7 * 24};

// The wait a Retry-After value asks for: delay-seconds ("120") or an HTTP date (IMF-fixdate,
// RFC 850 or asctime form) read against exchangeNow, the exchange's current time. nullopt when
// the value is absent or unreadable; a date in the past asks for no wait; at most 7 days.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point exchangeNow);

// "HH:MM:SS UTC" of a Unix time in ms, rounded up to the second (the texts of rate limits).
std::string utcTimeOfDay(int64_t unixMs);

// The error of an answer with status 400 or above: "aster: <method> <path>: <status> <msg>
// (code <code>)" when the body is an error record with a message, else "aster: <method>
// <path>: status <status>: <body>".
Error apiError(std::string_view method, std::string_view path, int status, std::string_view body);

// Where doSigned puts a successful answer: a record decoded from the body, or nowhere.
class AnswerSink {
 public:
  AnswerSink() = default;  // the body is ignored
  template <class T>
  static AnswerSink into(T& rec) {
    return AnswerSink(&rec, [](std::string& body, void* p) { return json::decode(body, *static_cast<T*>(p)); });
  }
  bool wanted() const { return rec_ != nullptr; }
  Status decode(std::string& body) const { return fn_(body, rec_); }

 private:
  using Fn = Status (*)(std::string&, void*);
  AnswerSink(void* rec, Fn fn) : rec_(rec), fn_(fn) {}
  void* rec_ = nullptr;
  Fn fn_ = nullptr;
};

class ExchangeClient {
 public:
  // Use newExchangeClient.
  ExchangeClient(Executor ex, const Config& cfg, AccountConfig acct, PrivateKey priv,
                 ExchangeClientOptions opts);
  ExchangeClient(const ExchangeClient&) = delete;
  ExchangeClient& operator=(const ExchangeClient&) = delete;

  const AccountConfig& account() const { return acct_; }
  const std::string& restURL() const { return restURL_; }
  const ExchangeClientOptions& options() const { return opts_; }

  // The wait the exchange asked this account for (429, 418): while it runs no signed request is
  // sent and every call fails at once with ErrorKind::rateLimited, whose error carries the end
  // (retryAtMs). Callers that may simply come back later (refreshes, keepalives) wait for it.
  struct RateLimit {
    Clock::time_point until;
    int64_t untilUnixMs = 0;  // the same on the local wall clock
    int status = 0;           // 429 or 418
  };
  // nullopt once the wait is over.
  std::optional<RateLimit> rateLimited() const;
  // The end of the wait in Unix seconds, 0 when there is none (the gauge operators watch).
  double rateLimitedUntilSeconds() const {
    auto lim = rateLimited();
    return lim ? static_cast<double>(lim->untilUnixMs) / 1000.0 : 0.0;
  }
  // Returns when signed calls may go out again; false when ctx ended first.
  asio::awaitable<bool> waitRateLimit(const Context& ctx) const;

  // The one path of every signed call: signs params (nonce, user, signer and signature are
  // appended), sends GET/DELETE with everything in the query and other methods with a form
  // body, and decodes a successful answer into out. The client, method and path (literals in
  // every caller here) and out's record must outlive the call.
  asio::awaitable<Status> doSigned(Context ctx, std::string_view method, std::string_view path,
                                   std::vector<KV> params, AnswerSink out = {});

  // The operations take their text arguments as views and copy them into the parameter list
  // before the returned awaitable is created, so they may be temporaries of the caller.

  // POST /fapi/v3/order: symbol, side, type, quantity, then price, timeInForce, reduceOnly
  // ("true", only when set) and newClientOrderId, each only when given.
  asio::awaitable<Result<OrderResponse>> placeOrder(const Context& ctx, std::string_view symbol,
                                                    std::string_view side, std::string_view orderType,
                                                    std::string_view quantity, std::string_view price,
                                                    std::string_view timeInForce,
                                                    std::string_view clientOrderID, bool reduceOnly);
  // DELETE /fapi/v3/order with ref.params().
  asio::awaitable<Result<OrderResponse>> cancelOrder(const Context& ctx, const OrderRef& ref);
  // GET /fapi/v3/order with ref.params().
  asio::awaitable<Result<OrderResponse>> queryOrder(const Context& ctx, const OrderRef& ref);
  // GET /fapi/v3/openOrders: symbol.
  asio::awaitable<Result<std::vector<OrderResponse>>> fetchOpenOrders(const Context& ctx,
                                                                      std::string_view symbol);
  // POST /fapi/v3/listenKey without parameters of its own; the key text.
  asio::awaitable<Result<std::string>> createListenKey(const Context& ctx);
  // PUT /fapi/v3/listenKey: listenKey.
  asio::awaitable<Status> keepAliveListenKey(const Context& ctx, std::string_view listenKey);
  // GET /fapi/v3/account.
  asio::awaitable<Result<AccountInfoResponse>> fetchAccountInfo(const Context& ctx);
  // GET /fapi/v3/positionRisk.
  asio::awaitable<Result<std::vector<PositionRiskEntry>>> fetchPositionRisk(const Context& ctx);
  // POST /fapi/v3/positionSide/dual: dualSidePosition=false.
  asio::awaitable<Status> setPositionModeOneWay(const Context& ctx);
  // GET /fapi/v3/income: incomeType=FUNDING_FEE, startTime, limit=1000.
  asio::awaitable<Result<std::vector<IncomeEntry>>> fetchFundingIncome(const Context& ctx, int64_t startMs);

 private:
  template <class T>
  asio::awaitable<Result<T>> call(Context ctx, std::string_view method, std::string_view path,
                                  std::vector<KV> params);

  asio::awaitable<Status> keepAlive(Context ctx, std::string listenKey);
  std::chrono::system_clock::time_point wallNow() const;
  // The answer 429 or 418: starts (or extends) the wait and logs its start.
  Error onRateLimitAnswer(std::string_view method, std::string_view path, const net::HttpResponse& answer);

  std::string restURL_;
  EIP712Domain domain_;
  AccountConfig acct_;
  PrivateKey priv_;
  ExchangeClientOptions opts_;
  std::optional<Error> badURL_;  // set when restURL_ does not parse: every call fails to build
  std::optional<RateLimit> limit_;
  std::string signedRaw_;  // the text signed, rebuilt for each request in the same memory
  net::HttpClient http_;
  // Metrics handles, looked up once (empty while metrics are off).
  metrics::Histogram restLatency(std::string_view method, std::string_view path);
  struct EndpointLatency {
    std::string method, path;
    metrics::Histogram h;
  };
  std::vector<EndpointLatency> restLatency_;
  metrics::Histogram signing_;
  metrics::OrderStages stages_;  // the order path and its stages
  metrics::Counter placed_;
};

// Parses the account's key; "aster: account <id>: <cause>" when it cannot.
Result<std::shared_ptr<ExchangeClient>> newExchangeClient(const Config& cfg, const AccountConfig& acct,
                                                          Executor ex, ExchangeClientOptions opts = {});

// GET restURL + "/fapi/v3/exchangeInfo", unsigned, bounded only by ctx.
asio::awaitable<Result<ExchangeInfoResponse>> fetchExchangeInfo(Context ctx, std::string restURL);

}  // namespace aster
