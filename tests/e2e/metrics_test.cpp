// The service's own endpoint through the real binary: /metrics, /healthz and /readyz on
// metrics_addr, before and after start-up, and the counters of one order's life.
#include <gtest/gtest.h>

#include <regex>

#include "hub/wire.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

// The JSON with every RFC 3339 time replaced by "T", so that it compares exactly.
std::string timesOut(const std::string& body) {
  // Matches a quoted UTC time given to the whole second with a trailing Z; a time with fractional
  // seconds or an offset is left as it is, so the exact comparison would then fail. The pattern is
  // static so that it is compiled only once.
  static const std::regex t(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(body, t, "\"T\"");
}

// The value of one series line of the exposition ("name{labels}" exactly), or -1.
double seriesValue(const std::string& text, const std::string& series) {
  // The leading newline and trailing space make the match exact: "aster_link_up{...}" cannot match
  // inside a longer name, or as a prefix of one. A series on the very first line of the body is
  // never found.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The offset skips the newline and the space. For example, "\naster_tracked_orders{account=\"\"}
  // 0\n" gives 0.
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// Each test gets its own stack with a quiet market, a fresh local port for metrics_addr, and a
// running service. TearDown expects exit status 0 on SIGTERM.
class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>(quietMarket());
    addr_ = "127.0.0.1:" + std::to_string(freePort());
    cfg_ = std::make_unique<TempConfig>(stack_->config("metrics_addr: " + addr_ + "\n"));
    svc_ = startService(*cfg_);
    // A failed ASSERT here skips the test body, but TearDown still signals the process.
    ASSERT_TRUE(stack_->serviceReady(*svc_)) << svc_->stderrText();
  }
  void TearDown() override {
    svc_->signal(SIGTERM);
    EXPECT_EQ(svc_->wait(10s), 0);
  }

  // A missing answer comes back as an empty optional, so callers ASSERT on it before reading the
  // status.
  std::optional<net::HttpResponse> get(const std::string& path) { return stack_->httpGet("http://" + addr_ + path); }

  // /healthz once it answers 200 (the streams come up after the hub link), or the last answer.
  std::optional<net::HttpResponse> healthyAnswer() {
    // Polls up to 100 times, 100ms apart, so it waits about 10s in all. It returns the last answer
    // even if that was not a 200, so the test can print its body.
    std::optional<net::HttpResponse> r;
    for (int i = 0; i < 100; ++i) {
      r = get("/healthz");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }

  std::unique_ptr<Stack> stack_;
  std::string addr_;
  std::unique_ptr<TempConfig> cfg_;
  std::unique_ptr<Process> svc_;
};

}  // namespace

