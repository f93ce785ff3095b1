// The instrument list and precisions, small record helpers, bounded peer texts and rate limits.
#include "client_support.hpp"
#include "core/text.hpp"

using namespace aster;
using namespace aster::exchange_testing;

// ---- instrument list and precision ----------------------------------------------------------

namespace {
// Five entries, each built to hit one precision rule. BTCUSDT appears twice with different
// precisions, ETHUSDT has only a price filter and SOLUSDT has no filters. XRPUSDT has two
// PRICE_FILTERs plus a LOT_SIZE whose step is not a number.
const char* const kExchangeInfo = R"({
  "timezone": "UTC", "serverTime": 1700000000000,
  "symbols": [
    {"symbol": "BTCUSDT", "pricePrecision": 1, "quantityPrecision": 3, "status": "TRADING",
     "filters": [
       {"filterType": "PRICE_FILTER", "tickSize": "0.1", "minPrice": "1", "maxPrice": "1000000"},
       {"filterType": "LOT_SIZE", "stepSize": "0.001", "minQty": "0.001", "maxQty": "100"},
       {"filterType": "MIN_NOTIONAL", "notional": "5"}]},
    {"symbol": "ETHUSDT", "pricePrecision": 2, "quantityPrecision": 2,
     "filters": [{"filterType": "PRICE_FILTER", "tickSize": "0.01"}]},
    {"symbol": "SOLUSDT", "pricePrecision": 3, "quantityPrecision": 0},
    {"symbol": "XRPUSDT", "pricePrecision": 4, "quantityPrecision": 1,
     "filters": [{"filterType": "PRICE_FILTER", "tickSize": "0.001"},
                 {"filterType": "PRICE_FILTER", "tickSize": "0.0001"},
                 {"filterType": "LOT_SIZE", "stepSize": "tenth"}]},
    {"symbol": "BTCUSDT", "pricePrecision": 9, "quantityPrecision": 9}
  ]})";
}  // namespace

// fetchExchangeInfo sends one GET and decodes the whole list, duplicates included, so Symbols has
// five entries.
TEST(ExchangeInfo, FetchDecodesAndSymbolPrecisionReadsFilters) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    fake.reply.body = kExchangeInfo;
    auto ctx = Context::background(ex);
    auto info = co_await fetchExchangeInfo(ctx, fake.url());
    EXPECT_TRUE(info.ok()) << errText(info);
    EXPECT_EQ(fake.seen.size(), 1u);
    if (!fake.seen.empty()) {
      EXPECT_EQ(fake.seen[0].method, "GET");
      EXPECT_EQ(fake.seen[0].target, "/fapi/v3/exchangeInfo");
    }
    if (!info.ok()) co_return;
    EXPECT_EQ(info->Symbols.size(), 5u);
    if (info->Symbols.size() == 5) {
      // The first BTCUSDT entry keeps its three filters in list order, each with its own bounds.
      const auto& f = info->Symbols[0].Filters;
      EXPECT_EQ(f.size(), 3u);
      if (f.size() == 3) {
        EXPECT_EQ(f[0].MinPrice, "1");
        EXPECT_EQ(f[0].MaxPrice, "1000000");
        EXPECT_EQ(f[1].MinQty, "0.001");
        EXPECT_EQ(f[1].MaxQty, "100");
        EXPECT_EQ(f[2].FilterType, "MIN_NOTIONAL");
      }
    }

    struct Case {
      std::string symbol;
      bool found;
      // SymbolPrecision holds price precision, quantity precision, the tick size from PRICE_FILTER
      // and the step size from LOT_SIZE, with 0 where a value is absent.
      SymbolPrecision want;
    } cases[] = {
        {"BTCUSDT", true, {1, 3, 0.1, 0.001}},  // the first entry of a listed name wins
        {"ETHUSDT", true, {2, 2, 0.01, 0}},     // no LOT_SIZE filter
        {"SOLUSDT", true, {3, 0, 0, 0}},        // no filters at all
        {"XRPUSDT", true, {4, 1, 0.0001, 0}},   // a later filter overrides; unreadable step is 0
        {"btcusdt", false, {}},                 // case-sensitive
        {"DOGEUSDT", false, {}},
    };
    for (const auto& c : cases) {
      // symbolPrecision returns the precision and whether the symbol was found. A missing symbol
      // gives a default-constructed SymbolPrecision.
      auto [prec, found] = symbolPrecision(*info, c.symbol);
      EXPECT_EQ(found, c.found) << c.symbol;
      // The doubles compare exactly, so decimal text such as "0.0001" must parse to the same
      // double as the literal.
      EXPECT_EQ(prec, c.want) << c.symbol;
    }
    fake.server.stop();
  });
}

