// The simulated exchange's REST side: request checks, order life cycles, account figures.
#include <cmath>

#include "fixture.hpp"

namespace aster::simtest {
namespace {

using ::testing::Test;

// Returns the venue error code from a JSON body, or 0 when the body is not JSON, not an object, or
// has no "code" member. A success body therefore compares equal to the code 0 that the case tables
// give for accepted requests.
int64_t code(const std::string& body) {
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("code")) return 0;
  return v.as_object().at("code").as_int64();
}

// Adds nothing to SimFixture. Each test sets opts before start(), then uses the fixture's signing
// client against a paused market with no random walk and BTCUSDT starting at 100.
class RestTest : public SimFixture {};

// Each case sends one signed request, bent one way. It checks the HTTP status, the venue code,
// that exactly one request was logged, and whether the simulator judged the signature valid.
TEST_F(RestTest, SignedRequestsAreCheckedLikeTheVenue) {
  const std::string other = "0x00000000000000000000000000000000000000cc";
  // User 0x..bb may be signed for only by 0x..cc. So the last case, acting as 0x..bb with the
  // fixture key's own signer, is refused with 401 -2015 even though its signature verifies.
  opts.signers["0x00000000000000000000000000000000000000bb"] = other;
  start();
  // Nonces are in microseconds, so the stale and future nonces below are the simulator's seconds,
  // moved by 120 s, times 1,000,000.
  const int64_t nowS = sim->nowMs() / 1000;
  struct Case {
    const char* name;
    std::string method;
    Bend bend;
    int status;
    int64_t code;
    bool signatureValid;
  };
  // A status of 0 means the status is not compared. The valid POST's code is overridden below,
  // because switching to one-way mode when already one-way answers -4059.
  const std::vector<Case> cases = {
      {"valid GET", "GET", {}, 200, 0, true},
      {"valid POST", "POST", {}, 0, 0, true},  // status checked below: -4059, one-way already
      {"tampered signature", "GET", {.tamperSignature = true}, 400, -1022, false},
      {"signer names another address", "GET", {.signerAddress = other}, 400, -1022, false},
      {"nonce two minutes old", "GET", {.nonce = (nowS - 120) * 1000000}, 400, -1021, true},
      {"nonce two minutes ahead", "GET", {.nonce = (nowS + 120) * 1000000}, 400, -1021, true},
      {"GET with a body", "GET", {.wrongPlace = true}, 400, -1101, false},
      {"POST with a query", "POST", {.wrongPlace = true}, 400, -1101, false},
      {"no signature", "GET", {.dropSignature = true}, 400, -1102, false},
      {"signer not allowed for the user", "GET", {.user = "0x00000000000000000000000000000000000000bb"}, 401, -2015, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused requests are logged as well, so the count must grow by exactly one whatever the
    // outcome.
    size_t before = sim->requestCount();
    // GET cases read the account with no parameters. POST cases set dualSidePosition=false, the
    // form-body route.
    std::string path = c.method == "GET" ? "/fapi/v3/account" : "/fapi/v3/positionSide/dual";
    std::vector<KV> params;
    if (c.method == "POST") params = {{"dualSidePosition", "false"}};
    auto r = run(call(c.method, path, params, c.bend));
    if (c.status) EXPECT_EQ(r.status, c.status) << r.body;
    // A POST with its parameters in the right place passes every check and reaches the handler,
    // which answers -4059. A wrong-place POST is stopped earlier with -1101.
    if (c.method == "POST" && !c.bend.wrongPlace) EXPECT_EQ(code(r.body), -4059) << r.body;
    else EXPECT_EQ(code(r.body), c.code) << r.body;
    ASSERT_EQ(sim->requestCount(), before + 1);
    // signatureValid records verification only. The nonce cases and the not-allowed-signer case
    // keep a valid signature although the request is refused.
    EXPECT_EQ(sim->requests().back().signatureValid, c.signatureValid);
  }

  // A nonce is good once per signer.
  const int64_t nonce = sim->nowMs() * 1000 + 777;
  // The same nonce from the same signer is accepted once. The replay gets 400 -1023.
  auto first = run(call("GET", "/fapi/v3/account", {}, {.nonce = nonce}));
  auto again = run(call("GET", "/fapi/v3/account", {}, {.nonce = nonce}));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(code(again.body), -1023);

  // The request is recorded with its parameters in the order sent.
  auto last = sim->requests().back();
  // The call passes no parameters of its own, so the logged list holds just what signing appended:
  // nonce, user, signer, signature, in that order.
  ASSERT_EQ(last.params.size(), 4u);
  EXPECT_EQ(last.params[0].Key, "nonce");
  EXPECT_EQ(last.params[1].Key, "user");
  EXPECT_EQ(last.params[2].Key, "signer");
  EXPECT_EQ(last.params[3].Key, "signature");
  EXPECT_EQ(last.param("user"), kUser);
}

TEST_F(RestTest, BadOrdersAndUnknownOrdersGetVenueErrors) {
  start();
  // LIMIT orders get timeInForce GTC. An empty price leaves the price out, which makes the "limit
  // without price" case.
  auto order = [](std::string qty, std::string price, std::string type = "LIMIT", std::string symbol = "BTCUSDT") {
    std::vector<KV> p = {{"symbol", symbol}, {"side", "BUY"}, {"type", type}, {"quantity", qty}};
    if (!price.empty()) p.push_back({"price", price});
    if (type == "LIMIT") p.push_back({"timeInForce", "GTC"});
    return p;
  };
  struct Case {
    const char* name;
    std::string method;
    std::vector<KV> params;
    int64_t code;
  };
  // With BTCUSDT's precisions of 2 (price) and 3 (quantity): too many decimals gives -1111, text
  // that is not a plain decimal (even "1e-3") gives -1100, and zero gives -4003 or -4001.
  // Oversized numbers must come back as -1100, not wrap around.
  const std::vector<Case> cases = {
      {"quantity beyond its decimals", "POST", order("0.0001", "99.00"), -1111},
      {"quantity not a number", "POST", order("1e-3", "99.00"), -1100},
      {"quantity zero", "POST", order("0.000", "99.00"), -4003},
      {"price beyond its decimals", "POST", order("1", "99.001"), -1111},
      {"price not a number", "POST", order("1", "abc"), -1100},
      {"price zero", "POST", order("1", "0"), -4001},
      // 18 digits and more: refused as out of range, never an overflow.
      {"18-digit quantity", "POST", order("999999999999999999", "99.00"), -1100},
      {"18-digit quantity with decimals", "POST", order("123456789012345678.123", "99.00"), -1100},
      {"17-digit quantity that only its decimals overflow", "POST", order("99999999999999999", "99.00"), -1100},
      {"18-digit price", "POST", order("1", "999999999999999999"), -1100},
      {"19-digit price", "POST", order("1", "9999999999999999999.00"), -1100},
      {"quantity beyond the largest order", "POST", order("1152921504606846.975", "99.00"), -1013},
      {"limit without price", "POST", order("1", ""), -1102},
      {"market with a price", "POST", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"}, {"price", "1"}}, -1106},
      {"unknown symbol", "POST", order("1", "99.00", "LIMIT", "DOGEUSDT"), -1121},
      {"unknown order type", "POST", order("1", "99.00", "STOP"), -1116},
      {"query unknown order id", "GET", {{"symbol", "BTCUSDT"}, {"orderId", "42"}}, -2013},
      {"query unknown client id", "GET", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "nope"}}, -2013},
      {"cancel unknown order", "DELETE", {{"symbol", "BTCUSDT"}, {"orderId", "42"}}, -2011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes to /fapi/v3/order. Only the method changes between placing, querying and
    // cancelling.
    auto r = run(call(c.method, "/fapi/v3/order", c.params));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(code(r.body), c.code) << r.body;
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    ASSERT_FALSE(ec);
    // Each error body must be a JSON object whose msg member is a string.
    EXPECT_TRUE(v.as_object().at("msg").is_string());
  }
  // No refused place call may leave an open order behind.
  EXPECT_EQ(sim->account(kUser).openOrders, 0u);
}

// A BUY limit at 99.00 sits below the best ask, so it rests NEW. Fills come only from prints
// injected with sim->trade.
TEST_F(RestTest, LimitOrderRestsThenFillsPartlyThenFully) {
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    auto ws = co_await dial("/ws/" + key);
    auto placed = (co_await callJSON("POST", "/fapi/v3/order",
                                     {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1.000"},
                                      {"price", "99.00"}, {"timeInForce", "GTC"}, {"newClientOrderId", "c1"}}))
                      .as_object();
    EXPECT_EQ(str(placed, "status"), "NEW");
    EXPECT_EQ(str(placed, "clientOrderId"), "c1");
    EXPECT_EQ(str(placed, "origQty"), "1.000");
    EXPECT_EQ(str(placed, "price"), "99.00");
    EXPECT_EQ(str(placed, "executedQty"), "0.000");
    const int64_t id = integer(placed, "orderId");

    // The user stream first reports the new order, with both order status X and execution type x
    // NEW.
    auto isNew = co_await readUntil(ws, event("ORDER_TRADE_UPDATE"));
    EXPECT_EQ(str(isNew.at("o").as_object(), "X"), "NEW");
    EXPECT_EQ(str(isNew.at("o").as_object(), "x"), "NEW");

    // A print through the bid fills part of the order.
    sim->trade("BTCUSDT", 99.00, 0.4);
    auto part = co_await readUntil(ws, event("ORDER_TRADE_UPDATE"));
    // Only checks that the event time E is an integer; the value is not used.
    integer(part, "E");
    const auto& o = part.at("o").as_object();
    EXPECT_EQ(str(o, "s"), "BTCUSDT");
    EXPECT_EQ(str(o, "c"), "c1");
    EXPECT_EQ(str(o, "S"), "BUY");
    EXPECT_EQ(str(o, "o"), "LIMIT");
    EXPECT_EQ(str(o, "f"), "GTC");
    EXPECT_EQ(str(o, "q"), "1.000");
    EXPECT_EQ(str(o, "p"), "99.00");
    EXPECT_DOUBLE_EQ(num(o, "ap"), 99);
    EXPECT_EQ(str(o, "x"), "TRADE");
    EXPECT_EQ(str(o, "X"), "PARTIALLY_FILLED");
    EXPECT_EQ(integer(o, "i"), id);
    EXPECT_EQ(str(o, "l"), "0.400");
    EXPECT_EQ(str(o, "z"), "0.400");
    EXPECT_EQ(str(o, "L"), "99.00");
    // The order rested, so the fill pays the maker rate: 0.4 * 99 * makerFeeRate.
    EXPECT_NEAR(num(o, "n"), 0.4 * 99 * opts.makerFeeRate, 1e-8);
    EXPECT_EQ(str(o, "N"), "USDT");
    EXPECT_GT(integer(o, "T"), 0);

    // Each trade is followed by an ACCOUNT_UPDATE. A long of 0.4 entered at 99, marked at 100,
    // shows unrealized 0.4 * (100 - 99) = 0.4.
    auto acctUpd = co_await readUntil(ws, event("ACCOUNT_UPDATE"));
    const auto& pos = acctUpd.at("a").as_object().at("P").as_array().at(0).as_object();
    EXPECT_EQ(str(pos, "s"), "BTCUSDT");
    EXPECT_EQ(str(pos, "pa"), "0.400");
    EXPECT_DOUBLE_EQ(num(pos, "ep"), 99);
    EXPECT_NEAR(num(pos, "up"), 0.4 * (100 - 99), 1e-8);
    EXPECT_EQ(str(pos, "ps"), "BOTH");

    // A larger print below the bid fills the rest at the order's price.
    sim->trade("BTCUSDT", 98.50, 5);
    auto full = co_await readUntil(ws, event("ORDER_TRADE_UPDATE"));
    EXPECT_EQ(str(full.at("o").as_object(), "X"), "FILLED");
    // The remaining 0.600 (1.000 - 0.400) fills at the order's 99.00, not at the print's 98.50.
    EXPECT_EQ(str(full.at("o").as_object(), "l"), "0.600");
    EXPECT_EQ(str(full.at("o").as_object(), "z"), "1.000");
    EXPECT_EQ(str(full.at("o").as_object(), "L"), "99.00");

    auto queried = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(id)}})).as_object();
    EXPECT_EQ(str(queried, "status"), "FILLED");
    EXPECT_EQ(str(queried, "executedQty"), "1.000");
    EXPECT_DOUBLE_EQ(num(queried, "avgPrice"), 99);
    // A lookup by origClientOrderId resolves to the same orderId as a lookup by id.
    auto byClient = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "c1"}})).as_object();
    EXPECT_EQ(integer(byClient, "orderId"), id);
    EXPECT_TRUE((co_await callJSON("GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}})).as_array().empty());

    // Position, account and income after the fills (mark 100).
    auto risk = (co_await callJSON("GET", "/fapi/v3/positionRisk", {})).as_array();
    CO_ASSERT_TRUE((risk.size()) == (1u));
    const auto& r = risk[0].as_object();
    EXPECT_EQ(str(r, "positionAmt"), "1.000");
    EXPECT_DOUBLE_EQ(num(r, "entryPrice"), 99);
    EXPECT_EQ(str(r, "markPrice"), "100.00");
    EXPECT_NEAR(num(r, "unRealizedProfit"), 1, 1e-8);
    EXPECT_EQ(str(r, "marginType"), "cross");
    EXPECT_EQ(str(r, "positionSide"), "BOTH");
    // These str() calls only require the members to be present as strings; their values are not
    // checked.
    str(r, "liquidationPrice");
    str(r, "isolatedMargin");

    // Both fills paid the maker rate on 1.000 at 99 in total, so fees = 99 * makerFeeRate.
    const double fees = 99 * opts.makerFeeRate;
    auto info = (co_await callJSON("GET", "/fapi/v3/account", {})).as_object();
    // The wallet starts at 10000 and loses the fees. Margin balance adds the unrealized 1.
    // Available balance further subtracts the initial margin: mark 100 times 1.000, divided by
    // leverage.
    EXPECT_NEAR(num(info, "totalWalletBalance"), 10000 - fees, 1e-7);
    EXPECT_NEAR(num(info, "totalUnrealizedProfit"), 1, 1e-7);
    EXPECT_NEAR(num(info, "totalMarginBalance"), 10001 - fees, 1e-7);
    EXPECT_NEAR(num(info, "availableBalance"), 10001 - fees - 100.0 / opts.leverage, 1e-7);

    // One COMMISSION entry per fill, so two, summing to minus the fees.
    auto income = (co_await callJSON("GET", "/fapi/v3/income", {{"incomeType", "COMMISSION"}, {"limit", "1000"}})).as_array();
    CO_ASSERT_TRUE((income.size()) == (2u));
    double sum = 0;
    for (auto& e : income) sum += num(e.as_object(), "income");
    EXPECT_NEAR(sum, -fees, 1e-7);
  }());
}

