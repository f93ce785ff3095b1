#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchangesim/recover.hpp"
#include "net/server.hpp"
#include "support/logs.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

const std::string kKeyHex = "0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1";
const std::string kUser = "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e";

EIP712Domain testDomain() {
  return {"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
}

PrivateKey testKey() {
  auto k = keyFromHex(kKeyHex);
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : PrivateKey{};
}

AccountConfig testAccount() { return {"acct-1", kUser, addressFromKey(testKey()), kKeyHex}; }

Config testConfig(std::string restURL) {
  Config c;
  c.AsterRestURL = std::move(restURL);
  c.Domain = testDomain();
  return c;
}

// Runs body on a fresh io_context; fails the test when it does not finish within the guard.
void runIo(const std::function<asio::awaitable<void>(Executor)>& body, std::chrono::seconds guard = 20s) {
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await body(ioc.get_executor()); },
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                   ioc.stop();
                 });
  ioc.run_for(guard);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test body did not finish";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A query or form text back into its ordered parameters.
std::vector<kv> parseForm(std::string_view text) {
  std::vector<kv> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    auto eq = piece.find('=');
    out.push_back(kv{std::string(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : unescape(piece.substr(eq + 1))});
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// The signed tail: nonce, user, signer and a signature that recovers to the account's signer
// over the raw text of everything before it.
void expectSignedTail(const std::vector<kv>& got, const std::vector<kv>& callerParams, const AccountConfig& acct) {
  ASSERT_EQ(got.size(), callerParams.size() + 4);
  EXPECT_EQ(std::vector<kv>(got.begin(), got.begin() + static_cast<long>(callerParams.size())), callerParams);
  const auto* tail = &got[callerParams.size()];
  EXPECT_EQ(tail[0].Key, "nonce");
  int64_t nonce = 0;
  auto [p, ec] = std::from_chars(tail[0].Value.data(), tail[0].Value.data() + tail[0].Value.size(), nonce);
  EXPECT_TRUE(ec == std::errc() && p == tail[0].Value.data() + tail[0].Value.size()) << tail[0].Value;
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(nonce / 1000000, nowSec);
  EXPECT_GE(nonce / 1000000, nowSec - 60);
  EXPECT_EQ(tail[1], (kv{"user", acct.UserAddress}));
  EXPECT_EQ(tail[2], (kv{"signer", acct.SignerAddress}));
  EXPECT_EQ(tail[3].Key, "signature");
  EXPECT_EQ(tail[3].Value.size(), 132u);
  auto raw = buildRawQueryString(std::vector<kv>(got.begin(), got.end() - 1));
  auto who = recoverSigner(testDomain(), raw, tail[3].Value);
  ASSERT_TRUE(who.ok()) << who.error().text;
  EXPECT_TRUE(sameAddress(*who, acct.SignerAddress)) << *who;
  EXPECT_TRUE(sameAddress(*who, addressFromKey(testKey())));
}

// A loopback exchange that records every request and answers with a scripted reply. With
// `hold` set, requests wait until it ends before they are answered.
struct FakeExchange {
  explicit FakeExchange(Executor ex) : server(ex) {
    server.setHandler([this](const net::HttpServerRequest& r) -> asio::awaitable<net::HttpServerResponse> {
      seen.push_back(r);
      if (hold) {
        co_await hold->wait();
        if (answered) answered->cancel();
      }
      co_return reply;
    });
    auto port = server.listen(0);
    EXPECT_TRUE(port.ok());
  }
  std::string url() const { return server.url("http"); }

  net::HttpServer server;
  std::vector<net::HttpServerRequest> seen;
  net::HttpServerResponse reply{200, {}, "{}"};
  std::optional<Context> hold;      // while set and not ended, requests wait
  std::optional<Context> answered;  // ended once a held request goes on
};

std::shared_ptr<exchangeClient> makeClient(Executor ex, const std::string& url, exchangeClientOptions opts = {}) {
  auto c = newExchangeClient(testConfig(url), testAccount(), std::move(ex), opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
  return c.ok() ? c.value() : nullptr;
}

std::string errText(const Status& s) { return s.ok() ? "<ok>" : s.error().text; }
template <class T>
std::string errText(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

const char* const kOrderJSON =
    R"({"orderId":42,"clientOrderId":"cid-1","symbol":"BTCUSDT","status":"NEW","side":"BUY","type":"LIMIT",)"
    R"("price":"100000.1","origQty":"0.5","executedQty":"0","avgPrice":"0.00000","updateTime":1700000000123,)"
    R"("timeInForce":"GTC","cumQuote":"0"})";

}  // namespace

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
    auto r = newExchangeClient(testConfig("http://127.0.0.1:1"), acct, ioc.get_executor());
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_TRUE(r.error().text.starts_with(c.wantPrefix)) << r.error().text;
    if (c.key.empty()) EXPECT_EQ(r.error().text, c.wantPrefix);
  }
  auto ok = newExchangeClient(testConfig("http://127.0.0.1:1"), testAccount(), ioc.get_executor());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->account().AccountID, "acct-1");
  EXPECT_EQ((*ok)->options().requestTimeout, 10s);  // the whole-request limit of signed calls
}