// Status errors name the method and path, while decode and cancellation errors name the call as
// exchangeInfo.
TEST(ExchangeInfo, FailuresNameTheCall) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto ctx = Context::background(ex);
    // A 429 carrying the exchange's code is read as its error. A tickSize given as a JSON number
    // fails because filter values decode as strings, and symbols given as an object fails because
    // a list is expected.
    struct Case {
      int status;
      std::string body;
      std::string want;
    } cases[] = {
        {503, "<html>down</html>", "aster: GET /fapi/v3/exchangeInfo: status 503: <html>down</html>"},
        {429, R"({"code":-1003,"msg":"Too many requests"})",
         "aster: GET /fapi/v3/exchangeInfo: 429 Too many requests (code -1003)"},
        {200, R"({"symbols":[{"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":0.1}]}]})",
         R"(aster: exchangeInfo: decode response: json: cannot decode number 0.1 into "symbols[0].filters[0].tickSize" (string))"},
        {200, R"({"symbols":[{"symbol":"BTCUSDT")", "aster: exchangeInfo: decode response: json: unexpected end of JSON input"},
        {200, "", "aster: exchangeInfo: decode response: json: unexpected end of JSON input"},
        {200, R"({"symbols":{"symbol":"BTCUSDT"}})",
         R"(aster: exchangeInfo: decode response: json: cannot decode object into "symbols" (array))"},
    };
    for (const auto& c : cases) {
      fake.reply = net::HttpServerResponse{c.status, {}, c.body};
      auto r = co_await fetchExchangeInfo(ctx, fake.url());
      EXPECT_EQ(errText(r), c.want);
    }

    // The context is canceled before the call, so the error carries only the call's name and
    // "context canceled".
    auto canceled = ctx.withCancel();
    canceled.cancel();
    auto r = co_await fetchExchangeInfo(canceled, fake.url());
    EXPECT_EQ(errText(r), "aster: exchangeInfo: context canceled");

    // A URL that cannot be used makes the call fail; the exact text is not checked here.
    auto bad = co_await fetchExchangeInfo(ctx, "::nonsense::");
    EXPECT_FALSE(bad.ok());
    fake.server.stop();
  });
}

// ---- small pieces ---------------------------------------------------------------------------

TEST(ExchangeRecords, OrderRefParams) {
  // A nonzero orderId, negative ones included, is sent alone, and the client order id is left out.
  EXPECT_EQ((OrderRef{"BTCUSDT", 7, "cid"}.params()), (std::vector<KV>{{"symbol", "BTCUSDT"}, {"orderId", "7"}}));
  EXPECT_EQ((OrderRef{"BTCUSDT", -3, ""}.params()), (std::vector<KV>{{"symbol", "BTCUSDT"}, {"orderId", "-3"}}));
  // With orderId 0, the client order id is sent as origClientOrderId, even when it is empty.
  EXPECT_EQ((OrderRef{"BTCUSDT", 0, "cid"}.params()),
            (std::vector<KV>{{"symbol", "BTCUSDT"}, {"origClientOrderId", "cid"}}));
  EXPECT_EQ((OrderRef{"BTCUSDT", 0, ""}.params()), (std::vector<KV>{{"symbol", "BTCUSDT"}, {"origClientOrderId", ""}}));
}

