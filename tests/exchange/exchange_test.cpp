// The exchange client: construction, and every operation's parameters, placement and signature.
#include "client_support.hpp"

using namespace aster;
using namespace aster::exchange_testing;

// ---- construction ---------------------------------------------------------------------------

TEST(ExchangeClient, BadKeysNameTheAccount) {
  asio::io_context ioc;
  struct Case {
    std::string key;
    std::string wantPrefix;
  } cases[] = {
      {"", "aster: account acct-1: private key not set"},
      {"0x", "aster: account acct-1: invalid private key: "},
      {"0X4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1", "aster: account acct-1: invalid private key: "},
      {"zz", "aster: account acct-1: invalid private key: "},
  };
  for (const auto& c : cases) {
    auto acct = testAccount();
    acct.PrivateKeyHex = c.key;
    // The URL points at a port where nothing need listen: construction succeeds or fails on the
    // account and key alone, without reaching the server.
    auto r = newExchangeClient(testConfig("http://127.0.0.1:1"), acct, ioc.get_executor());
    // Streaming the key into the failure message identifies which case failed.
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_TRUE(r.error().text.starts_with(c.wantPrefix)) << r.error().text;
    // Only the empty key yields exactly the prefix; each invalid key is expected to carry a reason
    // after "invalid private key: ", including the one with an upper-case "0X" prefix.
    if (c.key.empty()) EXPECT_EQ(r.error().text, c.wantPrefix);
  }
  // The default test account builds a client whose account and options can be read back straight
  // away.
  auto ok = newExchangeClient(testConfig("http://127.0.0.1:1"), testAccount(), ioc.get_executor());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->account().AccountID, "acct-1");
  EXPECT_EQ((*ok)->options().requestTimeout, 10s);  // the whole-request limit of signed calls
}

// ---- parameters, placement and signatures of every operation --------------------------------

