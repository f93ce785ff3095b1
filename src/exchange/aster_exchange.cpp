/*
 * Builds, signs and sends the account's REST calls and turns each answer into a typed record or an
 * error value, plus the one unsigned fetch of the instrument list. Each private operation builds
 * its own parameter list and reaches doSigned, most of them through call<T>, which hands doSigned
 * a sink pointing at a record. doSigned refuses to send while a rate-limit wait runs, signs into
 * the URL or the body, sends through the client's kept-alive HTTP client and sorts the answer into
 * rate limit, error or success. A 429 or 418 answer goes through onRateLimitAnswer, which sets or
 * extends limit_, the state that later doSigned and waitRateLimit calls read.
 */
#include "exchange/aster_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "exchange/aster_clock.hpp"
#include "net/url.hpp"

namespace aster {

namespace {

constexpr std::string_view kGET = "GET";
constexpr std::string_view kPOST = "POST";
constexpr std::string_view kPUT = "PUT";
constexpr std::string_view kDELETE = "DELETE";

constexpr std::string_view kOrderPath = "/fapi/v3/order";
constexpr std::string_view kOpenOrdersPath = "/fapi/v3/openOrders";
constexpr std::string_view kListenKeyPath = "/fapi/v3/listenKey";
constexpr std::string_view kAccountPath = "/fapi/v3/account";
constexpr std::string_view kPositionRiskPath = "/fapi/v3/positionRisk";
constexpr std::string_view kPositionModePath = "/fapi/v3/positionSide/dual";
constexpr std::string_view kIncomePath = "/fapi/v3/income";
constexpr std::string_view kExchangeInfoPath = "/fapi/v3/exchangeInfo";

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// Room for a typical signed text (parameters, nonce, addresses and signature), reserved at once.
constexpr std::size_t kSignedTextRoom = 512;

// Signed parameters ride in the query for these; every other method sends them as a form body.
bool paramsInQuery(std::string_view method) { return method == kGET || method == kDELETE; }

// Accepts one optional leading minus followed by one or more ASCII digits, so "-" and "" are false
// and "12.0" or "1e3" are not integer tokens.
bool isIntegerToken(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Both views are copied into owned strings, so the list stays valid after the caller's temporaries
// are gone.
KV param(std::string_view k, std::string_view v) { return KV{std::string(k), std::string(v)}; }

// Kept-alive connections to the exchange: one per order command that may be in flight, and at
// least the HTTP client's usual few for the refreshes and questions beside them.
std::size_t keptAlive(int64_t maxInflight) {
  // The HTTP client's own default is the floor.
  const std::size_t usual = net::HttpClientOptions{}.maxIdlePerHost;
  // A non-positive MaxInflightCommands keeps the default; a larger one raises the pool to one
  // connection per command that may be in flight.
  return maxInflight > 0 ? std::max(usual, static_cast<std::size_t>(maxInflight)) : usual;
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

std::vector<KV> OrderRef::params() const {
  std::vector<KV> p;
  p.reserve(2);
  p.push_back(KV{"symbol", Symbol});
  // Zero means the exchange's id is not known, so the order is named by its client id instead;
  // only one of the two is ever sent.
  if (OrderID != 0) {
    p.push_back(KV{"orderId", std::to_string(OrderID)});
  } else {
    p.push_back(KV{"origClientOrderId", ClientOrderID});
  }
  return p;
}

// Builds "<tranId>|<symbol>|<time>", e.g. a numeric TranID 12345, Symbol BTCUSDT and Time 5 give
// "12345|BTCUSDT|5"; a string TranID is decoded from its JSON form, falling back to the raw token
// when decoding fails.
std::string IncomeEntry::key() const {
  std::string k;
  if (TranID.isString()) {
    std::string text;
    if (json::decodeRaw(TranID, text).ok())
      k = std::move(text);
    else
      k = TranID.text;
  } else if (TranID.isNumber() && !isIntegerToken(TranID.text)) {
    // Integer tokens skip this branch and keep their text; a number with a fraction or exponent is
    // reformatted through decimalValue and formatJSONNumber, or kept raw when it does not parse.
    if (auto x = decimalValue(TranID.text))
      k = formatJSONNumber(*x);
    else
      k = TranID.text;
  } else {
    k = TranID.text;
  }
  k.push_back('|');
  k.append(Symbol);
  k.push_back('|');
  k.append(std::to_string(Time));
  return k;
}

// Linear scan that returns on the first entry with the symbol; a default result (found false)
// means the symbol is absent.
SymbolPrecisionLookup symbolPrecision(const ExchangeInfoResponse& info, std::string_view symbol) {
  for (const auto& s : info.Symbols) {
    if (s.Symbol != symbol) continue;
    SymbolPrecisionLookup out;
    out.found = true;
    out.precision.PricePrecision = s.PricePrecision;
    out.precision.QuantityPrecision = s.QuantityPrecision;
    // A missing filter leaves its size at the default, an unreadable one gives zero, and a
    // repeated filter type overwrites the earlier value.
    for (const auto& f : s.Filters) {
      if (f.FilterType == "PRICE_FILTER") {
        out.precision.TickSize = parseDecimalOrZero(f.TickSize);
      } else if (f.FilterType == "LOT_SIZE") {
        out.precision.StepSize = parseDecimalOrZero(f.StepSize);
      }
    }
    return out;
  }
  return {};
}

// ---- errors ---------------------------------------------------------------------------------

Error apiError(std::string_view method, std::string_view path, int status, std::string_view body) {
  // A body that is not an error record, or one with an empty msg, falls back to an http-kind error
  // quoting the clipped body; otherwise the error is exchange-kind and carries the exchange's
  // code.
  ErrorResponse er;
  auto st = json::decode(body, er);
  Error e;
  // The exchange's text goes into logs and exception envelopes: bounded, whatever it sends.
  if (!st.ok() || er.Msg.empty()) {
    e = Error(fmt::format("aster: {} {}: status {}: {}", method, path, status, clipText(body)), ErrorKind::http);
  } else {
    e = Error(fmt::format("aster: {} {}: {} {} (code {})", method, path, status, clipText(er.Msg), er.Code),
              ErrorKind::exchange);
    e.code = er.Code;
  }
  e.status = status;
  // An answer means the request arrived.
  e.maybeSent = true;
  return e;
}

// ---- rate limits ----------------------------------------------------------------------------

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point exchangeNow) {
  using std::chrono::milliseconds;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Only spaces and tabs are trimmed; an empty value means no readable wait.
  if (value.empty()) return std::nullopt;
  const auto cap = std::chrono::duration_cast<milliseconds>(kMaxRateLimitWait);
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Delay-seconds; anything longer than the cap (or than int64 holds) is the cap.
    if (value.size() > 9) return cap;
    int64_t secs = 0;
    std::from_chars(value.data(), value.data() + value.size(), secs);
    // E.g. "120" gives 120000 ms and "700000" gives the cap, 604800000 ms.
    return std::min<milliseconds>(std::chrono::seconds(secs), cap);
  }
  // An HTTP date: the preferred form and the two obsolete ones RFC 9110 still accepts.
  const std::string text(value);
  // The forms are tried in order; each must consume the whole text (checked below) or the next
  // form is tried.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    const std::time_t at = ::timegm(&tm);
    // timegm's -1 is treated as unreadable.
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    // Whole seconds first: a year far from now would overflow the clock's nanoseconds.
    const int64_t ahead = int64_t(at) - std::chrono::duration_cast<std::chrono::seconds>(exchangeNow.time_since_epoch()).count();
    // More than a second in the past asks for no wait; the one-second slack is left to the clamp
    // below.
    if (ahead < -1) return milliseconds(0);
    // Far-future dates return the cap here, before from_time_t and the subtraction below run at
    // nanosecond resolution.
    if (ahead > std::chrono::duration_cast<std::chrono::seconds>(cap).count() + 1) return cap;
    const auto wait =
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::from_time_t(at) - exchangeNow);
    return std::clamp<milliseconds>(wait, milliseconds(0), cap);
  }
  return std::nullopt;
}