// ---- parameters, placement and signatures of every operation --------------------------------

TEST(ExchangeClient, EveryOperationSendsItsParametersInOrderAndSigned) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(exchangeClient&, const Context&)> run;
    std::string method;
    std::string path;
    std::vector<kv> params;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"limit with all options",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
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
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.placeOrder(ctx, "ETHUSDT", "SELL", "MARKET", "2", "", "", "cid-2", false);
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "POST", "/fapi/v3/order",
       {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "2"}, {"newClientOrderId", "cid-2"}},
       kOrderJSON},
      {"cancel by order id",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.cancelOrder(ctx, orderRef{"BTCUSDT", 7, "cid-7"});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", "7"}}, kOrderJSON},
      {"cancel by client order id",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.cancelOrder(ctx, orderRef{"BTCUSDT", 0, "cid-7"});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "cid-7"}}, kOrderJSON},
      {"query with neither id still names the client order id",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.queryOrder(ctx, orderRef{"BTCUSDT", 0, ""});
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", ""}}, kOrderJSON},
      {"open orders",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.fetchOpenOrders(ctx, "BTCUSDT");
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok()) co_return;
         EXPECT_EQ(r->size(), 2u);
         if (r->size() == 2) EXPECT_EQ((*r)[1].OrderID, 43);
       },
       "GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}},
       std::string("[") + kOrderJSON + R"(,{"orderId":43,"symbol":"BTCUSDT"}])"},
      {"create listen key",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.createListenKey(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (r.ok()) EXPECT_EQ(*r, "lk-123");
       },
       "POST", "/fapi/v3/listenKey", {}, R"({"listenKey":"lk-123"})"},
      {"keep listen key alive",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.keepAliveListenKey(ctx, "lk-123");
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "PUT", "/fapi/v3/listenKey", {{"listenKey", "lk-123"}}, ""},
      {"account",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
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
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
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
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.setPositionModeOneWay(ctx);
         EXPECT_TRUE(r.ok()) << errText(r);
       },
       "POST", "/fapi/v3/positionSide/dual", {{"dualSidePosition", "false"}}, R"({"code":200,"msg":"success"})"},
      {"funding income",
       [](exchangeClient& c, const Context& ctx) -> asio::awaitable<void> {
         auto r = co_await c.fetchFundingIncome(ctx, 1700000000000);
         EXPECT_TRUE(r.ok()) << errText(r);
         if (!r.ok() || r->size() != 2) co_return;
         EXPECT_EQ((*r)[0].Income, "-0.0125");
         EXPECT_EQ((*r)[0].Time, 1700000100000);
         EXPECT_EQ((*r)[0].key(), "9007199254740993|BTCUSDT|1700000100000");
         EXPECT_EQ((*r)[1].key(), "t-9|ETHUSDT|1700000200000");
       },
       "GET", "/fapi/v3/income", {{"incomeType", "FUNDING_FEE"}, {"startTime", "1700000000000"}, {"limit", "1000"}},
       R"([{"symbol":"BTCUSDT","incomeType":"FUNDING_FEE","income":"-0.0125","time":1700000100000,"tranId":9007199254740993},)"
       R"({"symbol":"ETHUSDT","incomeType":"FUNDING_FEE","income":"0.5","time":1700000200000,"tranId":"t-9"}])"},
  };

  runIo([&](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fake.reply = net::HttpServerResponse{200, {{"Content-Type", "application/json"}}, c.reply};
      size_t before = fake.seen.size();
      co_await c.run(*client, ctx);
      EXPECT_EQ(fake.seen.size(), before + 1);
      if (fake.seen.size() != before + 1) continue;
      const auto& req = fake.seen.back();
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.path, c.path);
      std::string text;
      if (c.method == "GET" || c.method == "DELETE") {
        EXPECT_TRUE(req.body.empty());
        EXPECT_FALSE(net::hasHeader(req.headers, "Content-Type"));
        text = req.query;
      } else {
        EXPECT_EQ(req.target, c.path);  // no "?" at all
        EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
        text = req.body;
      }
      expectSignedTail(parseForm(text), c.params, client->account());
    }
    // All of it on one kept-alive connection.
    EXPECT_EQ(fake.server.connectionsAccepted(), 1u);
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
    auto r = co_await client->placeOrder(ctx, "BTCUSDT", "BUY", "LIMIT", "1", "2", "", "a b&c=d", false);
    EXPECT_TRUE(r.ok()) << errText(r);
    if (fake.seen.size() != 1) co_return;
    EXPECT_NE(fake.seen[0].body.find("newClientOrderId=a+b%26c%3Dd&nonce="), std::string::npos) << fake.seen[0].body;
    // The escaped body decodes to the signed values; the signature covers the raw text.
    expectSignedTail(parseForm(fake.seen[0].body),
                     {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1"}, {"price", "2"},
                      {"newClientOrderId", "a b&c=d"}},
                     client->account());
    fake.server.stop();
  });
}

