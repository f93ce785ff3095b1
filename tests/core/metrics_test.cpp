// The metrics registry: the exposition after scripted events, line by line, and handles that
// do nothing while no registry is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/metrics.hpp"

using namespace aster;

namespace {

// The lines of the exposition that start with prefix (the series of one family, say), sorted:
// the library keeps a family's series in no particular order.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
  // Keeps only the lines that start with prefix (rfind at position 0) and sorts them, so
  // comparisons do not depend on the order of the series.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Installs a registry for one test and removes it at the end.
struct Installed {
  // The clock function always returns the same nanosecond time, so anything stamped by this
  // registry is the same on every run.
  metrics::Registry reg{[] { return int64_t(1'700'000'000) * 1'000'000'000; }};
  // Installing routes the free metrics:: functions to this registry. The destructor uninstalls it,
  // so later tests start with empty handles.
  Installed() { metrics::install(&reg); }
  ~Installed() { metrics::install(nullptr); }
};

struct ExpositionCase {
  const char* name;
  std::function<void(metrics::Registry&)> events;
  // A prefix that ends in "{" selects only labelled series and leaves out the family's HELP and
  // TYPE lines.
  std::string prefix;                  // the lines compared
  std::vector<std::string> expected;  // exactly these, in any order
};

class Exposition : public ::testing::TestWithParam<ExpositionCase> {};

// The events run against the installed registry, then the lines of one scrape are compared with
// the expected set, both sorted.
TEST_P(Exposition, ShowsTheEvents) {
  Installed m;
  GetParam().events(m.reg);
  EXPECT_EQ(linesOf(m.reg.scrape(), GetParam().prefix), sorted(GetParam().expected));
}

// Every known action, envelope type and account series exists from its first lookup, so unused
// ones show 0. An unknown action is counted under "other", and refusal code 0 is labelled "none".
// Resent counts add up (3 + 0 + 2 = 5). Refused clock readings leave the offset gauge at 0, keep
// the last refused value and count both readings.
INSTANTIATE_TEST_SUITE_P(
    Metrics, Exposition,
    ::testing::Values(
        ExpositionCase{"commands_by_action",
                       [](metrics::Registry&) {
                         metrics::command("place").inc();
                         metrics::command("place").inc();
                         metrics::command("expiry").inc();
                         metrics::command("no-such-action").inc();
                       },
                       "aster_commands_received_total",
                       {R"(aster_commands_received_total{action="place"} 2)",
                        R"(aster_commands_received_total{action="cancel"} 0)",
                        R"(aster_commands_received_total{action="expiry"} 1)",
                        R"(aster_commands_received_total{action="reprice"} 0)",
                        R"(aster_commands_received_total{action="resize"} 0)",
                        R"(aster_commands_received_total{action="sync"} 0)",
                        R"(aster_commands_received_total{action="other"} 1)"}},
        ExpositionCase{"refusals_by_code",
                       [](metrics::Registry&) {
                         metrics::orderRefused("acc-1", -2019);
                         metrics::orderRefused("acc-1", -2019);
                         metrics::orderRefused("acc-1", 0);
                       },
                       "aster_orders_refused_total{",
                       {R"(aster_orders_refused_total{account="acc-1",code="-2019"} 2)",
                        R"(aster_orders_refused_total{account="acc-1",code="none"} 1)"}},
        ExpositionCase{"envelopes_by_type",
                       [](metrics::Registry&) {
                         metrics::envelopePublished("snapshot");
                         metrics::envelopePublished("order");
                         metrics::envelopeDropped("ticker");
                       },
                       "aster_envelopes_",
                       {R"(aster_envelopes_published_total{type="order"} 1)",
                        R"(aster_envelopes_published_total{type="snapshot"} 1)",
                        R"(aster_envelopes_published_total{type="ticker"} 0)",
                        R"(aster_envelopes_published_total{type="trade"} 0)",
                        R"(aster_envelopes_published_total{type="position"} 0)",
                        R"(aster_envelopes_published_total{type="account"} 0)",
                        R"(aster_envelopes_published_total{type="changes"} 0)",
                        R"(aster_envelopes_dropped_total{type="order"} 0)",
                        R"(aster_envelopes_dropped_total{type="snapshot"} 0)",
                        R"(aster_envelopes_dropped_total{type="ticker"} 1)",
                        R"(aster_envelopes_dropped_total{type="trade"} 0)",
                        R"(aster_envelopes_dropped_total{type="position"} 0)",
                        R"(aster_envelopes_dropped_total{type="account"} 0)",
                        R"(aster_envelopes_dropped_total{type="changes"} 0)"}},
        ExpositionCase{"envelopes_resent",
                       [](metrics::Registry&) {
                         metrics::envelopesResent(3);
                         metrics::envelopesResent(0);
                         metrics::envelopesResent(2);
                       },
                       "aster_envelopes_resent_total",
                       {"aster_envelopes_resent_total 5"}},
        ExpositionCase{"account_orders",
                       [](metrics::Registry&) {
                         auto a = metrics::account("acc-1");
                         a.placed.inc();
                         a.filled.inc();
                         // A second lookup of the same account returns a handle on the same
                         // series, so placed adds up to 2.
                         metrics::account("acc-1").placed.inc();  // the same series
                       },
                       "aster_orders_placed_total{",
                       {R"(aster_orders_placed_total{account="acc-1"} 2)"}},
        ExpositionCase{"clock_readings_refused",
                       [](metrics::Registry&) {
                         metrics::clockReadingRefused(31'536'000);
                         metrics::clockReadingRefused(-1'750'000'000);
                       },
                       "aster_exchange_clock_",
                       {"aster_exchange_clock_offset_seconds 0",
                        "aster_exchange_clock_offset_refused_seconds -1750000000",
                        "aster_exchange_clock_readings_refused_total 2"}},
        ExpositionCase{"sampled_at_scrape",
                       [](metrics::Registry& r) {
                         auto g = r.accountQueueDepth("acc-1", "orders");
                         // The hook raises depth by one each time it runs. It gives 3 after the
                         // explicit scrape and 6 after the test's own scrape, which shows it runs
                         // once per scrape.
                         r.onScrape([g, depth = 0]() mutable { g.set(++depth * 3); });
                         r.scrape();  // the hook runs at every scrape
                       },
                       "aster_account_queue_depth{",
                       {R"(aster_account_queue_depth{account="acc-1",queue="orders"} 6)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Links registered without an account get the empty account label. The user link ends down after
// three calls and counts 2 reconnects; the hub link, set once, counts 0.
TEST(Metrics, LinkSeries) {
  Installed m;
  auto user = metrics::link("user", "acc-1");
  user.set(true);
  user.set(false);
  user.set(false);
  metrics::link("hub").set(true);
  const std::string text = m.reg.scrape();
  EXPECT_EQ(linesOf(text, "aster_link_up{"),
            sorted({R"(aster_link_up{account="",link="hub"} 1)",
                    R"(aster_link_up{account="acc-1",link="user"} 0)"}));
  EXPECT_EQ(linesOf(text, "aster_reconnects_total{"),
            sorted({R"(aster_reconnects_total{account="",link="hub"} 0)",
                    R"(aster_reconnects_total{account="acc-1",link="user"} 2)"}));
}

// The buckets are cumulative and their bounds inclusive. 30 µs is counted at le=3e-05, 33 µs first
// at 3.5e-05, and 2 ms first at 0.0025. Appending "\n" makes each match end at the count, so a
// count of 1 cannot match a line ending in 10.
TEST(Metrics, HistogramBucketsAreCumulative) {
  Installed m;
  metrics::orderPath().observe(std::chrono::microseconds(30));
  metrics::orderPath().observe(std::chrono::microseconds(33));
  metrics::orderPath().observe(std::chrono::milliseconds(2));
  const std::string text = m.reg.scrape();
  for (const auto& [line, present] : std::vector<std::pair<std::string, bool>>{
           {R"(aster_order_path_seconds_bucket{le="2.5e-05"} 0)", true},
           {R"(aster_order_path_seconds_bucket{le="3e-05"} 1)", true},
           {R"(aster_order_path_seconds_bucket{le="3.5e-05"} 2)", true},
           {R"(aster_order_path_seconds_bucket{le="0.001"} 2)", true},
           {R"(aster_order_path_seconds_bucket{le="0.0025"} 3)", true},
           {R"(aster_order_path_seconds_bucket{le="+Inf"} 3)", true},
           {R"(aster_order_path_seconds_count 3)", true}}) {
    EXPECT_EQ(text.find(line + "\n") != std::string::npos, present) << line << "\n" << text;
  }
}

// An event time is the exchange's: any int64, stamped long ago or far ahead, is a lag, not an
// overflow.
TEST(Metrics, StreamLagOfAnyEventTime) {
  // The two extreme event times must neither overflow nor be lost. One lands at or under 1 ms and
  // the other above 10 s, so the +Inf bucket counts both.
  Installed m;
  auto lag = metrics::streamLag("user");
  metrics::observeLagMs(lag, std::numeric_limits<int64_t>::min());
  metrics::observeLagMs(lag, std::numeric_limits<int64_t>::max());
  const std::string text = m.reg.scrape();
  for (const auto& line : {R"(aster_stream_lag_seconds_bucket{stream="user",le="0.001"} 1)",
                           R"(aster_stream_lag_seconds_bucket{stream="user",le="10"} 1)",
                           R"(aster_stream_lag_seconds_bucket{stream="user",le="+Inf"} 2)"}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
}

TEST(Metrics, LinksKeepTheirStateForHealth) {
  int64_t now = 1000;
  // The clock reads now by reference, so each assignment to now moves the registry's time.
  metrics::Registry reg([&] { return now; });
  auto market = reg.link("market");
  now = 2000;
  // A new link starts down. Setting it down again is not a change, so sinceUnixNs keeps the
  // registration time of 1000.
  market.set(false);  // still down: since stays at registration
  EXPECT_EQ(reg.links().at({"market", ""}).sinceUnixNs, 1000);
  EXPECT_FALSE(reg.links().at({"market", ""}).up);
  now = 3000;
  market.set(true);
  now = 4000;
  market.set(true);  // no change
  // Only the change to up at 3000 moves sinceUnixNs; the repeated up at 4000 leaves it.
  EXPECT_TRUE(reg.links().at({"market", ""}).up);
  EXPECT_EQ(reg.links().at({"market", ""}).sinceUnixNs, 3000);
}

TEST(Metrics, NothingInstalledMeansEmptyHandles) {
  // With no registry, every handle converts to false and frameReadAt returns the zero time point.
  metrics::install(nullptr);
  EXPECT_FALSE(metrics::on());
  EXPECT_FALSE(metrics::command("place"));
  EXPECT_FALSE(metrics::orderPath());
  EXPECT_FALSE(metrics::link("hub"));
  EXPECT_FALSE(metrics::account("a").placed);
  EXPECT_EQ(metrics::frameReadAt(), Clock::time_point{});
  // Events on empty handles are no-ops.
  metrics::command("place").inc();
  metrics::link("hub").set(true);
  metrics::orderRefused("a", 1);
  metrics::envelopePublished("order");
  // And a context without a stamp stays without one.
  EXPECT_EQ(metrics::stamped(Context(), Clock::time_point{}).commandStamp(), nullptr);
}

// What the service looks up at start is enough for every family to print its TYPE line, including
// families that have no event yet. The trailing space in the search stops a family name from
// matching a longer name that begins with it.
TEST(Metrics, EveryFamilyIsExposedOnceItsSeriesAreLookedUp) {
  Installed m;
  // What the service looks up at start for one account and one symbol.
  metrics::account("acc-1");
  metrics::link("hub");
  metrics::market("BTC-USDT");
  metrics::rest("GET", "/fapi/v3/exchangeInfo");
  m.reg.accountQueueDepth("acc-1", "orders");
  m.reg.trackedOrders("acc-1");
  m.reg.unknownOutcomes("acc-1");
  m.reg.rateLimitedUntil("acc-1");
  const std::string text = m.reg.scrape();
  for (const char* family :
       {"aster_commands_received_total", "aster_orders_placed_total", "aster_orders_refused_total",
        "aster_orders_filled_total", "aster_orders_cancelled_total", "aster_unclaimed_orders_total",
        "aster_envelopes_published_total",
        "aster_envelopes_dropped_total", "aster_outbound_queue_depth", "aster_account_queue_depth",
        "aster_reconnects_total", "aster_link_up", "aster_rest_request_seconds", "aster_order_path_seconds",
        "aster_order_stage_seconds",
        "aster_signing_seconds", "aster_market_events_received_total", "aster_market_events_published_total",
        "aster_market_envelopes_published_total", "aster_orders_outcome_unknown", "aster_rate_limited_until_seconds",
        "aster_metrics_endpoint_refused_total",
        "aster_market_events_dropped_total", "aster_stream_lag_seconds", "aster_exchange_clock_offset_seconds",
        "aster_exchange_clock_offset_refused_seconds", "aster_exchange_clock_readings_refused_total",
        "aster_tracked_orders"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

}  // namespace
