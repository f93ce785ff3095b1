// The exchange client's errors: the venue's error forms, hostile answers, failures before
// sending, transport failures and requests that get no answer.
#include "client_support.hpp"

using namespace aster;
using namespace aster::exchange_testing;

// ---- errors ---------------------------------------------------------------------------------

TEST(ExchangeClient, ApiErrorForms) {
  // Each row pairs a body the exchange might return with the error apiError must build from it.
  struct Case {
    int status;
    std::string body;
    std::string want;
    ErrorKind kind;
    int64_t code;
  } cases[] = {
      {400, R"({"code":-2011,"msg":"Unknown order sent."})",
       "aster: DELETE /fapi/v3/order: 400 Unknown order sent. (code -2011)", ErrorKind::exchange, -2011},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "aster: DELETE /fapi/v3/order: status 502: <html><body><h1>502 Bad Gateway</h1></body></html>",
       ErrorKind::http, 0},
      {400, R"({"code":-1102,"msg":""})", R"(aster: DELETE /fapi/v3/order: status 400: {"code":-1102,"msg":""})",
       ErrorKind::http, 0},
      {400, R"({"code":-1102})", R"(aster: DELETE /fapi/v3/order: status 400: {"code":-1102})", ErrorKind::http, 0},
      {404, "", "aster: DELETE /fapi/v3/order: status 404: ", ErrorKind::http, 0},
      {400, R"({"code":"-1","msg":"bad"})", R"(aster: DELETE /fapi/v3/order: status 400: {"code":"-1","msg":"bad"})",
       ErrorKind::http, 0},
      {503, R"({"code":-1001,"msg":"Internal error)",
       R"(aster: DELETE /fapi/v3/order: status 503: {"code":-1001,"msg":"Internal error)", ErrorKind::http, 0},
  };
  // Only a JSON body with a numeric code and a non-empty msg is read as the exchange's own error,
  // shown as "400 msg (code N)" with kind exchange and the code kept. HTML, an empty or missing
  // msg, a code given as a string, cut-off JSON and an empty body all fall back to "status N:
  // body", with kind http and code 0.
  for (const auto& c : cases) {
    auto e = apiError("DELETE", "/fapi/v3/order", c.status, c.body);
    EXPECT_EQ(e.text, c.want);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.kind, c.kind) << c.want;
    EXPECT_EQ(e.code, c.code) << c.want;
    EXPECT_TRUE(e.maybeSent) << "an answer means the request arrived";
  }

  // Through the client, for a call that decodes a record and one that decodes nothing.
  runIo([&](Executor ex) -> asio::awaitable<void> {
    // The same rows go through real requests: cancelOrder decodes an order record and
    // setPositionModeOneWay decodes nothing, and both report the error text unchanged.
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    for (const auto& c : cases) {
      // Each reply replaces the fake's previous one before the next call.
      fake.reply = net::HttpServerResponse{c.status, {}, c.body};
      auto r = co_await client->cancelOrder(ctx, OrderRef{"BTCUSDT", 7, ""});
      EXPECT_EQ(errText(r), c.want);
    }
    fake.reply = net::HttpServerResponse{400, {}, R"({"code":-4059,"msg":"No need to change position side."})"};
    auto st = co_await client->setPositionModeOneWay(ctx);
    EXPECT_EQ(errText(st), "aster: POST /fapi/v3/positionSide/dual: 400 No need to change position side. (code -4059)");
    fake.server.stop();
  });
}

TEST(ExchangeClient, HostileAnswersAreDecodeErrors) {
  const std::string prefix = "aster: GET /fapi/v3/order: decode response: ";
  struct Case {
    std::string body;
    std::string want;  // the whole text, or its start when it ends with "*"
  } cases[] = {
      {"<html><body>maintenance</body></html>", prefix + "json: *"},
      {"", prefix + "json: unexpected end of JSON input"},
      {R"({"orderId":7,"symbol":"BT)", prefix + "json: unexpected end of JSON input"},
      {R"({"orderId":7,"price":100.5})", prefix + R"(json: cannot decode number 100.5 into "price" (string))"},
      {R"({"orderId":"7"})", prefix + R"(json: cannot decode string into "orderId" (int64))"},
      {R"({"orderId":7.5})", prefix + "json: cannot decode *"},
      {R"([1,2])", prefix + "json: cannot decode *"},
      {R"("NEW")", prefix + "json: cannot decode *"},
      {R"({"orderId":7} trailing)", prefix + "json: *"},
  };
  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    // Every answer here has status 200, so any failure comes from decoding the body. Decode errors
    // keep maybeSent true because the request got an answer.
    for (const auto& c : cases) {
      fake.reply = net::HttpServerResponse{200, {}, c.body};
      auto r = co_await client->queryOrder(ctx, OrderRef{"BTCUSDT", 7, ""});
      auto got = errText(r);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, ErrorKind::decode) << c.body;
        EXPECT_TRUE(r.error().maybeSent) << c.body;
      }
      // A trailing '*' marks a prefix: the star is dropped and the text need only start with the
      // rest, for messages whose detail the test leaves open.
      if (c.want.ends_with('*'))
        EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.body << " -> " << got;
      else
        EXPECT_EQ(got, c.want) << c.body;
    }
    // A list answer where an object came, and the reverse.
    fake.reply = net::HttpServerResponse{200, {}, kOrderJSON};
    // openOrders expects a list, so a single order object fails with "cannot decode object".
    auto open = co_await client->fetchOpenOrders(ctx, "BTCUSDT");
    EXPECT_TRUE(errText(open).starts_with("aster: GET /fapi/v3/openOrders: decode response: json: cannot decode object"))
        << errText(open);
    // positionRisk gets the list it expects, but a number where positionAmt must be a string
    // fails, and the path names the element index.
    fake.reply = net::HttpServerResponse{200, {}, R"([{"symbol":"BTCUSDT","positionAmt":1}])"};
    auto risk = co_await client->fetchPositionRisk(ctx);
    EXPECT_EQ(errText(risk),
              R"(aster: GET /fapi/v3/positionRisk: decode response: json: cannot decode number 1 into "[0].positionAmt" (string))");
    // Calls that decode nothing ignore whatever body comes with a success.
    fake.reply = net::HttpServerResponse{200, {}, "<html>ok</html>"};
    // Both calls succeed on a 200 with an HTML body because their bodies are not decoded.
    EXPECT_TRUE((co_await client->keepAliveListenKey(ctx, "lk")).ok());
    EXPECT_TRUE((co_await client->setPositionModeOneWay(ctx)).ok());
    // Any status below 400 is a success.
    fake.reply = net::HttpServerResponse{202, {}, kOrderJSON};
    // A 202 counts as success, and the order JSON is decoded as usual.
    auto accepted = co_await client->queryOrder(ctx, OrderRef{"BTCUSDT", 7, ""});
    EXPECT_TRUE(accepted.ok()) << errText(accepted);
    fake.server.stop();
  });
}