TEST_F(RestTest, MarketOrdersFillAtOnceAndReduceOnlyNeverGrowsAPosition) {
  start();
  run([&]() -> awaitable<void> {
    auto order = [](std::string side, std::string type, std::string qty, bool reduceOnly, std::string price = "") {
      std::vector<KV> p = {{"symbol", "BTCUSDT"}, {"side", side}, {"type", type}, {"quantity", qty}};
      // The comma operator pushes both price and timeInForce, and only when a price is given.
      if (!price.empty()) p.push_back({"price", price}), p.push_back({"timeInForce", "GTC"});
      if (reduceOnly) p.push_back({"reduceOnly", "true"});
      return p;
    };
    // Quantity "2" is accepted without trailing decimals. A market buy fills at once at the best
    // ask.
    auto bought = (co_await callJSON("POST", "/fapi/v3/order", order("BUY", "MARKET", "2", false))).as_object();
    EXPECT_EQ(str(bought, "status"), "FILLED");
    EXPECT_EQ(str(bought, "executedQty"), "2.000");
    EXPECT_DOUBLE_EQ(num(bought, "avgPrice"), 100.01);  // the best ask

    // Refused: larger than the position, or in the direction that would grow it.
    auto tooLarge = co_await call("POST", "/fapi/v3/order", order("SELL", "MARKET", "3", true));
    EXPECT_EQ(tooLarge.status, 400);
    EXPECT_EQ(code(tooLarge.body), -2022);
    auto grows = co_await call("POST", "/fapi/v3/order", order("BUY", "MARKET", "1", true));
    EXPECT_EQ(code(grows.body), -2022);

    auto reduced = (co_await callJSON("POST", "/fapi/v3/order", order("SELL", "MARKET", "1.5", true))).as_object();
    EXPECT_EQ(str(reduced, "status"), "FILLED");
    EXPECT_DOUBLE_EQ(num(reduced, "avgPrice"), 99.99);  // the best bid
    auto view = sim->account(kUser);
    // Selling 1.5 of 2 leaves 0.5. The entry price stays at the buy's 100.01.
    EXPECT_DOUBLE_EQ(view.positions["BTCUSDT"].amount, 0.5);
    EXPECT_DOUBLE_EQ(view.positions["BTCUSDT"].entryPrice, 100.01);
    auto pnl = (co_await callJSON("GET", "/fapi/v3/income", {{"incomeType", "REALIZED_PNL"}})).as_array();
    CO_ASSERT_TRUE((pnl.size()) == (1u));
    // Realized PnL on the closed part: 1.5 * (99.99 - 100.01) = -0.03.
    EXPECT_NEAR(num(pnl[0].as_object(), "income"), 1.5 * (99.99 - 100.01), 1e-8);

    // A resting reduce-only order ends "EXPIRED" once the position it would reduce is gone.
    auto resting = (co_await callJSON("POST", "/fapi/v3/order", order("SELL", "LIMIT", "0.5", true, "105.00"))).as_object();
    EXPECT_EQ(str(resting, "status"), "NEW");
    // A plain market sell of 0.5 closes the position. The resting reduce-only sell then has
    // nothing to reduce and ends EXPIRED, and the flat position is gone from the account view.
    co_await callJSON("POST", "/fapi/v3/order", order("SELL", "MARKET", "0.5", false));
    auto after = (co_await callJSON("GET", "/fapi/v3/order",
                                    {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(integer(resting, "orderId"))}}))
                     .as_object();
    EXPECT_EQ(str(after, "status"), "EXPIRED");
    EXPECT_TRUE(sim->account(kUser).positions.empty());
  }());
}

