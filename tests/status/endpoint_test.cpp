// The operators' endpoint without sockets: the /healthz answer for each state of the links,
// /readyz before and after start-up, and what each path answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

#include "core/metrics.hpp"
#include "status/endpoint.hpp"

using namespace aster;

namespace {

constexpr int64_t kT0 = int64_t(1'796'000'000) * 1'000'000'000;  // 2026-11-30T00:53:20Z

// One health case: the name becomes the test's suffix, links applies the link changes under test,
// and up and body are the exact verdict and JSON expected.
struct HealthCase {
  const char* name;
  std::function<void(metrics::Registry&)> links;
  bool up;
  std::string body;
};

class Health : public ::testing::TestWithParam<HealthCase> {};

// Links that are registered and never set keep their registration time, kT0 (00:53:20Z); those set
// after the clock moves on 61 s show 00:54:21Z; the venue status, given kT0 + 5 s, shows
// 00:53:25Z.
TEST_P(Health, AnswersExactly) {
  int64_t now = kT0;
  // The clock lambda reads now by reference, so advancing now moves the registry's time for every
  // later change.
  metrics::Registry reg([&] { return now; });
  // Registered before the clock moves: an untouched link reads down since kT0, as the hub_down and
  // no_accounts_market_down bodies show.
  reg.link("hub");
  reg.link("market");
  now += 61'000'000'000;  // changes come a minute later
  GetParam().links(reg);
  auto h = healthOf(reg, "connected", kT0 + 5'000'000'000);
  EXPECT_EQ(h.up, GetParam().up);
  EXPECT_EQ(h.body, GetParam().body);
}

// The last lambda names each instance by its case name, so names must stay letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, Health,
    ::testing::Values(
        HealthCase{"all_up",
                   [](metrics::Registry& r) {
                     r.link("hub").set(true);
                     r.link("market").set(true);
                     r.link("user", "acc-1").set(true);
                   },
                   true,
                   R"({"status":"up","hub":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("market":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("user_streams":{"acc-1":{"up":true,"since":"2026-11-30T00:54:21Z"}},)"
                   R"("venue_status":{"status":"connected","since":"2026-11-30T00:53:25Z"}})"},
        HealthCase{"hub_down",
                   [](metrics::Registry& r) {
                     r.link("market").set(true);
                     r.link("user", "acc-1").set(true);
                   },
                   false,
                   R"({"status":"down","hub":{"up":false,"since":"2026-11-30T00:53:20Z"},)"
                   R"("market":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("user_streams":{"acc-1":{"up":true,"since":"2026-11-30T00:54:21Z"}},)"
                   R"("venue_status":{"status":"connected","since":"2026-11-30T00:53:25Z"}})"},
        HealthCase{"one_user_stream_down",
                   [](metrics::Registry& r) {
                     // A single down user stream turns the whole status down, though hub and
                     // market are up.
                     r.link("hub").set(true);
                     r.link("market").set(true);
                     r.link("user", "acc-1").set(true);
                     r.link("user", "acc-2").set(false);
                   },
                   false,
                   R"({"status":"down","hub":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("market":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("user_streams":{"acc-1":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("acc-2":{"up":false,"since":"2026-11-30T00:54:21Z"}},)"
                   R"("venue_status":{"status":"connected","since":"2026-11-30T00:53:25Z"}})"},
        HealthCase{"no_accounts_market_down",
                   [](metrics::Registry& r) { r.link("hub").set(true); },
                   false,
                   R"({"status":"down","hub":{"up":true,"since":"2026-11-30T00:54:21Z"},)"
                   R"("market":{"up":false,"since":"2026-11-30T00:53:20Z"},"user_streams":{},)"
                   R"("venue_status":{"status":"connected","since":"2026-11-30T00:53:25Z"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls answer directly with a request holding only method and path, so routing is checked with no
// socket or loop running.
TEST(Endpoint, AnswersEachPath) {
  boost::asio::io_context io;
  metrics::Registry reg;
  MetricsEndpoint ep(io.get_executor(), reg);
  auto ask = [&](std::string method, std::string path) {
    net::HttpServerRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    return ep.answer(req);
  };

  auto notReady = ask("GET", "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "starting");
  // Only setReady moves /readyz from 503 "starting" to 200 "ready".
  ep.setReady();
  auto ready = ask("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");

  auto m = ask("GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(net::headerValue(m.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Nothing was recorded, yet the scrape already declares the order-path histogram.
  EXPECT_NE(m.body.find("# TYPE aster_order_path_seconds histogram\n"), std::string::npos) << m.body;

  // No link registered and no venue status yet: down.
  auto h = ask("GET", "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(net::headerValue(h.headers, "Content-Type"), "application/json");

  // An unknown path gives 404, while a known path with a method it does not take gives 405.
  EXPECT_EQ(ask("GET", "/other").status, 404);
  EXPECT_EQ(ask("POST", "/metrics").status, 405);
}

TEST(Endpoint, Rfc3339) {
  // Zero nanoseconds formats as the Unix epoch itself.
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(kT0 + 999'999'999), "2026-11-30T00:53:20Z");  // to the second, down
}

}  // namespace