// parseDecimalOrZero accepts a sign, decimals and exponents only when the whole text is a finite
// number. Anything else gives 0: a leading space, trailing letters, inf, nan, an overflowing
// 1e999, a lone sign or two signs.
TEST(ExchangeRecords, DecimalTextParsing) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"0.1", 0.1}, {"0.00100000", 0.001}, {"1e-3", 0.001}, {"+2", 2}, {"-0.5", -0.5}, {"10", 10},
               {"", 0},      {"abc", 0},           {"1.5x", 0},     {" 1", 0}, {"inf", 0},     {"nan", 0},
               {"1e999", 0}, {"+", 0},             {"+-1", 0}};
  // EXPECT_EQ compares doubles exactly, so "0.00100000" and "1e-3" must land on the same double as
  // 0.001.
  for (const auto& c : cases) EXPECT_EQ(parseDecimalOrZero(c.text), c.want) << c.text;
}

TEST(ExchangeRecords, IncomeEntryKeys) {
  // key() joins the tranId text, symbol and time with '|'. The first two ids differ only in the
  // last digit and both keep it, which a double could not hold apart. 1.50 and 1.5 both come out
  // as 1.5, a quoted id keeps its unescaped quote, and a missing id leaves the first part empty.
  auto entries = json::decodeAs<std::vector<IncomeEntry>>(
      R"([{"symbol":"BTCUSDT","time":5,"tranId":9007199254740993},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":9007199254740992},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":"x\"y"},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":1.50},)"
      R"({"symbol":"BTCUSDT","time":6,"tranId":1.5},)"
      R"({"symbol":"ETHUSDT","time":5}])");
  // If decoding fails, the test stops here and shows the error text.
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  ASSERT_EQ(entries->size(), 6u);
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"9007199254740993|BTCUSDT|5", "9007199254740992|BTCUSDT|5",
                                            "x\"y|BTCUSDT|5", "1.5|BTCUSDT|5", "1.5|BTCUSDT|6", "|ETHUSDT|5"}));
}

// ---- bounded peer texts, rate limits ----------------------------------------------------------

TEST(ExchangeClient, ErrorBodiesAreCutTo512Bytes) {
  // Cutting 5000 bytes to 512 leaves 4488 counted in the marker; a 700-byte msg leaves 188.
  const std::string page(5000, 'x');
  const std::string msg(700, 'm');
  auto e = apiError("POST", "/fapi/v3/order", 502, page);
  EXPECT_EQ(e.text, "aster: POST /fapi/v3/order: status 502: " + std::string(512, 'x') + "…[+4488 bytes]");
  // The cut applies to the exchange's msg as well; the code is still read and appended after the
  // marker.
  auto coded = apiError("POST", "/fapi/v3/order", 400, R"({"code":-1100,"msg":")" + msg + R"("})");
  EXPECT_EQ(coded.text, "aster: POST /fapi/v3/order: 400 " + std::string(512, 'm') + "…[+188 bytes] (code -1100)");
  EXPECT_EQ(coded.code, -1100);
}