// ---- errors ---------------------------------------------------------------------------------

TEST(ExchangeClient, ApiErrorForms) {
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
    FakeExchange fake(ex);
    auto client = makeClient(ex, fake.url());
    if (!client) co_return;
    auto ctx = Context::background(ex);
    for (const auto& c : cases) {
      fake.reply = net::HttpServerResponse{c.status, {}, c.body};
      auto r = co_await client->cancelOrder(ctx, orderRef{"BTCUSDT", 7, ""});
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
    for (const auto& c : cases) {
      fake.reply = net::HttpServerResponse{200, {}, c.body};
      auto r = co_await client->queryOrder(ctx, orderRef{"BTCUSDT", 7, ""});
      auto got = errText(r);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, ErrorKind::decode) << c.body;
        EXPECT_TRUE(r.error().maybeSent) << c.body;
      }
      if (c.want.ends_with('*'))
        EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.body << " -> " << got;
      else
        EXPECT_EQ(got, c.want) << c.body;
    }
    // A list answer where an object came, and the reverse.
    fake.reply = net::HttpServerResponse{200, {}, kOrderJSON};
    auto open = co_await client->fetchOpenOrders(ctx, "BTCUSDT");
    EXPECT_TRUE(errText(open).starts_with("aster: GET /fapi/v3/openOrders: decode response: json: cannot decode object"))
        << errText(open);
    fake.reply = net::HttpServerResponse{200, {}, R"([{"symbol":"BTCUSDT","positionAmt":1}])"};
    auto risk = co_await client->fetchPositionRisk(ctx);
    EXPECT_EQ(errText(risk),
              R"(aster: GET /fapi/v3/positionRisk: decode response: json: cannot decode number 1 into "[0].positionAmt" (string))");
    // Calls that decode nothing ignore whatever body comes with a success.
    fake.reply = net::HttpServerResponse{200, {}, "<html>ok</html>"};
    EXPECT_TRUE((co_await client->keepAliveListenKey(ctx, "lk")).ok());
    EXPECT_TRUE((co_await client->setPositionModeOneWay(ctx)).ok());
    // Any status below 400 is a success.
    fake.reply = net::HttpServerResponse{202, {}, kOrderJSON};
    auto accepted = co_await client->queryOrder(ctx, orderRef{"BTCUSDT", 7, ""});
    EXPECT_TRUE(accepted.ok()) << errText(accepted);
    fake.server.stop();
  });
}

