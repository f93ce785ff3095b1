// One command's path through the service, stage by stage: a command frame read by the real hub
// link, routed to its account's queue, taken up by the order manager's task, signed and written
// by the real REST client to the simulated exchange, and its "open" update written back to the
// hub. Each stage is observed once, in order: every stage takes some time, none a negative one,
// and the four of the request add up to the order path.
#include <cstdlib>

#include "core/metrics.hpp"
#include "support/hub_link_fixture.hpp"
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// The value of one series line of the exposition ("name{labels}" exactly); nullopt when absent.
std::optional<double> seriesValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

std::string stageSeries(std::string_view stage, std::string_view part) {
  return fmt::format(R"(aster_order_stage_seconds_{}{{stage="{}"}})", part, stage);
}

// A registry installed before anything looks up its handles, removed at the end.
struct InstalledRegistry {
  metrics::Registry reg;
  InstalledRegistry() { metrics::install(&reg); }
  ~InstalledRegistry() { metrics::install(nullptr); }
};

TEST(StageStamps, OneCommandFillsEachStageOnceInOrder) {
  LogCapture logs;
  InstalledRegistry m;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    std::vector<Envelope> atHub;
    testing::ScriptedHub hub(ex, [&](std::shared_ptr<net::WsConn> c, net::HttpServerRequest, int) -> asio::awaitable<void> {
      (void)co_await conntest::handshake(c, "x");
      (void)co_await c->write(
          conntest::envFrame("order", "order.aster.r1", Harness::placePayload("h1", 1, 99), "cmd-1"));
      co_await conntest::readPublished(c, [&](const Envelope& env) { atHub.push_back(env); });
    });
    EnvelopeQueue changes{kChangesQueueCapacity};
    HubLink conn(h.out, changes, conntest::fastOptions());
    auto orders = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    conn.addAccountRoute(kAccount, orders);
    auto runCtx = h.root.withCancel();
    auto ended = startCommands(ex, h.om, runCtx, orders);
    conntest::Loop loop(ex);
    const Config cfg = conntest::testConfig(hub.wsURL());
    loop.start(conn, cfg);

    auto answered = [&] { return seriesValue(m.reg.scrape(), stageSeries("answered", "count")).value_or(0) >= 1; };
    CO_ASSERT_TRUE(co_await waitUntil(h.root, [&] { return atHub.size() >= 2 && answered(); }));
    EXPECT_TRUE(co_await loop.stop());
    runCtx.cancel();
    EXPECT_TRUE(co_await waitUntil(h.root, [&] { return *ended; }));
    EXPECT_EQ(atHub[0].Topic, "order.aster.r1.relaying");
    EXPECT_EQ(atHub[1].Topic, "order.aster.r1.open");

    const std::string text = m.reg.scrape();
    double requestSide = 0;
    for (std::string_view stage : metrics::kOrderStages) {
      EXPECT_EQ(seriesValue(text, stageSeries(stage, "count")), 1.0) << stage << "\n" << text;
      const double took = seriesValue(text, stageSeries(stage, "sum")).value_or(-1);
      // Every stamp was made: a stage whose stamp is missing would take exactly nothing.
      EXPECT_GT(took, 0) << stage << "\n" << text;
      EXPECT_LT(took, 5) << stage << "\n" << text;
      if (stage != "answered") requestSide += took;
    }
    EXPECT_EQ(seriesValue(text, "aster_order_path_seconds_count"), 1.0) << text;
    EXPECT_NEAR(seriesValue(text, "aster_order_path_seconds_sum").value_or(-1), requestSide, 1e-9) << text;
  });
}

}  // namespace
}  // namespace aster
