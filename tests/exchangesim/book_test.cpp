// The simulated exchange holding thousands of resting orders: queries, cancels, client-id reuse,
// fills and the available balance checked against a model of the book kept by the test.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fixture.hpp"

namespace aster::simtest {
namespace {

// What the test expects of one order. Prices in cents, quantities in thousandths (both
// instruments have 2 price and 3 quantity decimals).
struct Want {
  int64_t id = 0;
  std::string symbol;
  bool buy = true;
  int64_t priceC = 0;
  int64_t qtyM = 0;
  int64_t filledM = 0;
  std::string status = "NEW";
  std::string cloid;  // as answered (the venue names orders sent without one)
  bool reduceOnly = false;
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
  int64_t left() const { return qtyM - filledM; }
};

std::string units(int64_t v, int decimals) {
  int64_t scale = decimals == 2 ? 100 : 1000;
  return fmt::format("{}.{:0{}}", v / scale, v % scale, decimals);
}

int64_t code(const std::string& body) {
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("code")) return 0;
  return v.as_object().at("code").as_int64();
}

class BookTest : public SimFixture {
 protected:
  std::vector<Want> model;  // in order id order

  Want* byId(int64_t id) {
    auto it = std::find_if(model.begin(), model.end(), [&](const Want& w) { return w.id == id; });
    return it == model.end() ? nullptr : &*it;
  }

  // Margin held by open orders: remaining quantity × price over the leverage, reduce-only free.
  double orderMargin() const {
    double m = 0;
    for (auto& w : model)
      if (w.open() && !w.reduceOnly) m += static_cast<double>(w.left()) / 1000 * static_cast<double>(w.priceC) / 100;
    return m / opts.leverage;
  }
  size_t openCount() const {
    return static_cast<size_t>(std::count_if(model.begin(), model.end(), [](const Want& w) { return w.open(); }));
  }

  void checkBalance(const char* when) {
    SCOPED_TRACE(when);
    auto v = sim->account(kUser);
    double pos = v.positions.count("BTCUSDT") ? v.positions["BTCUSDT"].amount : 0;
    double want = v.walletBalance + v.unrealizedProfit - std::fabs(pos) * sim->price("BTCUSDT") / opts.leverage - orderMargin();
    EXPECT_NEAR(v.availableBalance, want, 1e-6);
    EXPECT_EQ(v.openOrders, openCount());
  }

  // An openOrders answer against the model: same orders, oldest first, same fill state.
  void checkOpenList(const bj::value& answer, const std::string& symbol) {
    SCOPED_TRACE("openOrders " + symbol);
    ASSERT_TRUE(answer.is_array());
    const auto& list = answer.as_array();
    std::vector<const Want*> want;
    for (auto& w : model)
      if (w.open() && (symbol.empty() || w.symbol == symbol)) want.push_back(&w);
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& o = list[i].as_object();
      ASSERT_EQ(integer(o, "orderId"), want[i]->id) << "at " << i;
      EXPECT_EQ(str(o, "symbol"), want[i]->symbol);
      EXPECT_EQ(str(o, "clientOrderId"), want[i]->cloid);
      EXPECT_EQ(str(o, "status"), want[i]->status);
      EXPECT_EQ(str(o, "price"), units(want[i]->priceC, 2));
      EXPECT_EQ(str(o, "executedQty"), units(want[i]->filledM, 3));
    }
  }

  awaitable<bj::object> place(std::string symbol, bool buy, int64_t priceC, int64_t qtyM, std::string cloid,
                              bool reduceOnly = false) {
    std::vector<KV> p = {{"symbol", symbol}, {"side", buy ? "BUY" : "SELL"}, {"type", "LIMIT"},
                         {"quantity", units(qtyM, 3)}, {"price", units(priceC, 2)}, {"timeInForce", "GTC"}};
    if (!cloid.empty()) p.push_back({"newClientOrderId", cloid});
    if (reduceOnly) p.push_back({"reduceOnly", "true"});
    auto v = co_await callJSON("POST", "/fapi/v3/order", p);
    if (!v.is_object()) co_return bj::object{};
    auto o = v.as_object();
    Want w;
    w.id = integer(o, "orderId");
    w.symbol = symbol;
    w.buy = buy;
    w.priceC = priceC;
    w.qtyM = qtyM;
    w.cloid = str(o, "clientOrderId");
    w.reduceOnly = reduceOnly;
    w.status = str(o, "status");
    if (!cloid.empty()) EXPECT_EQ(w.cloid, cloid);
    model.push_back(w);
    co_return o;
  }
};