TEST(ExchangeClient, SigningAndBuildFailuresSendNothing) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto ctx = Context::background(ex);

    auto cfg = testConfig(fake.url());
    cfg.Domain.Name.clear();
    auto unsignable = newExchangeClient(cfg, testAccount(), ex);
    EXPECT_TRUE(unsignable.ok());
    if (unsignable.ok()) {
      auto r = co_await (*unsignable)->placeOrder(ctx, "BTCUSDT", "BUY", "MARKET", "1", "", "", "", false);
      EXPECT_TRUE(errText(r).starts_with("aster: sign POST /fapi/v3/order: typed data hash: ")) << errText(r);
    }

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
      auto port = gone.listen(0);
      EXPECT_TRUE(port.ok());
      deadURL = gone.url("http");
      gone.stop();
    }
    auto client = makeClient(ex, deadURL);
    if (!client) co_return;
    auto r = co_await client->fetchPositionRisk(ctx);
    EXPECT_TRUE(errText(r).starts_with("aster: GET /fapi/v3/positionRisk: ")) << errText(r);
    EXPECT_FALSE(errText(r).starts_with("aster: GET /fapi/v3/positionRisk: decode")) << errText(r);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::network);
      EXPECT_FALSE(r.error().maybeSent) << "nothing was written to a refused connection";
    }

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
    fake.hold = root.withCancel();
    fake.answered = root.withCancel();

    auto client = makeClient(ex, fake.url(), exchangeClientOptions{.requestTimeout = 200ms});
    if (!client) co_return;
    auto start = Clock::now();
    auto r = co_await client->fetchAccountInfo(root);
    EXPECT_EQ(errText(r), "aster: GET /fapi/v3/account: context deadline exceeded");
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::timeout);
      EXPECT_TRUE(r.error().maybeSent) << "the request was written whole before the wait for its answer ran out";
    }
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 10s);

    auto patient = makeClient(ex, fake.url());
    if (!patient) co_return;
    auto bounded = root.withTimeout(150ms);
    auto k = co_await patient->createListenKey(bounded);
    EXPECT_EQ(errText(k), "aster: POST /fapi/v3/listenKey: context deadline exceeded");
    EXPECT_EQ(fake.seen.size(), 2u);

    // Let the held handlers go and wait until the first has moved on before stopping.
    fake.hold->cancel();
    co_await fake.answered->wait();
    fake.server.stop();
  });
}

// ---- instrument list and precision ----------------------------------------------------------

namespace {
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
      auto [prec, found] = symbolPrecision(*info, c.symbol);
      EXPECT_EQ(found, c.found) << c.symbol;
      EXPECT_EQ(prec, c.want) << c.symbol;
    }
    fake.server.stop();
  });
}

TEST(ExchangeInfo, FailuresNameTheCall) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    FakeExchange fake(ex);
    auto ctx = Context::background(ex);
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

    auto canceled = ctx.withCancel();
    canceled.cancel();
    auto r = co_await fetchExchangeInfo(canceled, fake.url());
    EXPECT_EQ(errText(r), "aster: exchangeInfo: context canceled");

    auto bad = co_await fetchExchangeInfo(ctx, "::nonsense::");
    EXPECT_FALSE(bad.ok());
    fake.server.stop();
  });
}

// ---- small pieces ---------------------------------------------------------------------------

TEST(ExchangeRecords, OrderRefParams) {
  EXPECT_EQ((orderRef{"BTCUSDT", 7, "cid"}.params()), (std::vector<kv>{{"symbol", "BTCUSDT"}, {"orderId", "7"}}));
  EXPECT_EQ((orderRef{"BTCUSDT", -3, ""}.params()), (std::vector<kv>{{"symbol", "BTCUSDT"}, {"orderId", "-3"}}));
  EXPECT_EQ((orderRef{"BTCUSDT", 0, "cid"}.params()),
            (std::vector<kv>{{"symbol", "BTCUSDT"}, {"origClientOrderId", "cid"}}));
  EXPECT_EQ((orderRef{"BTCUSDT", 0, ""}.params()), (std::vector<kv>{{"symbol", "BTCUSDT"}, {"origClientOrderId", ""}}));
}

TEST(ExchangeRecords, DecimalTextParsing) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"0.1", 0.1}, {"0.00100000", 0.001}, {"1e-3", 0.001}, {"+2", 2}, {"-0.5", -0.5}, {"10", 10},
               {"", 0},      {"abc", 0},           {"1.5x", 0},     {" 1", 0}, {"inf", 0},     {"nan", 0},
               {"1e999", 0}, {"+", 0},             {"+-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseDecimalOrZero(c.text), c.want) << c.text;
}