TEST(ExchangeClient, EveryOperationSendsItsParametersInOrderAndSigned) {
  // Each case names one call, the method and path it must use, the parameters that must lead the
  // signed form in this order, and the body the fake returns for the call to decode.
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(ExchangeClient&, const Context&)> run;
    std::string method;
    std::string path;
    std::vector<KV> params;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"limit with all options",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // The request carries "cid 1/x" while the decoded reply says "cid-1": the result's fields
         // come only from the reply body, not from the arguments. A true reduce-only flag is sent
         // as "true", between timeInForce and newClientOrderId.
         auto r = co_await c.placeOrder(ctx, "BTCUSDT", "BUY", "LIMIT", "0.5", "100000.1", "GTC", "cid 1/x", true);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok()) co_return;
         EXPECT_EQ(r->OrderID, 42);
         EXPECT_EQ(r->ClientOrderID, "cid-1");
         EXPECT_EQ(r->Status, "NEW");
         EXPECT_EQ(r->Price, "100000.1");
         EXPECT_EQ(r->OrigQty, "0.5");
         EXPECT_EQ(r->AvgPrice, "0.00000");
         EXPECT_EQ(r->UpdateTime, 1700000000123);
       },
       "POST", "/fapi/v3/order",
       {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "0.5"}, {"price", "100000.1"},
        {"timeInForce", "GTC"}, {"reduceOnly", "true"}, {"newClientOrderId", "cid 1/x"}},
       kOrderJSON},
      {"market without price, time in force or reduce-only",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // An empty price and time in force and a false reduce-only flag are left out of the form
         // entirely, not sent empty.
         auto r = co_await c.placeOrder(ctx, "ETHUSDT", "SELL", "MARKET", "2", "", "", "cid-2", false);
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "POST", "/fapi/v3/order",
       {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "2"}, {"newClientOrderId", "cid-2"}},
       kOrderJSON},
      {"cancel by order id",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // With a non-zero order id only orderId is sent; the client order id in the same
         // reference is ignored.
         auto r = co_await c.cancelOrder(ctx, OrderRef{"BTCUSDT", 7, "cid-7"});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", "7"}}, kOrderJSON},
      {"cancel by client order id",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // An order id of 0 counts as absent, so the client order id is sent as origClientOrderId
         // instead.
         auto r = co_await c.cancelOrder(ctx, OrderRef{"BTCUSDT", 0, "cid-7"});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "cid-7"}}, kOrderJSON},
      {"query with neither id still names the client order id",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // With both ids absent the client still sends origClientOrderId, with an empty value,
         // rather than failing before the request.
         auto r = co_await c.queryOrder(ctx, OrderRef{"BTCUSDT", 0, ""});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", ""}}, kOrderJSON},
      {"open orders",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // The reply's second order has only two members; the rest may be missing and the list
         // still decodes.
         auto r = co_await c.fetchOpenOrders(ctx, "BTCUSDT");
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok()) co_return;
         EXPECT_EQ(r->size(), 2u);
         if (r->size() == 2) EXPECT_EQ((*r)[1].OrderID, 43);
       },
       "GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}},
       std::string("[") + kOrderJSON + R"(,{"orderId":43,"symbol":"BTCUSDT"}])"},
      {"create listen key",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.createListenKey(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (r.ok()) EXPECT_EQ(*r, "lk-123");
       },
       "POST", "/fapi/v3/listenKey", {}, R"({"listenKey":"lk-123"})"},
      {"keep listen key alive",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // An empty reply body counts as success for the keep-alive call.
         auto r = co_await c.keepAliveListenKey(ctx, "lk-123");
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "PUT", "/fapi/v3/listenKey", {{"listenKey", "lk-123"}}, ""},
      {"account",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.fetchAccountInfo(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok()) co_return;
         EXPECT_EQ(r->TotalWalletBalance, "1000.5");
         EXPECT_EQ(r->TotalUnrealizedProfit, "-2.25");
         EXPECT_EQ(r->TotalMarginBalance, "998.25");
         EXPECT_EQ(r->AvailableBalance, "900");
       },
       "GET", "/fapi/v3/account", {},
       R"({"totalWalletBalance":"1000.5","totalUnrealizedProfit":"-2.25","totalMarginBalance":"998.25",)"
       R"("availableBalance":"900","assets":[{"asset":"USDT"}],"canTrade":true})"},
      {"position risk",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.fetchPositionRisk(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok() || r->size() != 1) co_return;
         const auto& p = (*r)[0];
         EXPECT_EQ(p.Symbol, "BTCUSDT");
         EXPECT_EQ(p.PositionAmt, "-0.010");
         EXPECT_EQ(p.EntryPrice, "65000.0");
         EXPECT_EQ(p.MarkPrice, "64000.5");
         EXPECT_EQ(p.UnrealizedProfit, "10.00");
         EXPECT_EQ(p.LiquidationPrice, "0");
         EXPECT_EQ(p.MarginType, "cross");
         EXPECT_EQ(p.IsolatedMargin, "0.0");
         EXPECT_EQ(p.PositionSide, "BOTH");
       },
       "GET", "/fapi/v3/positionRisk", {},
       R"([{"symbol":"BTCUSDT","positionAmt":"-0.010","entryPrice":"65000.0","markPrice":"64000.5",)"
       R"("unRealizedProfit":"10.00","liquidationPrice":"0","leverage":"20","marginType":"cross",)"
       R"("isolatedMargin":"0.0","positionSide":"BOTH"}])"},
      {"one-way position mode",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // One-way mode is requested by sending dualSidePosition as "false".
         auto r = co_await c.setPositionModeOneWay(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "POST", "/fapi/v3/positionSide/dual", {{"dualSidePosition", "false"}}, R"({"code":200,"msg":"success"})"},
      {"funding income",
       [](ExchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         // The start time is passed through as milliseconds; incomeType and a limit of 1000 are
         // added by the client itself.
         auto r = co_await c.fetchFundingIncome(ctx, 1700000000000);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok() || r->size() != 2) co_return;
         EXPECT_EQ((*r)[0].Income, "-0.0125");
         EXPECT_EQ((*r)[0].Time, 1700000100000);
         // key() joins tranId, symbol and time with "|"; a numeric tranId keeps every digit and a
         // string tranId is used as written.
         EXPECT_EQ((*r)[0].key(), "9007199254740993|BTCUSDT|1700000100000");
         EXPECT_EQ((*r)[1].key(), "t-9|ETHUSDT|1700000200000");
       },
       "GET", "/fapi/v3/income", {{"incomeType", "FUNDING_FEE"}, {"startTime", "1700000000000"}, {"limit", "1000"}},
       R"([{"symbol":"BTCUSDT","incomeType":"FUNDING_FEE","income":"-0.0125","time":1700000100000,"tranId":9007199254740993},)"
       R"({"symbol":"ETHUSDT","incomeType":"FUNDING_FEE","income":"0.5","time":1700000200000,"tranId":"t-9"}])"},
  };

  // One fake server and one client serve all the cases in turn, so each case sees the requests of
  // the ones before it in fake.seen.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    // makeClient yields nothing when construction fails, and the coroutine then ends without
    // running any case.
    if (!client) co_return;
    auto ctx = Context::background(ex);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The reply is replaced before each call, so every operation decodes its own case's body.
      fake.reply = net::HttpServerResponse{200, {{"Content-Type", "application/json"}}, c.reply};
      size_t before = fake.seen.size();
      co_await c.run(*client, ctx);
      // Each operation must send exactly one request; the comparisons below would read the wrong
      // request otherwise.
      EXPECT_EQ(fake.seen.size(), before + 1);
      if (fake.seen.size() != before + 1) continue;
      const auto& req = fake.seen.back();
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.path, c.path);
      std::string text;
      // GET and DELETE carry their parameters in the query with no body or Content-Type, and POST
      // and PUT carry them as a form body with nothing after the path.
      if (c.method == "GET" || c.method == "DELETE") {
        EXPECT_TRUE(req.body.empty());
        EXPECT_FALSE(net::hasHeader(req.headers, "Content-Type"));
        text = req.query;
      } else {
        EXPECT_EQ(req.target, c.path);  // no "?" at all
        EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
        text = req.body;
      }
      // The parsed pairs must begin with the case's parameters in the given order, followed by the
      // signing members that expectSignedTail checks against the client's account.
      expectSignedTail(parseForm(text), c.params, client->account());
    }
    // All of it on one kept-alive connection.
    EXPECT_EQ(fake.server.connectionsAccepted(), 1u);
    // The server is stopped before the coroutine returns.
    fake.server.stop();
  });
}

TEST(ExchangeClient, ValuesAreSignedRawAndSentEscaped) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    fake.reply.body = kOrderJSON;
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    // The client order id holds a space, "&" and "=" so that escaping changes the text that goes
    // over the wire.
    auto r = co_await client->placeOrder(ctx, "BTCUSDT", "BUY", "LIMIT", "1", "2", "", "a b&c=d", false);
    EXPECT_TRUE(r.ok()) << errText(r);
    // The body is read only if exactly one request arrived.
    if (fake.seen.size() != 1) co_return;
    // The space goes out as "+", "&" as "%26" and "=" as "%3D", and the nonce member follows the
    // last parameter directly.
    EXPECT_NE(fake.seen[0].body.find("newClientOrderId=a+b%26c%3Dd&nonce="), std::string::npos) << fake.seen[0].body;
    // The escaped body decodes to the signed values; the signature covers the raw text.
    expectSignedTail(parseForm(fake.seen[0].body),
                     {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1"}, {"price", "2"},
                      {"newClientOrderId", "a b&c=d"}},
                     client->account());
    fake.server.stop();
  });
}