TEST_F(BookTest, ThousandsOfRestingOrdersStayRightThroughCancelsAndFills) {
  auto eth = btc();
  eth.symbol = "ETHUSDT";
  eth.startPrice = 50;
  opts.instruments = {btc(), eth};
  opts.startingBalance = 100000;
  start();
  run([&]() -> awaitable<void> {
    // Buys rest under the bid (90.00-98.99), sells over the ask (101.00-109.99); every fourth
    // order goes without a client id.
    const int n = 2400;
    for (int i = 0; i < n; ++i) {
      bool buy = i % 2 == 0;
      int64_t priceC = buy ? 9000 + (i * 7) % 900 : 10100 + (i * 11) % 900;
      std::string cloid = i % 4 == 3 ? "" : fmt::format("o{}", i);
      auto o = co_await place("BTCUSDT", buy, priceC, 1 + i % 5, cloid);
      CO_ASSERT_TRUE(str(o, "status") == "NEW");
    }
    for (int i = 0; i < 20; ++i) {
      auto o = co_await place("ETHUSDT", i % 2 == 0, i % 2 == 0 ? 4500 + i : 5500 + i, 10, fmt::format("e{}", i));
      CO_ASSERT_TRUE(str(o, "status") == "NEW");
    }
    checkOpenList(co_await callJSON("GET", "/fapi/v3/openOrders", {}), "");
    checkOpenList(co_await callJSON("GET", "/fapi/v3/openOrders", {{"symbol", "ETHUSDT"}}), "ETHUSDT");
    checkBalance("all resting");

    // A client id is taken while its order is open, whatever the symbol; a client id is looked
    // up in the symbol asked for only.
    auto dup = co_await call("POST", "/fapi/v3/order",
                             {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "0.010"},
                              {"price", "45.00"}, {"timeInForce", "GTC"}, {"newClientOrderId", "o1200"}});
    EXPECT_EQ(code(dup.body), -4116) << dup.body;
    auto wrongSymbol = co_await call("GET", "/fapi/v3/order", {{"symbol", "ETHUSDT"}, {"origClientOrderId", "o1200"}});
    EXPECT_EQ(code(wrongSymbol.body), -2013) << wrongSymbol.body;

    // Cancel every third order: by client id where it has one, by order id otherwise.
    for (size_t i = 0; i < model.size(); i += 3) {
      auto& w = model[i];
      std::vector<KV> p = {{"symbol", w.symbol}};
      if (w.cloid.starts_with("sim")) p.push_back({"orderId", std::to_string(w.id)});
      else p.push_back({"origClientOrderId", w.cloid});
      auto c = (co_await callJSON("DELETE", "/fapi/v3/order", p)).as_object();
      EXPECT_EQ(integer(c, "orderId"), w.id);
      EXPECT_EQ(str(c, "status"), "CANCELED");
      w.status = "CANCELED";
    }
    checkOpenList(co_await callJSON("GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}}), "BTCUSDT");
    checkBalance("after cancels");

    // A cancelled order's client id can be used again; the newest order answers to it, the old
    // one stays queryable by its id and cannot be cancelled twice.
    const Want old = model[0];
    CO_ASSERT_TRUE(old.cloid == "o0" && old.status == "CANCELED");
    auto again = co_await place("BTCUSDT", true, 9100, 2, "o0");
    CO_ASSERT_TRUE(str(again, "status") == "NEW");
    auto byClient = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"origClientOrderId", "o0"}})).as_object();
    EXPECT_EQ(integer(byClient, "orderId"), model.back().id);
    EXPECT_EQ(str(byClient, "status"), "NEW");
    auto oldById = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(old.id)}})).as_object();
    EXPECT_EQ(str(oldById, "status"), "CANCELED");
    auto twice = co_await call("DELETE", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(old.id)}});
    EXPECT_EQ(code(twice.body), -2011) << twice.body;

    // A print at 97.00 fills buys at or above it, best price first, then oldest; its size runs
    // one thousandth into an order after the first forty, which stays partly filled.
    const int64_t printC = 9700;
    std::vector<Want*> crossing;
    for (auto& w : model)
      if (w.open() && w.symbol == "BTCUSDT" && w.buy && w.priceC >= printC) crossing.push_back(&w);
    std::stable_sort(crossing.begin(), crossing.end(), [](const Want* a, const Want* b) { return a->priceC > b->priceC; });
    int64_t printM = 1;
    size_t k = 0;
    for (; k < crossing.size() && (k < 40 || crossing[k]->left() < 2); ++k) printM += crossing[k]->left();
    CO_ASSERT_TRUE(k < crossing.size());
    sim->trade("BTCUSDT", 97.00, static_cast<double>(printM) / 1000);
    int64_t left = printM, longM = 0;
    std::vector<int64_t> filledIds;
    for (auto* w : crossing) {
      if (left <= 0) break;
      int64_t q = std::min(left, w->left());
      w->filledM += q;
      w->status = w->left() == 0 ? "FILLED" : "PARTIALLY_FILLED";
      if (w->left() == 0) filledIds.push_back(w->id);
      left -= q;
      longM += q;
    }
    CO_ASSERT_TRUE(left == 0 && filledIds.size() >= 3);
    EXPECT_EQ(crossing[k]->status, "PARTIALLY_FILLED");
    EXPECT_NEAR(sim->account(kUser).positions["BTCUSDT"].amount, static_cast<double>(longM) / 1000, 1e-9);
    for (size_t i = 0; i < 3; ++i) {
      auto q = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(filledIds[i])}})).as_object();
      EXPECT_EQ(str(q, "status"), "FILLED");
      EXPECT_EQ(str(q, "executedQty"), str(q, "origQty"));
    }
    checkOpenList(co_await callJSON("GET", "/fapi/v3/openOrders", {{"symbol", "BTCUSDT"}}), "BTCUSDT");
    checkBalance("after the print");

    // Reduce-only sells far above the market hold no margin while the long lasts.
    std::vector<int64_t> reduceIds;
    for (int i = 0; i < 5; ++i) {
      auto o = co_await place("BTCUSDT", false, 30000, 100, "", true);
      CO_ASSERT_TRUE(str(o, "status") == "NEW");
      reduceIds.push_back(integer(o, "orderId"));
    }
    checkBalance("with reduce-only orders");

    // The bid moves over every resting sell: they fill whole, oldest first, taking the long
    // through zero, and the reduce-only sells then end expired.
    int64_t sellsM = 0;
    for (auto& w : model)
      if (w.open() && w.symbol == "BTCUSDT" && !w.buy && !w.reduceOnly) {
        sellsM += w.left();
        w.filledM = w.qtyM;
        w.status = "FILLED";
      }
    CO_ASSERT_TRUE(sellsM > longM);
    for (auto id : reduceIds) byId(id)->status = "EXPIRED";
    sim->setPrice("BTCUSDT", 120.00);
    EXPECT_NEAR(sim->account(kUser).positions["BTCUSDT"].amount, static_cast<double>(longM - sellsM) / 1000, 1e-9);
    auto expired = (co_await callJSON("GET", "/fapi/v3/order", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(reduceIds[0])}})).as_object();
    EXPECT_EQ(str(expired, "status"), "EXPIRED");
    checkOpenList(co_await callJSON("GET", "/fapi/v3/openOrders", {}), "");
    checkBalance("after the market crossed the sells");

    // The account endpoint reports the same order margin.
    auto info = (co_await callJSON("GET", "/fapi/v3/account", {})).as_object();
    EXPECT_NEAR(num(info, "totalOpenOrderInitialMargin"), orderMargin(), 1e-6);
  }());
}

}  // namespace
}  // namespace aster::simtest