TEST(ExchangeRecords, IncomeEntryKeys) {
  auto entries = json::decodeAs<std::vector<incomeEntry>>(
      R"([{"symbol":"BTCUSDT","time":5,"tranId":9007199254740993},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":9007199254740992},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":"x\"y"},)"
      R"({"symbol":"BTCUSDT","time":5,"tranId":1.50},)"
      R"({"symbol":"BTCUSDT","time":6,"tranId":1.5},)"
      R"({"symbol":"ETHUSDT","time":5}])");
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  ASSERT_EQ(entries->size(), 6u);
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"9007199254740993|BTCUSDT|5", "9007199254740992|BTCUSDT|5",
                                            "x\"y|BTCUSDT|5", "1.5|BTCUSDT|5", "1.5|BTCUSDT|6", "|ETHUSDT|5"}));
}

// ---- bounded peer texts, rate limits ----------------------------------------------------------

TEST(ExchangeClient, ErrorBodiesAreCutTo512Bytes) {
  const std::string page(5000, 'x');
  const std::string msg(700, 'm');
  auto e = apiError("POST", "/fapi/v3/order", 502, page);
  EXPECT_EQ(e.text, "aster: POST /fapi/v3/order: status 502: " + std::string(512, 'x') + "…[+4488 bytes]");
  auto coded = apiError("POST", "/fapi/v3/order", 400, R"({"code":-1100,"msg":")" + msg + R"("})");
  EXPECT_EQ(coded.text, "aster: POST /fapi/v3/order: 400 " + std::string(512, 'm') + "…[+188 bytes] (code -1100)");
  EXPECT_EQ(coded.code, -1100);
}

TEST(RateLimit, RetryAfterValues) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::from_time_t(1797416128);  // Wed, 16 Dec 2026 10:15:28 GMT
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
  EXPECT_EQ(utcTimeOfDay(1797416128000), "10:15:28 UTC");
  EXPECT_EQ(utcTimeOfDay(1797416128001), "10:15:29 UTC");  // the wait is not over before then
}

// A 429 or 418 starts a wait: the answer's error says until when, one line is logged, and until
// the end no signed request leaves for that account: calls fail at once, without a nonce used.
TEST(RateLimit, TheExchangeAsksToWaitAndNothingIsSentUntilThen) {
  const auto wall = std::chrono::system_clock::from_time_t(1797416128);  // 10:15:28 UTC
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
      exchangeClientOptions opts;
      opts.wallClock = [wall] { return wall; };
      auto client = makeClient(ex, fake.url(), opts);
      if (!client) co_return;
      auto ctx = Context::background(ex);
      fake.reply = net::HttpServerResponse{c.status, {}, R"({"code":-1003,"msg":"Too many requests."})"};
      if (!c.retryAfter.empty()) fake.reply.headers.emplace_back("Retry-After", c.retryAfter);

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
      auto second = co_await client->cancelOrder(ctx, orderRef{"BTCUSDT", 7, ""});
      auto third = co_await client->setPositionModeOneWay(ctx);
      EXPECT_EQ(errText(second), fmt::format("aster: DELETE /fapi/v3/order: not sent: the exchange asked to wait until "
                                             "{} (status {})",
                                             c.until, c.status));
      EXPECT_FALSE(third.ok());
      if (!third.ok()) EXPECT_EQ(third.error().kind, ErrorKind::rateLimited);
      EXPECT_EQ(fake.seen.size(), 1u);
      EXPECT_TRUE(client->rateLimited().has_value());
      EXPECT_EQ(logs.lines, (std::vector<std::string>{fmt::format(
                                "aster: account_id=\"acct-1\" rate limited by the exchange (status {}): no signed "
                                "request until {}",
                                c.status, c.until)}));
      fake.server.stop();
    });
  }
}

TEST(RateLimit, CallsGoOutAgainOnceTheWaitIsOver) {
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
    fake.reply = net::HttpServerResponse{200, {}, R"({"totalWalletBalance":"1"})"};
    EXPECT_TRUE(co_await client->waitRateLimit(ctx));
    EXPECT_GE(Clock::now(), limited->until);
    EXPECT_FALSE(client->rateLimited().has_value());
    auto again = co_await client->fetchAccountInfo(ctx);
    EXPECT_TRUE(again.ok()) << errText(again);
    EXPECT_EQ(fake.seen.size(), 2u);
    // A wait that the context ends returns false at once.
    fake.reply = net::HttpServerResponse{418, {}, ""};
    (void)co_await client->fetchAccountInfo(ctx);
    auto cancelled = ctx.withCancel();
    cancelled.cancel();
    EXPECT_FALSE(co_await client->waitRateLimit(cancelled));
    fake.server.stop();
  });
}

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