TEST_F(RestTest, PostOnlyThatWouldTakeExpiresAndRestingOrdersFillWhenTheMarketCrosses) {
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    auto ws = co_await dial("/ws/" + key);
    auto gtx = [](std::string price) {
      return std::vector<KV>{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1"},
                             {"price", price}, {"timeInForce", "GTX"}};
    };
    // A GTX buy at 100.01 meets the best ask and would take. It expires with nothing executed, and
    // the stream reports the EXPIRED order by the same id.
    auto taker = (co_await callJSON("POST", "/fapi/v3/order", gtx("100.01"))).as_object();
    EXPECT_EQ(str(taker, "status"), "EXPIRED");
    EXPECT_EQ(str(taker, "executedQty"), "0.000");
    auto expired = co_await readUntil(ws, [](const bj::object& o) {
      return o.contains("o") && o.at("o").as_object().at("X").as_string() == "EXPIRED";
    });
    EXPECT_EQ(integer(expired.at("o").as_object(), "i"), integer(taker, "orderId"));
    EXPECT_TRUE(sim->account(kUser).positions.empty());

    auto maker = (co_await callJSON("POST", "/fapi/v3/order", gtx("99.50"))).as_object();
    EXPECT_EQ(str(maker, "status"), "NEW");
    sim->setPrice("BTCUSDT", 99.00);  // best ask 99.01 now under the bid
    // The resting GTX bid at 99.50 fills once the market crosses it.
    auto filled = co_await readUntil(ws, [](const bj::object& o) {
      return o.contains("o") && o.at("o").as_object().at("X").as_string() == "FILLED";
    });
    // The fill is at the order's own 99.50 with m true as the maker side. Its fee is 1 * 99.5 *
    // makerFeeRate.
    EXPECT_EQ(str(filled.at("o").as_object(), "L"), "99.50");
    EXPECT_TRUE(filled.at("o").as_object().at("m").as_bool());
    EXPECT_NEAR(num(filled.at("o").as_object(), "n"), 99.5 * opts.makerFeeRate, 1e-8);

    // Cancel: once, then the order is unknown to cancel.
    std::vector<KV> far = {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"quantity", "1"},
                           {"price", "120.00"}, {"timeInForce", "GTC"}, {"newClientOrderId", "far"}};
    co_await callJSON("POST", "/fapi/v3/order", far);
    // Only the far sell is open now; the GTX bid has filled.
    EXPECT_EQ((co_await callJSON("GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}})).as_array().size(), 1u);
    auto canceled = (co_await callJSON("DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "far"}})).as_object();
    EXPECT_EQ(str(canceled, "status"), "CANCELED");
    auto ev = co_await readUntil(ws, [](const bj::object& o) {
      return o.contains("o") && o.at("o").as_object().at("X").as_string() == "CANCELED";
    });
    EXPECT_EQ(str(ev.at("o").as_object(), "c"), "far");
    // The order is already canceled, so a second cancel is answered as an unknown order, -2011.
    auto twice = co_await call("DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "far"}});
    EXPECT_EQ(code(twice.body), -2011);
  }());
}

TEST_F(RestTest, FundingIsBookedAsIncomeAndReported) {
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    auto ws = co_await dial("/ws/" + key);
    // Opens a long of 2 at the best ask, so funding below is charged on a position.
    co_await callJSON("POST", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "2"}});
    const double wallet = sim->account(kUser).walletBalance;
    sim->setFundingRate("BTCUSDT", 0.001);
    // The ACCOUNT_UPDATE carries reason m FUNDING_FEE and the unchanged position of 2.000.
    sim->settleFunding("BTCUSDT");
    auto upd = co_await readUntil(ws, [](const bj::object& o) {
      return o.contains("a") && o.at("a").as_object().at("m").as_string() == "FUNDING_FEE";
    });
    EXPECT_EQ(str(upd.at("a").as_object().at("P").as_array().at(0).as_object(), "pa"), "2.000");

    const int64_t weekAgo = sim->nowMs() - 7 * 24 * 3600 * 1000LL;
    auto income = (co_await callJSON("GET", "/fapi/v3/income",
                                     {{"incomeType", "FUNDING_FEE"}, {"startTime", std::to_string(weekAgo)}, {"limit", "1000"}}))
                      .as_array();
    CO_ASSERT_TRUE((income.size()) == (1u));
    const auto& e = income[0].as_object();
    EXPECT_EQ(str(e, "symbol"), "BTCUSDT");
    EXPECT_EQ(str(e, "incomeType"), "FUNDING_FEE");
    // Funding is amount times mark times rate: 2 * 100 * 0.001 = 0.2. It is taken from the wallet
    // and booked as negative income.
    EXPECT_NEAR(num(e, "income"), -2 * 100 * 0.001, 1e-8);  // a long pays a positive rate
    EXPECT_TRUE(e.at("tranId").is_int64());
    EXPECT_GT(integer(e, "time"), weekAgo);
    EXPECT_NEAR(sim->account(kUser).walletBalance, wallet - 0.2, 1e-8);

    // Entries before startTime are left out.
    auto later = (co_await callJSON("GET", "/fapi/v3/income",
                                    {{"incomeType", "FUNDING_FEE"}, {"startTime", std::to_string(sim->nowMs() + 1000)}}))
                     .as_array();
    EXPECT_TRUE(later.empty());
  }());
}

