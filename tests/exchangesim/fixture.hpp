#pragma once
// A simulated exchange on loopback and a client that signs like the service does.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "exchange/aster_signing.hpp"
#include "exchangesim/sim.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/co.hpp"
#include "support/run.hpp"

namespace aster::simtest {

namespace bj = boost::json;
using asio::awaitable;

inline constexpr const char* kKeyHex = "0x1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr const char* kUser = "0x00000000000000000000000000000000000000aA";

inline sim::InstrumentConfig btc() {
  sim::InstrumentConfig ic;
  ic.symbol = "BTCUSDT";
  ic.pricePrecision = 2;
  ic.quantityPrecision = 3;
  ic.startPrice = 100;
  return ic;
}

// How a test bends a request away from what the service sends.
struct Bend {
  std::optional<int64_t> nonce;        // sign with this nonce
  std::string signerAddress;           // name this signer instead of the key's address
  std::string user;                    // act as this user
  bool tamperSignature = false;        // change one digit of the signature
  bool dropSignature = false;
  bool wrongPlace = false;             // GET/DELETE: params in the body; POST/PUT: in the query
};

class SimFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  Context ctx = Context::background(io.get_executor());
  std::unique_ptr<sim::SimExchange> sim;
  std::unique_ptr<net::HttpClient> http;
  AccountConfig acct;
  PrivateKey key;
  sim::SimOptions opts;
  int64_t nonceCounter = 0;

  void SetUp() override {
    key = keyFromHex(kKeyHex).value();
    acct.AccountID = "A";
    acct.UserAddress = kUser;
    acct.SignerAddress = addressFromKey(key);
    acct.PrivateKeyHex = kKeyHex;
    opts.instruments = {btc()};
    opts.marketPaused = true;
    opts.randomWalk = false;
  }

  void TearDown() override {
    sim.reset();
    http.reset();
  }

  void start() {
    sim = std::make_unique<sim::SimExchange>(io.get_executor(), opts);
    ASSERT_TRUE(sim->listen(0).ok());
    http = std::make_unique<net::HttpClient>(io.get_executor());
  }

  template <class T>
  T run(awaitable<T> aw) {
    return testing::runCo(io, std::move(aw));
  }

  // Signs and sends like the service's REST client: signParams, then the escaped rendering in
  // the query (GET, DELETE) or as a form body (POST, PUT).
  awaitable<net::HttpResponse> call(std::string method, std::string path, std::vector<KV> params, Bend bend = {}) {
    auto r = co_await send(std::move(method), std::move(path), std::move(params), bend);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    co_return r.ok() ? r.value() : net::HttpResponse{};
  }

  // The same, with the transport's failure as the result and the client's deadline given.
  awaitable<Result<net::HttpResponse>> send(std::string method, std::string path, std::vector<KV> params,
                                            Bend bend = {}, Clock::duration timeout = std::chrono::seconds(5)) {
    AccountConfig a = acct;
    if (!bend.signerAddress.empty()) a.SignerAddress = bend.signerAddress;
    if (!bend.user.empty()) a.UserAddress = bend.user;
    // A manual clock needs nonces from the simulator's time; otherwise the service's own.
    Result<std::vector<KV>> signedList =
        bend.nonce ? signParamsWithNonce(params, a, key, opts.domain, *bend.nonce)
        : opts.clock ? signParamsWithNonce(params, a, key, opts.domain, sim->nowMs() * 1000 + (nonceCounter++ % 1000))
                     : signParams(params, a, key, opts.domain);
    EXPECT_TRUE(signedList.ok());
    auto list = signedList.value();
    if (bend.tamperSignature) {
      auto& sig = list.back().Value;
      sig[10] = sig[10] == '0' ? '1' : '0';
    }
    if (bend.dropSignature) list.pop_back();
    std::string text = buildQueryString(list);
    net::HttpRequest req;
    req.method = method;
    req.url = sim->restURL() + path;
    bool inQuery = method == "GET" || method == "DELETE";
    if (bend.wrongPlace) inQuery = !inQuery;
    if (inQuery) {
      req.url += "?" + text;
    } else {
      req.body = text;
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    req.timeout = timeout;
    co_return co_await http->request(ctx, req);
  }

  awaitable<bj::value> callJSON(std::string method, std::string path, std::vector<KV> params, int wantStatus = 200) {
    auto r = co_await call(method, path, std::move(params));
    EXPECT_EQ(r.status, wantStatus) << method << " " << path << ": " << r.body;
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    co_return v;
  }

  awaitable<std::string> createListenKey() {
    auto v = co_await callJSON("POST", "/fapi/v3/listenKey", {});
    co_return std::string(v.as_object().at("listenKey").as_string());
  }

  awaitable<std::shared_ptr<net::WsConn>> dial(std::string path) {
    auto c = co_await net::WsConn::dial(ctx, sim->wsURL() + path);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    if (!c.ok()) co_return nullptr;
    c.value()->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    co_return c.value();
  }

  // Reads messages until one is an object that pred accepts; null when the read fails.
  static awaitable<bj::object> readUntil(std::shared_ptr<net::WsConn> ws, std::function<bool(const bj::object&)> pred) {
    for (;;) {
      auto m = co_await ws->read();
      if (!m.ok()) {
        ADD_FAILURE() << "read: " << m.error().text;
        co_return bj::object{};
      }
      boost::system::error_code ec;
      auto v = bj::parse(m.value(), ec);
      if (!ec && v.is_object() && pred(v.as_object())) co_return v.as_object();
    }
  }
  static std::function<bool(const bj::object&)> event(std::string type) {
    return [type](const bj::object& o) {
      auto* e = o.if_contains("e");
      return e && e->is_string() && e->as_string() == type;
    };
  }
};

// A plain request; a transport failure is a test failure and an empty response.
inline awaitable<net::HttpResponse> plainGet(net::HttpClient& http, const Context& ctx, std::string url) {
  auto r = co_await http.request(ctx, net::HttpRequest{"GET", url, {}, {}, std::chrono::seconds(5)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  co_return r.ok() ? r.value() : net::HttpResponse{};
}

inline std::string str(const bj::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v || !v->is_string()) {
    ADD_FAILURE() << "member " << k << " is not a string in " << bj::serialize(o);
    return {};
  }
  return std::string(v->as_string());
}
inline int64_t integer(const bj::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v || !v->is_int64()) {
    ADD_FAILURE() << "member " << k << " is not an integer in " << bj::serialize(o);
    return 0;
  }
  return v->as_int64();
}
inline double num(const bj::object& o, const char* k) { return std::stod(str(o, k)); }

}  // namespace aster::simtest
