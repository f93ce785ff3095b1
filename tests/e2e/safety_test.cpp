// The real binary when the exchange misbehaves: it asks to wait (429), its clock is off, it never
// answers at start; and the process itself: SIGPIPE ignored.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

// A stack with a quiet market and the service connected and subscribed.
class Running {
 public:
  explicit Running(StackOptions so = quietMarket()) : stack(so), cfg(stack.config()) {
    svc = startService(cfg);
    connected = stack.serviceReady(*svc);
  }
  ~Running() {
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(10s), 0);
  }

  void command(const std::string& topic, const OrderPayload& p) {
    Status st = stack.publishCommand(topic, p);
    EXPECT_TRUE(st.ok()) << st.error().text;
  }
  // The first envelope the service published on topic.
  std::optional<OrderPayload> update(const std::string& topic, std::chrono::milliseconds timeout = 15s) {
    auto env = stack.waitForEnvelope([&](const Envelope& e) { return e.Topic == topic && e.Source == "aster-e2e"; },
                                     timeout);
    if (!env) return std::nullopt;
    auto p = json::decodeAs<OrderPayload>(env->Payload.text);
    if (!p.ok()) return std::nullopt;
    return p.value();
  }
  Stack stack;
  TempConfig cfg;
  std::unique_ptr<Process> svc;
  bool connected = false;
};

std::string message(const OrderPayload& p) { return metaText(p, "message"); }

}  // namespace

// A 429 with Retry-After: the command that got it and every command until the end of the wait
// get an exception saying until when, with nothing sent; one line says the wait began; then
// orders go through again.
TEST(ExchangeLimits, RateLimitedCommandsFailAtOnceUntilTheWaitIsOver) {
  Running r;
  ASSERT_TRUE(r.connected) << r.svc->stderrText();
  r.stack.call([&] { r.stack.exchange().RateLimit({429, 1, "2", "/fapi/v3/order"}); });

  r.command("order.aster.demo.r1", newOrder("r1", "buy", 0.01, 49000));
  auto first = r.update("order.aster.demo.r1.exception");
  ASSERT_TRUE(first) << r.svc->stderrText();
  const auto answeredBy = std::chrono::steady_clock::now();
  EXPECT_NE(message(*first).find("429 Too many requests"), std::string::npos) << message(*first);
  EXPECT_NE(message(*first).find("the exchange asked to wait until "), std::string::npos) << message(*first);
  EXPECT_NE(message(*first).find(" UTC"), std::string::npos) << message(*first);

  r.command("order.aster.demo.r2", newOrder("r2", "buy", 0.01, 49000));
  auto second = r.update("order.aster.demo.r2.exception");
  ASSERT_TRUE(second) << r.svc->stderrText();
  EXPECT_NE(message(*second).find("not sent: the exchange asked to wait until "), std::string::npos)
      << message(*second);
  EXPECT_NE(message(*second).find("(status 429)"), std::string::npos) << message(*second);
  EXPECT_EQ(r.stack.exchangeRequests("POST", "/fapi/v3/order"), 1u);
  EXPECT_EQ(r.svc->stderrCount("rate limited by the exchange (status 429): no signed request until "), 1u)
      << r.svc->stderrText();

  // Past the two seconds asked for, orders reach the exchange again.
  std::this_thread::sleep_until(answeredBy + 2500ms);
  r.command("order.aster.demo.r3", newOrder("r3", "buy", 0.01, 49000));
  EXPECT_TRUE(r.update("order.aster.demo.r3.open")) << r.svc->stderrText();
  EXPECT_EQ(r.stack.exchangeRequests("POST", "/fapi/v3/order"), 2u);
}

// The exchange's clock runs 30 s ahead and it accepts nonces within 5 s of it: the service
// follows its clock from the first signed request on, and says so.
TEST(ExchangeLimits, NoncesFollowASkewedExchangeClock) {
  StackOptions so = quietMarket();
  so.exchange.clockSkew = 30s;
  so.exchange.nonceWindow = 5s;
  Running r(so);
  ASSERT_TRUE(r.connected) << r.svc->stderrText();
  EXPECT_TRUE(r.svc->waitFor("aster: local clock is 30.", 5s)) << r.svc->stderrText();
  EXPECT_NE(r.svc->stderrText().find("s behind the exchange's — nonces and timestamps follow the exchange's clock"),
            std::string::npos);
  EXPECT_TRUE(r.svc->waitFor("aster_userdata: account= connected listen_key=", 10s)) << r.svc->stderrText();
  r.command("order.aster.demo.s1", newOrder("s1", "buy", 0.01, 49000));
  EXPECT_TRUE(r.update("order.aster.demo.s1.open")) << r.svc->stderrText();
  // No signed request was refused for its timestamp.
  auto refused = r.stack.call([&] {
    size_t n = 0;
    for (const auto& q : r.stack.exchange().requests()) n += q.answer.find("-1021") != std::string::npos;
    return n;
  });
  EXPECT_EQ(refused, 0u);
}

// An exchange that takes the instrument-list request and never answers: start-up gives up after
// 10 s with the fatal error.
TEST(ExchangeLimits, InstrumentListThatNeverComesIsFatalAfterTenSeconds) {
  SilentListener listener;
  const std::string silent = "http://" + listener.addr();

  Stack stack(quietMarket());
  TempConfig cfg("name: aster-e2e\nvenue: aster\naster_rest_url: " + silent + "\naster_ws_url: ws://127.0.0.1:1\n" +
                 "zentory_ws_url: " + stack.hubWS() + "\nsymbols:\n  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}\n");
  auto svc = startService(cfg);
  auto code = svc->wait(40s);
  ASSERT_TRUE(code.has_value()) << svc->stderrText();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(svc->stderrText().find("aster: exchangeInfo: aster: exchangeInfo: context deadline exceeded"),
            std::string::npos)
      << svc->stderrText();
}

// A peer that closes its end turns a write into an error, never a SIGPIPE that kills the process.
TEST(Process, IgnoresSigpipe) {
  Running r;
  ASSERT_TRUE(r.connected) << r.svc->stderrText();
  std::ifstream status("/proc/" + std::to_string(r.svc->pid()) + "/status");
  std::string line;
  unsigned long long ignored = 0;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1))) << std::hex << ignored;
}