std::string utcTimeOfDay(int64_t unixMs) {
  // Rounds up, so the text never shows a time before the wait really ends: 1001 ms gives second 2
  // ("00:00:02 UTC"), 1000 ms gives second 1.
  const std::time_t secs = static_cast<std::time_t>((unixMs + 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // "HH:MM:SS" is 8 characters plus the terminator.
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n) + " UTC";
}

// ---- client ---------------------------------------------------------------------------------

ExchangeClient::ExchangeClient(Executor ex, const Config& cfg, AccountConfig acct, PrivateKey priv,
                               ExchangeClientOptions opts)
    : restURL_(cfg.AsterRestURL),
      domain_(cfg.Domain),
      acct_(std::move(acct)),
      priv_(std::move(priv)),
      opts_(opts),
      http_(std::move(ex), net::HttpClientOptions{.timeout = opts.requestTimeout,
                                                  .maxIdlePerHost = keptAlive(acct_.MaxInflightCommands)}),
      signing_(metrics::signing()),
      stages_(metrics::orderStages()),
      placed_(metrics::account(acct_.AccountID).placed) {
  // The paths appended to the base are fixed and plain, so checking the base once is enough.
  auto parsed = net::Url::parse(restURL_);
  // A bad base URL is stored, not raised: each doSigned returns it. The initializer of http_ reads
  // acct_, which is valid because acct_ is declared before http_.
  if (!parsed.ok()) badURL_ = parsed.error();
}

Result<std::shared_ptr<ExchangeClient>> newExchangeClient(const Config& cfg, const AccountConfig& acct,
                                                          Executor ex, ExchangeClientOptions opts) {
  auto key = keyFromHex(acct.PrivateKeyHex);
  // keyFromHex's messages carry a length or a reason, never the key's digits.
  if (!key.ok()) return Error(fmt::format("aster: account {}: {}", acct.AccountID, key.error().text));
  return std::make_shared<ExchangeClient>(std::move(ex), cfg, acct, std::move(key.value()), opts);
}

metrics::Histogram ExchangeClient::restLatency(std::string_view method, std::string_view path) {
  // With metrics off no entry is cached and an empty histogram is returned.
  if (!metrics::on()) return {};
  // Linear search over the endpoints seen so far; each new method and path pair is looked up once
  // and cached.
  for (const auto& e : restLatency_)
    if (e.method == method && e.path == path) return e.h;
  restLatency_.push_back({std::string(method), std::string(path), metrics::rest(method, path)});
  return restLatency_.back().h;
}

std::chrono::system_clock::time_point ExchangeClient::wallNow() const {
  // The test hook replaces only the wall clock; waits themselves run on Clock.
  return opts_.wallClock ? opts_.wallClock() : std::chrono::system_clock::now();
}

std::optional<ExchangeClient::RateLimit> ExchangeClient::rateLimited() const {
  // An expired wait reads as none but limit_ is not cleared; the next rate-limit answer overwrites
  // it.
  if (!limit_ || limit_->until <= Clock::now()) return std::nullopt;
  return limit_;
}

asio::awaitable<bool> ExchangeClient::waitRateLimit(const Context& ctx) const {
  // The wait may be extended while we sleep (answers to calls sent before it began).
  while (auto lim = rateLimited())
    if (!co_await sleepUntil(ctx, lim->until)) co_return false;
  // A wait that ended as ctx finished still reports false.
  co_return !ctx.done();
}

Error ExchangeClient::onRateLimitAnswer(std::string_view method, std::string_view path,
                                        const net::HttpResponse& answer) {
  const auto wall = wallNow();
  // A Retry-After date is on the exchange's clock.
  auto wait = parseRetryAfter(answer.header("Retry-After"), wall + std::chrono::milliseconds(exchangeClockOffsetMs()));
  // Absent or unreadable Retry-After: 60 s for a 418 ban, 10 s for a 429.
  if (!wait) wait = answer.status == 418 ? kBanDefaultWait : kRateLimitDefaultWait;
  const int64_t wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  RateLimit next{Clock::now() + *wait, wallMs + wait->count(), answer.status};
  // A new answer only ever lengthens the wait: with 30 s left and an answer asking for 10 s, the
  // 30 s end stays.
  const bool starts = !rateLimited();
  if (starts || next.until > limit_->until) limit_ = next;
  // Logged only when a wait starts and is not zero; extensions stay silent.
  if (starts && wait->count() > 0) {
    log::warn("aster: account_id={} rate limited by the exchange (status {}): no signed request until {}",
              quote(acct_.AccountID), answer.status, utcTimeOfDay(limit_->untilUnixMs));
  }
  Error e = apiError(method, path, answer.status, answer.body);
  // The end quoted is limit_'s, which may be a later, earlier-set end than this answer asked for.
  e.text += fmt::format(": the exchange asked to wait until {}", utcTimeOfDay(limit_->untilUnixMs));
  e.kind = ErrorKind::rateLimited;
  e.retryAtMs = limit_->untilUnixMs;
  return e;
}

asio::awaitable<Status> ExchangeClient::doSigned(Context ctx, std::string_view method, std::string_view path,
                                                 std::vector<KV> params, AnswerSink out) {
  // While the exchange asked us to wait, nothing is signed or sent.
  if (auto lim = rateLimited()) {
    Error e(fmt::format("aster: {} {}: not sent: the exchange asked to wait until {} (status {})", method, path,
                        utcTimeOfDay(lim->untilUnixMs), lim->status),
            ErrorKind::rateLimited);
    e.retryAtMs = lim->untilUnixMs;
    co_return e;
  }
  // The signed text goes straight into the URL or the body, the only text made per request;
  // the text signed is built in the client's own buffer (nothing suspends until it is used).
  net::HttpRequest req;
  req.method.assign(method);
  const bool inQuery = paramsInQuery(method);
  req.url.reserve(restURL_.size() + path.size() + (inQuery ? 1 + kSignedTextRoom : 0));
  req.url.append(restURL_).append(path);
  if (inQuery) req.url.push_back('?');
  // The signed text is appended straight after the '?' of the URL for GET and DELETE, or into the
  // empty body otherwise.
  std::string& text = inQuery ? req.url : req.body;
  const auto signStart = signing_ ? Clock::now() : Clock::time_point{};
  // signedRaw_ is shared by every call of this client; it is filled and used here with no
  // suspension in between.
  Status signedQuery = appendSignedQuery(text, signedRaw_, params, acct_, priv_, domain_, nextNonce());
  if (signing_) signing_.observe(Clock::now() - signStart);
  metrics::requestSigned(ctx.commandStamp());
  // Nothing was sent, so maybeSent stays unset.
  if (!signedQuery.ok())
    co_return Error(fmt::format("aster: sign {} {}: {}", method, path, signedQuery.error().text));

  // Nothing is sent when the base URL did not parse.
  if (badURL_) co_return Error(fmt::format("aster: build request {} {}: {}", method, path, badURL_->text));
  if (!inQuery) req.headers.emplace_back("Content-Type", kFormContentType);

  // The order path of a command ends when its first signed request is on the socket.
  Clock::time_point writtenAt{};
  metrics::CommandStamp* stamp = ctx.commandStamp();
  // Only a stamp not yet timed gets the write time; writtenAt lives in this coroutine frame across
  // the request.
  if (stamp && !stamp->timed) req.writtenAt = &writtenAt;
  const metrics::Histogram latency = restLatency(method, path);
  const auto sentAt = latency ? Clock::now() : Clock::time_point{};
  auto res = co_await http_.request(ctx, std::move(req));
  // Called whether or not the request succeeded.
  if (stamp) metrics::requestWritten(stages_, *stamp, writtenAt);
  // A transport failure returns here, before latency is observed.
  if (!res.ok()) co_return wrap(fmt::format("aster: {} {}", method, path), res.error());
  metrics::replyRead(stamp);
  latency.observe(Clock::now() - sentAt);
  auto& answer = res.value();
  // POST and DELETE on the order path count as order commands; GET queries of an order do not.
  const bool orderCall = path == kOrderPath && method != kGET;
  // The rate-limit statuses are checked before the general 400 branch so they start the wait.
  if (answer.status == 429 || answer.status == 418) {
    Error e = onRateLimitAnswer(method, path, answer);
    if (orderCall) metrics::orderRefused(acct_.AccountID, e.code);
    co_return e;
  }
  if (answer.status >= 400) {
    Error e = apiError(method, path, answer.status, answer.body);
    if (orderCall) metrics::orderRefused(acct_.AccountID, e.code);
    co_return e;
  }
  // Counted once the exchange accepts a new order, before decoding, so a decode failure below
  // still counts it as placed.
  if (orderCall && method == kPOST) placed_.inc();
  if (out.wanted()) {
    if (auto st = out.decode(answer.body); !st.ok()) {
      Error e = wrap(fmt::format("aster: {} {}: decode response", method, path), st.error());
      e.kind = ErrorKind::decode;
      e.status = answer.status;
      // The exchange answered with success, so the request was acted on even though the body could
      // not be read.
      e.maybeSent = true;
      co_return e;
    }
  }
  co_return Status{};
}

template <class T>
asio::awaitable<Result<T>> ExchangeClient::call(Context ctx, std::string_view method, std::string_view path,
                                                std::vector<KV> params) {
  // rec lives in the coroutine frame, so the sink's pointer stays valid across the await; it is
  // moved out on success.
  T rec{};
  auto st = co_await doSigned(std::move(ctx), method, path, std::move(params), AnswerSink::into(rec));
  if (!st.ok()) co_return st.error();
  co_return std::move(rec);
}

asio::awaitable<Result<OrderResponse>> ExchangeClient::placeOrder(
    const Context& ctx, std::string_view symbol, std::string_view side, std::string_view orderType,
    std::string_view quantity, std::string_view price, std::string_view timeInForce,
    std::string_view clientOrderID, bool reduceOnly) {
  std::vector<KV> p;
  p.reserve(8);
  p.push_back(param("symbol", symbol));
  p.push_back(param("side", side));
  p.push_back(param("type", orderType));
  p.push_back(param("quantity", quantity));
  if (!price.empty()) p.push_back(param("price", price));
  if (!timeInForce.empty()) p.push_back(param("timeInForce", timeInForce));
  if (reduceOnly) p.push_back(param("reduceOnly", "true"));
  if (!clientOrderID.empty()) p.push_back(param("newClientOrderId", clientOrderID));
  // Not a coroutine itself: every view was copied into p before call's frame takes the context and
  // list by value.
  return call<OrderResponse>(ctx, kPOST, kOrderPath, std::move(p));
}

asio::awaitable<Result<OrderResponse>> ExchangeClient::cancelOrder(const Context& ctx, const OrderRef& ref) {
  return call<OrderResponse>(ctx, kDELETE, kOrderPath, ref.params());
}

asio::awaitable<Result<OrderResponse>> ExchangeClient::queryOrder(const Context& ctx, const OrderRef& ref) {
  return call<OrderResponse>(ctx, kGET, kOrderPath, ref.params());
}

asio::awaitable<Result<std::vector<OrderResponse>>> ExchangeClient::fetchOpenOrders(const Context& ctx,
                                                                                    std::string_view symbol) {
  return call<std::vector<OrderResponse>>(ctx, kGET, kOpenOrdersPath, {param("symbol", symbol)});
}

// A coroutine so it can pull the key out of the decoded record.
asio::awaitable<Result<std::string>> ExchangeClient::createListenKey(const Context& ctx) {
  auto r = co_await call<ListenKeyResponse>(ctx, kPOST, kListenKeyPath, {});
  if (!r.ok()) co_return r.error();
  co_return std::move(r.value().ListenKey);
}

asio::awaitable<Status> ExchangeClient::keepAliveListenKey(const Context& ctx, std::string_view listenKey) {
  // Copies the view into an owned string before keepAlive's frame exists, because keepAlive still
  // needs the key after suspending.
  return keepAlive(ctx, std::string(listenKey));
}

asio::awaitable<Status> ExchangeClient::keepAlive(Context ctx, std::string listenKey) {
  std::vector<KV> params{param("listenKey", listenKey)};
  Status st = co_await doSigned(std::move(ctx), kPUT, kListenKeyPath, std::move(params));
  if (st.ok()) co_return st;
  // The key is a credential: an answer that echoes it reaches the log with the key's head only.
  Error e = st.error();
  // Any echo of the key in the error text is reduced to its shown head.
  e.text = scrubSecret(e.text, listenKey, listenKeyShown(listenKey));
  co_return e;
}

asio::awaitable<Result<AccountInfoResponse>> ExchangeClient::fetchAccountInfo(const Context& ctx) {
  return call<AccountInfoResponse>(ctx, kGET, kAccountPath, {});
}

asio::awaitable<Result<std::vector<PositionRiskEntry>>> ExchangeClient::fetchPositionRisk(const Context& ctx) {
  return call<std::vector<PositionRiskEntry>>(ctx, kGET, kPositionRiskPath, {});
}

asio::awaitable<Status> ExchangeClient::setPositionModeOneWay(const Context& ctx) {
  // The default sink ignores the answer's body; only the status decides success.
  return doSigned(ctx, kPOST, kPositionModePath, {param("dualSidePosition", "false")});
}

asio::awaitable<Result<std::vector<IncomeEntry>>> ExchangeClient::fetchFundingIncome(const Context& ctx,
                                                                                     int64_t startMs) {
  // startTime is in ms; the exchange returns at most 1000 entries per call.
  return call<std::vector<IncomeEntry>>(
      ctx, kGET, kIncomePath,
      {param("incomeType", "FUNDING_FEE"), KV{"startTime", std::to_string(startMs)}, param("limit", "1000")});
}

// ---- public calls ---------------------------------------------------------------------------

asio::awaitable<Result<ExchangeInfoResponse>> fetchExchangeInfo(Context ctx, std::string restURL) {
  std::string url = std::move(restURL);
  url.append(kExchangeInfoPath);
  // The URL is checked before any client or connection exists.
  if (auto parsed = net::Url::parse(url); !parsed.ok()) co_return parsed.error();

  // No limit of its own: the caller's context alone bounds the start-up fetch.
  net::HttpClient client(ctx.executor());
  auto res = co_await client.request(ctx, net::HttpRequest{"GET", std::move(url), {}, {}, std::nullopt});
  if (!res.ok()) co_return wrap("aster: exchangeInfo", res.error());
  auto& answer = res.value();
  // The same error shape as the signed calls, named by the path.
  if (answer.status >= 400) co_return apiError(kGET, kExchangeInfoPath, answer.status, answer.body);
  ExchangeInfoResponse info;
  if (auto st = json::decode(answer.body, info); !st.ok())
    co_return wrap("aster: exchangeInfo: decode response", st.error());
  co_return std::move(info);
}

}  // namespace aster