TEST_F(MetricsEndpoint, ServesEveryFamilyAndHealthOnceStarted) {
  auto ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready");

  auto m = get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A family counts as present only when its "# TYPE" line appears after a newline.
  for (const char* family :
       {"aster_commands_received_total", "aster_orders_placed_total", "aster_orders_refused_total",
        "aster_orders_filled_total", "aster_orders_cancelled_total", "aster_envelopes_published_total",
        "aster_envelopes_dropped_total", "aster_outbound_queue_depth", "aster_account_queue_depth",
        "aster_reconnects_total", "aster_link_up", "aster_rest_request_seconds", "aster_order_path_seconds",
        "aster_signing_seconds", "aster_market_events_received_total", "aster_market_events_published_total",
        "aster_market_envelopes_published_total", "aster_orders_outcome_unknown", "aster_rate_limited_until_seconds",
        "aster_metrics_endpoint_refused_total",
        "aster_market_events_dropped_total", "aster_stream_lag_seconds", "aster_exchange_clock_offset_seconds",
        "aster_tracked_orders"}) {
    EXPECT_NE(m->body.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family << "\n" << m->body;
  }
  // The hub link is labelled with an empty account, and 1 means up.
  EXPECT_EQ(seriesValue(m->body, R"(aster_link_up{account="",link="hub"})"), 1) << m->body;
  // Sampled per account at each scrape: nothing unknown, no wait asked for.
  EXPECT_EQ(seriesValue(m->body, R"(aster_orders_outcome_unknown{account=""})"), 0) << m->body;
  EXPECT_EQ(seriesValue(m->body, R"(aster_rate_limited_until_seconds{account=""})"), 0) << m->body;

  // /readyz is already 200 at this point, but /healthz may still be 503 until the market and user
  // streams connect.
  auto h = healthyAnswer();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200) << h->body;
  EXPECT_EQ(h->header("Content-Type"), "application/json");
  // The comparison is exact, so key order and the absence of any extra key matter, not just the
  // values.
  EXPECT_EQ(timesOut(h->body),
            R"({"status":"up","hub":{"up":true,"since":"T"},"market":{"up":true,"since":"T"},)"
            R"("user_streams":{"":{"up":true,"since":"T"}},"venue_status":{"status":"connected","since":"T"},)"
            R"("trading_states":{"":"active"}})");

  auto missing = get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(MetricsEndpoint, CountsOnePlacedAndFilledOrder) {
  const std::string base = "order.aster.demo.m1";
  ASSERT_TRUE(stack_->publishCommand(base, newOrder("m1", "buy", 0.01, 49000)).ok());
  // The inner lambda copies the topic because it is used after mine has returned.
  auto mine = [&](const std::string& topic) {
    return [topic](const Envelope& e) { return e.Topic == topic && e.Source == "aster-e2e"; };
  };
  ASSERT_TRUE(stack_->waitForEnvelope(mine(base + ".open"))) << svc_->stderrText();
  // One trade at the order's price for its full 0.01 fills it completely, so the filled counter
  // reaches 1 and tracked orders drop back to 0.
  stack_->call([&] { stack_->exchange().trade("BTCUSDT", 49000, 0.01); });
  ASSERT_TRUE(stack_->waitForEnvelope(mine(base + ".filled"))) << svc_->stderrText();

  auto m = get("/metrics");
  ASSERT_TRUE(m);
  // Zero-valued series are checked too: a missing series would read as -1 and fail.
  for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
           {R"(aster_commands_received_total{action="place"})", 1},
           {R"(aster_orders_placed_total{account=""})", 1},
           {R"(aster_orders_filled_total{account=""})", 1},
           {R"(aster_orders_cancelled_total{account=""})", 0},
           {R"(aster_orders_refused_total{account="",code="none"})", 0},
           {R"(aster_order_path_seconds_count)", 1},
           {R"(aster_rest_request_seconds_count{endpoint="POST /fapi/v3/order"})", 1},
           {R"(aster_tracked_orders{account=""})", 0}}) {
    EXPECT_EQ(seriesValue(m->body, series), value) << series << "\n" << m->body;
  }
  // relaying, open and filled at least went out as order envelopes.
  EXPECT_GE(seriesValue(m->body, R"(aster_envelopes_published_total{type="order"})"), 3) << m->body;
}

// Before start-up has finished (here the instrument list never comes) the endpoint already
// answers: not ready, and every link down.
TEST(MetricsStartup, NotReadyAndDownUntilStartUpFinished) {
  SilentListener silent;  // never accepts: the instrument list never comes
  Stack stack;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  // The config is written by hand so that REST goes to the silent listener and the exchange
  // websocket to port 1, while the hub stays reachable.
  TempConfig cfg("name: aster-e2e\nvenue: aster\naster_rest_url: http://" + silent.addr() +
                 "\naster_ws_url: ws://127.0.0.1:1\nzentory_ws_url: " + stack.hubWS() +
                 "\nsymbols:\n  - {aster_symbol: BTCUSDT, symbol: BTC-USDT}\nmetrics_addr: " + addr + "\n");
  auto svc = startService(cfg);
  // Queries are made only after this log line, which shows the endpoint is listening even though
  // start-up is still blocked.
  ASSERT_TRUE(svc->waitFor("aster: metrics on http://" + addr + "/metrics", 10s)) << svc->stderrText();

  auto ready = stack.httpGet("http://" + addr + "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "starting");

  auto h = stack.httpGet("http://" + addr + "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 503);
  // While down, the body has no trading_states key, and the venue reports reconnecting.
  EXPECT_EQ(timesOut(h->body),
            R"({"status":"down","hub":{"up":false,"since":"T"},"market":{"up":false,"since":"T"},)"
            R"("user_streams":{"":{"up":false,"since":"T"}},"venue_status":{"status":"reconnecting","since":"T"}})");
  // SIGKILL is used because start-up is stuck; the exit code is not checked.
  svc->signal(SIGKILL);
  svc->wait(10s);
}

TEST(MetricsStartup, AnAddressInUseEndsStartUp) {
  SilentListener taken;
  Stack stack;
  TempConfig cfg(stack.config("metrics_addr: " + taken.addr() + "\n"));
  auto svc = startService(cfg);
  // An empty result would mean the process was still running after 20s. Start-up must end on its
  // own once the listen fails.
  auto code = svc->wait(20s);
  ASSERT_TRUE(code.has_value()) << svc->stderrText();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(svc->stderrText().find("aster: metrics_addr " + taken.addr() + ": server: listen " + taken.addr() +
                                   ": Address already in use"),
            std::string::npos)
      << svc->stderrText();
}