// parseRetryAfter reads the header as whole seconds or as an HTTP date relative to the given now.
// It returns nullopt for anything it cannot read, while a zero wait is a value it did read.
TEST(RateLimit, RetryAfterValues) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::from_time_t(1797416128);  // Wed, 16 Dec 2026 10:15:28 GMT
  // Seconds may be padded with spaces but must be a non-negative integer, and a value past
  // kMaxRateLimitWait is capped there. All three date forms give 10:16:00, which is 32 s after
  // now. A date already past gives 0, and only GMT is accepted.
  struct Case {
    std::string value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0", milliseconds(0)},
      {"2", milliseconds(2000)},
      {" 120 ", milliseconds(120000)},
      {"9999999999999999999999", std::chrono::duration_cast<milliseconds>(kMaxRateLimitWait)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 16 Dec 2026 10:16:00 GMT", milliseconds(32000)},
      {"Wednesday, 16-Dec-26 10:16:00 GMT", milliseconds(32000)},
      {"Wed Dec 16 10:16:00 2026", milliseconds(32000)},
      {"Wed, 16 Dec 2026 10:00:00 GMT", milliseconds(0)},  // already past: no wait
      {"Wed, 16 Dec 2026 10:16:00 CET", std::nullopt},
      // Years far from now must not overflow the clock's nanoseconds.
      {"Tue, 13 Nov 23 22:13:40 GMT", milliseconds(0)},
      {"Tue, 13 Nov 9999 22:13:40 GMT", std::chrono::duration_cast<milliseconds>(kMaxRateLimitWait)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << quote(c.value);
  // utcTimeOfDay takes Unix milliseconds and rounds up to the whole second, so one millisecond
  // past :28 shows :29.
  EXPECT_EQ(utcTimeOfDay(1797416128000), "10:15:28 UTC");
  EXPECT_EQ(utcTimeOfDay(1797416128001), "10:15:29 UTC");  // the wait is not over before then
}

// A 429 or 418 starts a wait: the answer's error says until when, one line is logged, and until
// the end no signed request leaves for that account: calls fail at once, without a nonce used.
TEST(RateLimit, TheExchangeAsksToWaitAndNothingIsSentUntilThen) {
  // The fixed wall clock passed through opts.wallClock makes the end of the wait exact, e.g. 2 s
  // after 10:15:28 is 10:15:30.
  const auto wall = std::chrono::system_clock::from_time_t(1797416128);  // 10:15:28 UTC
  // Without a usable Retry-After, a 429 waits 10 s and a 418 waits 60 s. An unreadable value falls
  // back just like a missing one.
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    std::string until;
  } cases[] = {
      {"429 with seconds", 429, "2", "10:15:30 UTC"},
      {"429 without Retry-After", 429, "", "10:15:38 UTC"},
      {"418 without Retry-After", 418, "", "10:16:28 UTC"},
      {"418 with a date", 418, "Wed, 16 Dec 2026 10:16:00 GMT", "10:16:00 UTC"},
      {"unreadable Retry-After", 429, "later", "10:15:38 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aster::testing::LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      FakeExchange fake(ex);
      ExchangeClientOptions opts;
      opts.wallClock = [wall] { return wall; };
      auto client = makeClient(ex, fake.url(), opts);
      if (!client) co_return;
      auto ctx = Context::background(ex);
      fake.reply = net::HttpServerResponse{c.status, {}, R"({"code":-1003,"msg":"Too many requests."})"};
      if (!c.retryAfter.empty()) fake.reply.headers.emplace_back("Retry-After", c.retryAfter);

      // The first call is sent and answered. Its error carries the exchange's text, the end of the
      // wait, kind rateLimited and retryAtMs.
      auto first = co_await client->placeOrder(ctx, "BTCUSDT", "BUY", "LIMIT", "1", "100", "GTC", "c1", false);
      EXPECT_FALSE(first.ok());
      if (!first.ok()) {
        EXPECT_EQ(first.error().text, fmt::format("aster: POST /fapi/v3/order: {} Too many requests. (code -1003): the "
                                                  "exchange asked to wait until {}",
                                                  c.status, c.until));
        EXPECT_EQ(first.error().kind, ErrorKind::rateLimited);
        EXPECT_EQ(first.error().status, c.status);
        EXPECT_EQ(utcTimeOfDay(first.error().retryAtMs), c.until);
      }
      EXPECT_EQ(fake.seen.size(), 1u);

      // Every call of the account now fails at once.
      fake.reply = net::HttpServerResponse{200, {}, kOrderJSON};
      // The fake now answers 200, but these calls never reach it: seen stays at 1 and the error
      // says "not sent".
      auto second = co_await client->cancelOrder(ctx, OrderRef{"BTCUSDT", 7, ""});
      auto third = co_await client->setPositionModeOneWay(ctx);
      EXPECT_EQ(errText(second), fmt::format("aster: DELETE /fapi/v3/order: not sent: the exchange asked to wait until "
                                             "{} (status {})",
                                             c.until, c.status));
      EXPECT_FALSE(third.ok());
      if (!third.ok()) EXPECT_EQ(third.error().kind, ErrorKind::rateLimited);
      EXPECT_EQ(fake.seen.size(), 1u);
      EXPECT_TRUE(client->rateLimited().has_value());
      // rateLimitedUntilSeconds is retryAtMs expressed in seconds.
      if (!first.ok()) EXPECT_EQ(client->rateLimitedUntilSeconds(), static_cast<double>(first.error().retryAtMs) / 1000);
      // Exactly one line is logged, from the first answer; the calls refused afterwards log
      // nothing.
      EXPECT_EQ(logs.lines, (std::vector<std::string>{fmt::format(
                                "aster: account_id=\"acct-1\" rate limited by the exchange (status {}): no signed "
                                "request until {}",
                                c.status, c.until)}));
      fake.server.stop();
    });
  }
}