TEST_F(RestTest, ExchangeInfoListsInstrumentsWithTheirFilters) {
  // ETHUSDT copies BTCUSDT but with its own precisions and a tick of 0.5, so the two listings must
  // differ.
  auto eth = btc();
  eth.symbol = "ETHUSDT";
  eth.pricePrecision = 1;
  eth.quantityPrecision = 4;
  eth.tickSize = 0.5;
  opts.instruments.push_back(eth);
  start();
  auto r = run(plainGet(*http, ctx, sim->restURL() + "/fapi/v3/exchangeInfo"));
  ASSERT_EQ(r.status, 200);
  auto symbols = bj::parse(r.body).as_object().at("symbols").as_array();
  ASSERT_EQ(symbols.size(), 2u);
  for (auto& s : symbols) {
    auto& o = s.as_object();
    bool isEth = o.at("symbol").as_string() == "ETHUSDT";
    EXPECT_EQ(integer(o, "pricePrecision"), isEth ? 1 : 2);
    EXPECT_EQ(integer(o, "quantityPrecision"), isEth ? 4 : 3);
    std::map<std::string, bj::object> filters;
    for (auto& f : o.at("filters").as_array()) filters[std::string(f.at("filterType").as_string())] = f.as_object();
    // BTC shows a tick of 0.01 and a step of 0.001, matching its precisions 2 and 3. ETH's step of
    // 0.0001 follows its quantity precision 4, while its tick is the configured 0.5.
    EXPECT_EQ(str(filters["PRICE_FILTER"], "tickSize"), isEth ? "0.5" : "0.01");
    EXPECT_EQ(str(filters["LOT_SIZE"], "stepSize"), isEth ? "0.0001" : "0.001");
    str(filters["PRICE_FILTER"], "minPrice");
    str(filters["LOT_SIZE"], "maxQty");
  }
  // The tick is enforced.
  auto off = run(call("POST", "/fapi/v3/order",
                      {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1"}, {"price", "99.3"}, {"timeInForce", "GTC"}}));
  // 99.3 fits ETH's one price decimal but is not a multiple of the 0.5 tick, so it is refused with
  // -1013.
  EXPECT_EQ(code(off.body), -1013);
}

TEST_F(RestTest, RateLimitSwitchAnswers429And418) {
  start();
  run([&]() -> awaitable<void> {
    struct Step {
      const char* name;
      std::string path;
      int status;
      std::string retryAfter;  // "-": no header
    };
    // Two 429s with Retry-After on /fapi/v3/order only, then a 418 without one anywhere.
    sim->RateLimit({429, 2, "3", "/fapi/v3/order"});
    const Step first[] = {
        {"another path goes through", "/fapi/v3/account", 200, "-"},
        {"first limited", "/fapi/v3/order", 429, "3"},
        {"second limited", "/fapi/v3/order", 429, "3"},
        {"then answered again", "/fapi/v3/order", 400, "-"},  // the order itself is incomplete
    };
    for (const auto& st : first) {
      // Each step is a bare signed GET. Once the limit is used up, /fapi/v3/order answers 400
      // because the query lacks its parameters.
      auto r = co_await call("GET", st.path, {});
      EXPECT_EQ(r.status, st.status) << st.name << ": " << r.body;
      // A missing header reads as an empty string, shown as "-" to match the table.
      const std::string ra = r.header("Retry-After");
      EXPECT_EQ(ra.empty() ? "-" : ra, st.retryAfter) << st.name;
      if (st.status == 429) EXPECT_EQ(code(r.body), -1003) << st.name;
    }
    // One 418 on any path, with no Retry-After header.
    sim->RateLimit({418, 1, "", ""});
    auto banned = co_await call("GET", "/fapi/v3/positionRisk", {});
    EXPECT_EQ(banned.status, 418);
    EXPECT_EQ(banned.header("Retry-After"), "");
    EXPECT_EQ(code(banned.body), -1003);
    EXPECT_EQ(sim->requests().back().status, 418);  // recorded like any other
    // Public calls are never limited by the switch.
    sim->RateLimit({429, 5, "1", ""});
    auto t = co_await plainGet(*http, ctx, sim->restURL() + "/fapi/v3/time");
    EXPECT_EQ(t.status, 200);
  }());
}

TEST_F(RestTest, SkewedClockShowsInTimeAndNonceWindow) {
  // The venue's clock runs 90 s ahead, and nonces must fall within 5 s of it.
  opts.clockSkew = std::chrono::seconds(90);
  opts.nonceWindow = std::chrono::seconds(5);
  start();
  run([&]() -> awaitable<void> {
    const int64_t local = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    auto t = co_await plainGet(*http, ctx, sim->restURL() + "/fapi/v3/time");
    boost::system::error_code ec;
    auto v = bj::parse(t.body, ec);
    CO_ASSERT_TRUE(!ec);
    // serverTime should lead the local clock by 90000 ms, with 2000 ms allowed for the round trip.
    EXPECT_NEAR(static_cast<double>(integer(v.as_object(), "serverTime") - local), 90000, 2000);
    // A nonce from the local clock is outside the venue's window; one from its clock is not.
    auto stale = co_await call("GET", "/fapi/v3/account", {}, {.nonce = local * 1000});
    EXPECT_EQ(code(stale.body), -1021);
    auto fresh = co_await call("GET", "/fapi/v3/account", {}, {.nonce = sim->nowMs() * 1000});
    EXPECT_EQ(fresh.status, 200) << fresh.body;
  }());
}

TEST_F(RestTest, RequestLogKeepsTheMostRecent) {
  // The log keeps three entries while requestCount keeps counting. After five calls (n = 0..4)
  // only n = 2, 3 and 4 remain.
  opts.requestLogLimit = 3;
  start();
  run([&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) co_await call("GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}, {"n", std::to_string(i)}});
    EXPECT_EQ(sim->requestCount(), 5u);
    auto kept = sim->requests();
    CO_ASSERT_TRUE(kept.size() == 3u);
    EXPECT_EQ(kept.front().param("n"), "2");
    EXPECT_EQ(kept.back().param("n"), "4");
    // Positions count every request; those no longer kept are skipped.
    auto from0 = co_await sim->waitForRequest(ctx.withTimeout(std::chrono::seconds(1)), "GET", "/fapi/v3/openOrders", 0);
    CO_ASSERT_TRUE(from0.ok());
    EXPECT_EQ(from0.value().param("n"), "2");
    auto from4 = co_await sim->waitForRequest(ctx.withTimeout(std::chrono::seconds(1)), "GET", "/fapi/v3/openOrders", 4);
    CO_ASSERT_TRUE(from4.ok());
    EXPECT_EQ(from4.value().param("n"), "4");
  }());
}

TEST(InstrumentList, Parses) {
  // The text form is comma-separated SYMBOL:pricePrecision:quantityPrecision with an optional
  // fourth field for the start price, as ETHUSDT's 2500 shows.
  auto ok = sim::parseInstrumentList("BTCUSDT:2:3,ETHUSDT:1:4:2500");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok.value().size(), 2u);
  EXPECT_EQ(ok.value()[1].symbol, "ETHUSDT");
  EXPECT_EQ(ok.value()[1].pricePrecision, 1);
  EXPECT_EQ(ok.value()[1].quantityPrecision, 4);
  EXPECT_EQ(ok.value()[1].startPrice, 2500);
  // Refused: empty text, missing fields, a non-numeric precision, five fields, and a price
  // precision of 9.
  for (const char* bad : {"", "BTCUSDT", "BTCUSDT:2", "BTCUSDT:x:3", "BTCUSDT:2:3:4:5", "BTCUSDT:9:3"})
    EXPECT_FALSE(sim::parseInstrumentList(bad).ok()) << bad;
  auto js = sim::parseInstrumentJSON(R"([{"symbol":"SOLUSDT","pricePrecision":3,"quantityPrecision":1,"tickSize":0.005}])");
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(js.value()[0].tickSize, 0.005);
  // The JSON form reads tickSize, and an entry without a symbol is refused.
  EXPECT_FALSE(sim::parseInstrumentJSON(R"([{"pricePrecision":3}])").ok());
}

}  // namespace
}  // namespace aster::simtest
