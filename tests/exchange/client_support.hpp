#pragma once
// The exchange client's tests share these: a test account and key, a loopback exchange that
// records what it is sent and answers with a scripted reply, and the check of a signed tail.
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
#include "exchangesim/units.hpp"
#include "net/server.hpp"
#include "support/logs.hpp"
#include "support/run.hpp"

namespace aster::exchange_testing {

using namespace std::chrono_literals;
using aster::testing::runIo;

inline const std::string kKeyHex = "0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1";
inline const std::string kUser = "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e";

inline EIP712Domain testDomain() {
  return {"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
}

inline PrivateKey testKey() {
  auto k = keyFromHex(kKeyHex);
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : PrivateKey{};
}

inline AccountConfig testAccount() { return {"acct-1", kUser, addressFromKey(testKey()), kKeyHex}; }

inline Config testConfig(std::string restURL) {
  Config c;
  c.AsterRestURL = std::move(restURL);
  c.Domain = testDomain();
  return c;
}

// A query or form text back into its ordered parameters.
inline std::vector<KV> parseForm(std::string_view text) {
  std::vector<KV> out;
  EXPECT_TRUE(sim::parseParams(text, out)) << text;
  return out;
}

// The signed tail: nonce, user, signer and a signature that recovers to the account's signer
// over the raw text of everything before it.
inline void expectSignedTail(const std::vector<KV>& got, const std::vector<KV>& callerParams, const AccountConfig& acct) {
  ASSERT_EQ(got.size(), callerParams.size() + 4);
  EXPECT_EQ(std::vector<KV>(got.begin(), got.begin() + static_cast<long>(callerParams.size())), callerParams);
  const auto* tail = &got[callerParams.size()];
  EXPECT_EQ(tail[0].Key, "nonce");
  int64_t nonce = 0;
  auto [p, ec] = std::from_chars(tail[0].Value.data(), tail[0].Value.data() + tail[0].Value.size(), nonce);
  EXPECT_TRUE(ec == std::errc() && p == tail[0].Value.data() + tail[0].Value.size()) << tail[0].Value;
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(nonce / 1000000, nowSec);
  EXPECT_GE(nonce / 1000000, nowSec - 60);
  EXPECT_EQ(tail[1], (KV{"user", acct.UserAddress}));
  EXPECT_EQ(tail[2], (KV{"signer", acct.SignerAddress}));
  EXPECT_EQ(tail[3].Key, "signature");
  EXPECT_EQ(tail[3].Value.size(), 132u);
  auto raw = buildRawQueryString(std::vector<KV>(got.begin(), got.end() - 1));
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

inline std::shared_ptr<ExchangeClient> makeClient(Executor ex, const std::string& url, ExchangeClientOptions opts = {}) {
  auto c = newExchangeClient(testConfig(url), testAccount(), std::move(ex), opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
  return c.ok() ? c.value() : nullptr;
}

inline std::string errText(const Status& s) { return s.ok() ? "<ok>" : s.error().text; }
template <class T>
inline std::string errText(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

inline const char* const kOrderJSON =
    R"({"orderId":42,"clientOrderId":"cid-1","symbol":"BTCUSDT","status":"NEW","side":"BUY","type":"LIMIT",)"
    R"("price":"100000.1","origQty":"0.5","executedQty":"0","avgPrice":"0.00000","updateTime":1700000000123,)"
    R"("timeInForce":"GTC","cumQuote":"0"})";

}  // namespace aster::exchange_testing