// Both clients are created without error, and the failures appear only when a call is made. The
// empty fake.seen at the end shows that neither call sent anything.
TEST(ExchangeClient, SigningAndBuildFailuresSendNothing) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto ctx = Context::background(ex);

    auto cfg = testConfig(fake.url());
    // Clearing the signing domain's name makes the typed-data hash fail, so placeOrder stops at
    // signing.
    cfg.Domain.Name.clear();
    auto unsignable = newExchangeClient(cfg, testAccount(), ex);
    EXPECT_TRUE(unsignable.ok());
    if (unsignable.ok()) {
      auto r = co_await (*unsignable)->placeOrder(ctx, "BTCUSDT", "BUY", "MARKET", "1", "", "", "", false);
      EXPECT_TRUE(errText(r).starts_with("aster: sign POST /fapi/v3/order: typed data hash: ")) << errText(r);
    }

    // A base URL that cannot be parsed fails while the request is being built.
    auto unbuildable = newExchangeClient(testConfig("not a url"), testAccount(), ex);
    EXPECT_TRUE(unbuildable.ok());
    if (unbuildable.ok()) {
      auto r = co_await (*unbuildable)->fetchAccountInfo(ctx);
      EXPECT_TRUE(errText(r).starts_with("aster: build request GET /fapi/v3/account: ")) << errText(r);
    }
    EXPECT_TRUE(fake.seen.empty());
    fake.server.stop();
  });
}

TEST(ExchangeClient, TransportFailures) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    // A port nobody listens on any more.
    std::string deadURL;
    {
      net::HttpServer gone(ex);
      // listen(0) takes any free port. After stop, nothing listens there, so the later connection
      // is refused.
      auto port = gone.listen(0);
      EXPECT_TRUE(port.ok());
      deadURL = gone.url("http");
      gone.stop();
    }
    auto client = makeClient(ex, deadURL);
    if (!client) co_return;
    auto r = co_await client->fetchPositionRisk(ctx);
    EXPECT_TRUE(errText(r).starts_with("aster: GET /fapi/v3/positionRisk: ")) << errText(r);
    // The error names the call, but it must not be a decode error.
    EXPECT_FALSE(errText(r).starts_with("aster: GET /fapi/v3/positionRisk: decode")) << errText(r);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::network);
      EXPECT_FALSE(r.error().maybeSent) << "nothing was written to a refused connection";
    }

    // The context is canceled before the call, so placeOrder fails with kind canceled.
    auto canceled = ctx.withCancel();
    canceled.cancel();
    auto c = co_await client->placeOrder(canceled, "BTCUSDT", "BUY", "MARKET", "1", "", "", "", false);
    EXPECT_EQ(errText(c), "aster: POST /fapi/v3/order: context canceled");
    if (!c.ok()) EXPECT_EQ(c.error().kind, ErrorKind::canceled);
  });
}

// The whole-request limit: a client limit (injected short here; 10 s in service) and the
// caller's own deadline both end a request that gets no answer.
TEST(ExchangeClient, RequestsThatGetNoAnswerEndAtTheLimit) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto root = Context::background(ex);
    // Both are cancelable children of root. Canceling hold at the end releases the held handlers,
    // and answered is awaited before the server stops.
    fake.hold = root.withCancel();
    fake.answered = root.withCancel();

    // Only the client's own 200 ms limit can end this call, since root carries no deadline here.
    auto client = makeClient(ex, fake.url(), ExchangeClientOptions{.requestTimeout = 200ms});
    if (!client) co_return;
    auto start = Clock::now();
    auto r = co_await client->fetchAccountInfo(root);
    EXPECT_EQ(errText(r), "aster: GET /fapi/v3/account: context deadline exceeded");
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::timeout);
      EXPECT_TRUE(r.error().maybeSent) << "the request was written whole before the wait for its answer ran out";
    }
    // At least the 200 ms limit has passed, but far less than the 10 s used in service.
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 10s);

    // patient uses default options, so only the caller's 150 ms deadline ends this call.
    auto patient = makeClient(ex, fake.url());
    if (!patient) co_return;
    auto bounded = root.withTimeout(150ms);
    auto k = co_await patient->createListenKey(bounded);
    EXPECT_EQ(errText(k), "aster: POST /fapi/v3/listenKey: context deadline exceeded");
    // Both requests reached the fake even though neither got an answer.
    EXPECT_EQ(fake.seen.size(), 2u);

    // Let the held handlers go and wait until the first has moved on before stopping.
    fake.hold->cancel();
    co_await fake.answered->wait();
    fake.server.stop();
  });
}
