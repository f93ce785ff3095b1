// The stream wired to the account's real REST client on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/aster_exchange.hpp"
#include "user_stream_support.hpp"

namespace aster {
namespace {

using namespace userdata_testing;

// The account name, passed both as the AccountConfig name and to newUserDataConn, so the stream's
// log lines and the REST client belong to the same account.
constexpr const char* kAccount = "acct-1";

// Keeps a NoProxyEnv and a LogCapture alive for each test's whole run, so log lines are collected
// from setup to teardown.
class UserStreamClient : public ::testing::Test {
 protected:
  NoProxyEnv noProxy;
  LogCapture logs;
};

// Wired to the real REST client: the key comes from a signed POST /fapi/v3/listenKey and is
// refreshed with a signed PUT carrying it.
TEST_F(UserStreamClient, RealExchangeClientCreatesAndRefreshesTheKey) {
  runIo([&](Executor ex) -> asio::awaitable<void> {
    UserDataEndpoint endpoint(ex);
    std::vector<net::HttpServerRequest> rest;
    // Records every REST request in arrival order, so the test can check that the POST came before
    // the PUT; any other path gets a 404.
    endpoint.setHandler([&](const net::HttpServerRequest& r) -> asio::awaitable<net::HttpServerResponse> {
      rest.push_back(r);
      if (r.method == "POST" && r.path == "/fapi/v3/listenKey")
        co_return net::HttpServerResponse{200, {}, R"({"listenKey":"wiredKey0001"})"};
      if (r.method == "PUT" && r.path == "/fapi/v3/listenKey") co_return net::HttpServerResponse{200, {}, "{}"};
      co_return net::HttpServerResponse{404, {}, "no"};
    });
    // One hex private key both yields the signer address through addressFromKey and is handed to
    // the client as the account's key string.
    const std::string keyHex = "0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1";
    auto priv = keyFromHex(keyHex);
    CO_ASSERT_TRUE(priv.ok());
    Config cfg;
    cfg.AsterRestURL = endpoint.url("http");
    cfg.AsterWSURL = endpoint.url("ws");
    cfg.Domain = {"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
    // Short back-off bounds, so a failed attempt would be retried within the test's waits.
    cfg.ReconnectBaseMs = 10;
    cfg.ReconnectMaxMs = 40;
    AccountConfig acct{kAccount, "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e", addressFromKey(*priv), keyHex};
    auto client = newExchangeClient(cfg, acct, ex);
    CO_ASSERT_TRUE(client.ok());

    auto orders = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
    auto accounts = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
    UserStreamOptions opts;
    // A 30 ms keepalive period, so the first signed PUT arrives while waitUntil is still polling
    // instead of after the configured period.
    opts.keepAlivePeriod = 30ms;
    auto conn = newUserDataConn(cfg, kAccount, client.value(), orders, accounts, nullptr, opts);
    auto root = Context::background(ex);
    auto runCtx = root.withCancel();
    bool ended = false;
    // run is spawned detached; ended shows when it has returned after cancellation.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await conn->run(runCtx);
          ended = true;
        },
        asio::detached);
    auto puts = [&] {
      return std::count_if(rest.begin(), rest.end(), [](const auto& r) { return r.method == "PUT"; });
    };
    // Waiting for one socket and at least one PUT means rest holds at least two entries, so
    // rest[0] and rest[1] below can be read.
    CO_ASSERT_TRUE(co_await waitUntil(root, [&] { return endpoint.conns.size() == 1 && puts() >= 1; }));
    EXPECT_EQ(endpoint.paths, std::vector<std::string>{"/ws/wiredKey0001"});
    EXPECT_EQ(rest[0].method, "POST");
    // rfind(prefix, 0) == 0 is a starts-with check: the POST body carries no listenKey, only the
    // signed parameters, led by nonce.
    EXPECT_EQ(rest[0].body.rfind("nonce=", 0), 0u) << rest[0].body;  // only the signing parameters
    EXPECT_EQ(rest[1].method, "PUT");
    // The refresh body leads with the key from the POST answer, followed by the signing
    // parameters.
    EXPECT_EQ(rest[1].body.rfind("listenKey=wiredKey0001&", 0), 0u) << rest[1].body;
    EXPECT_TRUE(co_await endpoint.send(0, orderEventFor("wired")));
    EXPECT_TRUE(co_await waitUntil(root, [&] { return orders->size() == 1; }));
    EXPECT_EQ(popCid(*orders), "wired");
    // Cancelling runCtx must make run return; the 2 s bound turns a hang into a failure.
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(root, [&] { return ended; }, 2s));
  });
}

}  // namespace
}  // namespace aster
