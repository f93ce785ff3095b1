// Planted secrets (the signing key, the hub key given as a reference's default, the listen keys,
// proxy credentials) never reach a log line or an envelope of the real binary: through a full
// start-up behind a proxy with credentials, an order flow, a refused order, refused dials, an
// expired listen key and a refused hub dial, and through start-ups that fail on their
// configuration or their proxy setting.
#include <gtest/gtest.h>

#include "exchange/aster_records.hpp"
#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/tcp_fixtures.hpp"
#include "support/co.hpp"
#include "support/io_thread.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

const std::string kHubKey = "hubKeyPLANTEDq7Zx93mWv";
const std::string kProxyUser = "proxyUSERplanted";
const std::string kProxyPass = "proxyPASSplanted5521";
const std::string kProxyAuth = "Basic cHJveHlVU0VScGxhbnRlZDpwcm94eVBBU1NwbGFudGVkNTUyMQ==";  // user:pass above

// Waits until stderr holds `part` at least n times.
bool waitForCount(Process& p, const std::string& part, size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (p.stderrCount(part, 50ms) < n)
    if (std::chrono::steady_clock::now() > end) return false;
  return true;
}

// The texts that must not appear: each secret whole, and a piece of it past the few
// characters a masked form may show.
std::vector<std::string> forbidden(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const auto& s : secrets) {
    out.push_back(s);
    if (s.size() >= 16) out.push_back(s.substr(8, 8));
  }
  return out;
}

void expectClean(const std::string& what, const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : forbidden(secrets)) EXPECT_EQ(text.find(s), std::string::npos) << what << " shows " << s;
}

// A CONNECT proxy with credentials on a thread of its own.
class ProxyThread {
 public:
  ProxyThread() {
    io_.call([&] { proxy_.emplace(io_.executor(), kProxyAuth); });
  }
  ~ProxyThread() {
    io_.call([&] { proxy_->stop(); });
    io_.join();
  }
  std::string url() const {
    return "http://" + kProxyUser + ":" + kProxyPass + "@127.0.0.1:" + std::to_string(proxy_->port());
  }
  std::vector<std::string> targets() {
    return io_.call([&] { return proxy_->targets(); });
  }

 private:
  IoThread io_;
  std::optional<net::testing::TestProxy> proxy_;
};

}  // namespace