TEST(RateLimit, CallsGoOutAgainOnceTheWaitIsOver) {
  // With default options, the 1 s Retry-After is waited out in real time.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    fake.reply = net::HttpServerResponse{429, {{"Retry-After", "1"}}, "slow down"};
    auto first = co_await client->fetchAccountInfo(ctx);
    EXPECT_FALSE(first.ok());
    const auto limited = client->rateLimited();
    EXPECT_TRUE(limited.has_value());
    if (!limited) co_return;
    EXPECT_EQ(client->rateLimitedUntilSeconds(), static_cast<double>(limited->untilUnixMs) / 1000);
    // untilUnixMs/1000 gives Unix seconds, so a value above 1.7e9 shows it is a point in time.
    EXPECT_GT(client->rateLimitedUntilSeconds(), 1.7e9);  // a Unix time, not a duration
    fake.reply = net::HttpServerResponse{200, {}, R"({"totalWalletBalance":"1"})"};
    // waitRateLimit returns true once the wait is over. The state is then cleared and the until
    // value reads 0.
    EXPECT_TRUE(co_await client->waitRateLimit(ctx));
    EXPECT_GE(Clock::now(), limited->until);
    EXPECT_FALSE(client->rateLimited().has_value());
    EXPECT_EQ(client->rateLimitedUntilSeconds(), 0);
    // The next call is sent, making two requests in all.
    auto again = co_await client->fetchAccountInfo(ctx);
    EXPECT_TRUE(again.ok()) << errText(again);
    EXPECT_EQ(fake.seen.size(), 2u);
    // A wait that the context ends returns false at once.
    fake.reply = net::HttpServerResponse{418, {}, ""};
    (void)co_await client->fetchAccountInfo(ctx);
    // A 418 without Retry-After has started a new wait of 60 s, so a canceled context makes
    // waitRateLimit return false.
    auto cancelled = ctx.withCancel();
    cancelled.cancel();
    EXPECT_FALSE(co_await client->waitRateLimit(cancelled));
    fake.server.stop();
  });
}

// The exchange echoes the listen key in its msg. The error keeps only the key's first eight
// characters, followed by "...".
TEST(ExchangeClient, AKeepaliveErrorNeverShowsTheWholeListenKey) {
  const std::string key = "pqrstuvwSECRETlistenKEY0123456789";
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    fake.reply = net::HttpServerResponse{400, {}, R"({"code":-1125,"msg":"listenKey )" + key + R"( does not exist."})"};
    auto st = co_await client->keepAliveListenKey(Context::background(ex), std::string(key));
    EXPECT_EQ(errText(st), "aster: PUT /fapi/v3/listenKey: 400 listenKey pqrstuvw... does not exist. (code -1125)");
    fake.server.stop();
  });
}