TEST(Secrets, NoneReachesALogLineOrAnEnvelope) {
  StackOptions so = quietMarket();
  so.hub.apiKey = kHubKey;
  Stack stack(so);
  ProxyThread proxy;
  const uint16_t exPort = stack.call([&] { return stack.exchange().port(); });
  // The exchange under a name that is not loopback, so every call goes through the proxy.
  const std::string exHost = "exchange.test:" + std::to_string(exPort);
  TempConfig cfg("name: aster-e2e\nvenue: aster\naster_rest_url: http://" + exHost + "\naster_ws_url: ws://" + exHost +
                 "\nzentory_ws_url: " + stack.hubWS() + "\nzentory_api_key: \"${H4_UNSET_HUB_KEY:-" + kHubKey +
                 "}\"\nreconnect_base_ms: 50\nreconnect_max_ms: 400\nuser_address: " + kTestAddress +
                 "\nsigner_address: " + kTestAddress + "\nsymbols:\n  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}\n");
  std::map<std::string, std::optional<std::string>> env = {
      {"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()},
      {"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}, {"all_proxy", proxy.url()},
      {"NO_PROXY", std::nullopt},  {"no_proxy", std::nullopt},    {"H4_UNSET_HUB_KEY", std::nullopt}};
  auto svc = startService(cfg, env);
  ASSERT_TRUE(svc->waitFor("zentory: connected cid=", 20s)) << svc->stderrText();
  ASSERT_TRUE(svc->waitFor("aster_userdata: account= connected listen_key=", 20s)) << svc->stderrText();
  ASSERT_TRUE(stack.serviceSubscribed());
  auto command = [&](const std::string& topic, const OrderPayload& p) { ASSERT_TRUE(stack.publishCommand(topic, p).ok()); };
  auto seen = [&](const std::string& topic) {
    return stack
        .waitForEnvelope([&](const Envelope& e) { return e.Topic == topic && e.Source == "aster-e2e"; }, 15s)
        .has_value();
  };

  // An order flow: placed, filled; another placed and cancelled.
  command("order.aster.demo.p1", newOrder("p1", "buy", 0.01, 49000));
  ASSERT_TRUE(seen("order.aster.demo.p1.open")) << svc->stderrText();
  stack.call([&] { stack.exchange().trade("BTCUSDT", 49000, 0.01); });
  EXPECT_TRUE(seen("order.aster.demo.p1.filled")) << svc->stderrText();
  command("order.aster.demo.p2", newOrder("p2", "sell", 0.01, 51000));
  ASSERT_TRUE(seen("order.aster.demo.p2.open")) << svc->stderrText();
  command("order.aster.demo.p2.cancel", newOrder("p2", "sell", 0.01, 51000));
  EXPECT_TRUE(seen("order.aster.demo.p2.cancelled")) << svc->stderrText();

  // A failed exchange call.
  stack.call([&] {
    stack.exchange().overrideRoute("POST", "/fapi/v3/order", 400, R"({"code":-2019,"msg":"Margin is insufficient."})");
  });
  command("order.aster.demo.p3", newOrder("p3", "buy", 0.01, 49000));
  EXPECT_TRUE(seen("order.aster.demo.p3.exception")) << svc->stderrText();
  stack.call([&] { stack.exchange().clearOverrides(); });

  // Refused dials of both exchange streams, then an expired listen key.
  stack.call([&] {
    stack.exchange().refuseNextDials(2, 503);
    stack.exchange().dropUserStreams();
    stack.exchange().dropMarketConnections();
  });
  EXPECT_TRUE(waitForCount(*svc, "bad handshake (HTTP 503)", 2, 20s)) << svc->stderrText();
  EXPECT_TRUE(waitForCount(*svc, "aster_userdata: account= connected listen_key=", 2, 20s)) << svc->stderrText();
  // The service logs "connected" once the handshake's answer arrives; the simulator registers the
  // stream under its key only when its own side of the upgrade resumes, which a busy machine can
  // delay past the expiry below.
  EXPECT_TRUE(stack.co<bool>([&]() -> asio::awaitable<bool> {
    auto ctx = Context::background(co_await asio::this_coro::executor);
    co_return co_await waitUntil(ctx, [&] { return stack.exchange().userConnections() == 1; }, 20s);
  }));
  stack.call([&] {
    for (const auto& k : stack.exchange().listenKeys(kTestAddress)) stack.exchange().expireListenKey(k);
  });
  EXPECT_TRUE(waitForCount(*svc, "aster_userdata: account= listenKeyExpired", 1, 20s)) << svc->stderrText();
  EXPECT_TRUE(waitForCount(*svc, "aster_userdata: account= connected listen_key=", 3, 20s)) << svc->stderrText();

  // A refused hub dial.
  stack.call([&] {
    stack.hub().refuseNextDial(409);
    stack.hub().dropConnections("");
  });
  EXPECT_TRUE(waitForCount(*svc, "zentory: REJECTED (409)", 1, 20s)) << svc->stderrText();
  EXPECT_TRUE(waitForCount(*svc, "zentory: connected cid=", 2, 20s)) << svc->stderrText();

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait(10s), 0);

  // The proxy carried the exchange's traffic, with the credentials.
  auto targets = proxy.targets();
  EXPECT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, exHost);

  std::vector<std::string> secrets = {kTestKey, kHubKey, kProxyUser, kProxyPass};
  auto requests = stack.call([&] { return stack.exchange().requests(); });
  size_t keys = 0;
  for (const auto& r : requests) {
    if (r.method != "POST" || r.path != "/fapi/v3/listenKey" || r.status != 200) continue;
    auto k = json::decodeAs<ListenKeyResponse>(r.answer);
    if (k.ok() && !k->ListenKey.empty()) {
      secrets.push_back(k->ListenKey);
      ++keys;
    }
  }
  EXPECT_GE(keys, 1u);

  const std::string logs = svc->stderrText();
  expectClean("the log", logs, secrets);
  // The listen key's head is all that shows.
  EXPECT_GE(svc->stderrCount("aster_userdata: account= connected listen_key="), 3u);
  auto published = stack.call([&] { return stack.hub().published(); });
  size_t ours = 0;
  for (const auto& p : published) {
    if (p.env.Source != "aster-e2e") continue;
    ++ours;
    expectClean("envelope on " + p.env.Topic, p.env.Topic + " " + p.env.Payload.text, secrets);
  }
  EXPECT_GT(ours, 0u);
}

// Start-ups that fail: the fatal line names the problem without the secret in it.
TEST(Secrets, NoneReachesAFatalStartUpLine) {
  const std::string planted = "0x9f8e7d6c5b4a39281706f5e4d3c2b1a0ffeeddccbbaa99887766554433221100";
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  } cases[] = {
      {"a secret default behind an invalid reference", "private_key_hex: \"${ K:-" + planted + "}\"\n", {},
       "aster: config: config line 1: invalid reference ${ K:-***} (write $$ for a literal $)"},
      {"an expanded secret that does not fit its key", "book_depth: \"${H4_PLANTED}\"\n", {{"H4_PLANTED", planted}},
       "aster: config: config line 1: cannot decode \"0x9f***\" into book_depth (integer)"},
      {"a proxy setting that does not parse",
       "aster_rest_url: http://exchange.test:9\nsymbols:\n  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}\n",
       {{"HTTP_PROXY", "http://" + kProxyUser + ":" + kProxyPass + "@[bad"}, {"NO_PROXY", std::nullopt}},
       "aster: exchangeInfo: aster: exchangeInfo: invalid proxy address http://prox***:***@[bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig cfg(c.yaml);
    auto env = c.env;
    env["H4_UNSET"] = std::nullopt;
    auto svc = startService(cfg, env);
    auto code = svc->wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string logs = svc->stderrText();
    EXPECT_NE(logs.find(c.want), std::string::npos) << logs;
    expectClean("the log", logs, {planted, kTestKey, kProxyUser, kProxyPass});
  }
}
