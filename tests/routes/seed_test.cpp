/*
 * Tests the route set and the start-up route seed: a RouteSet's replace-by-id, erase and copied
 * snapshots; seedRoutes fetching the route list from a local HTTP server standing in for the hub
 * and filing each route into its account's set when its venue matches the configured one; and
 * fileRoutes merging a list into existing sets. Each seed case gets its own io context, server,
 * config and sets, and captures the log lines written during the seed so they can be compared
 * exactly, in order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"
#include "routes/seed.hpp"
#include "support/run.hpp"
#include "support/logs.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

using aster::testing::runIo;

// Captures log lines for the life of the object.
using aster::testing::LogCapture;

// The order topic is built from r.RouteID, not id, because id has already been moved from; id "r1"
// gives "order.aster.r1".
RouteConfig route(std::string id, std::string account, std::string symbol = "BTC-USDT", std::string venue = "aster") {
  RouteConfig r;
  r.RouteID = std::move(id);
  r.AccountID = std::move(account);
  r.Symbol = std::move(symbol);
  r.Venue = std::move(venue);
  r.Topics.Order = "order.aster." + r.RouteID;
  return r;
}

// A comma goes in only once something follows the opening bracket, so no routes give "[]" and two
// give "[a,b]".
std::string routesJSON(const std::vector<RouteConfig>& rs) {
  std::string out = "[";
  for (const auto& r : rs) {
    if (out.size() > 1) out += ",";
    out += json::encode(r);
  }
  return out + "]";
}

// Sorted, so comparisons do not depend on the order a snapshot returns.
std::vector<std::string> routeIDs(const RouteSet& s) {
  std::vector<std::string> out;
  for (const auto& r : s.snapshot()) out.push_back(r.RouteID);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(RouteSet, SetEraseSnapshot) {
  auto s = newRouteSet();
  EXPECT_TRUE(s->snapshot().empty());
  s->set(route("r1", "A"));
  s->set(route("r2", "A", "ETH-USDT"));
  s->set(route("r1", "A", "SOL-USDT"));  // replaces
  EXPECT_EQ(routeIDs(*s), (std::vector<std::string>{"r1", "r2"}));
  auto snap = s->snapshot();
  ASSERT_EQ(snap.size(), 2u);
  for (const auto& r : snap)
    if (r.RouteID == "r1") EXPECT_EQ(r.Symbol, "SOL-USDT");

  // A snapshot is a copy: later changes do not reach it, and changing it changes nothing.
  snap[0].Symbol = "changed";
  s->erase("r2");
  // Erasing an id the set does not hold is accepted and changes nothing.
  s->erase("missing");
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_EQ(routeIDs(*s), std::vector<std::string>{"r1"});
  // Only r1 is left, and it still has SOL-USDT even if the change to snap[0] landed on r1's copy.
  EXPECT_EQ(s->snapshot()[0].Symbol, "SOL-USDT");
  s->erase("r1");
  EXPECT_TRUE(s->snapshot().empty());
}

TEST(SeedRoutes, FilesRoutesByVenueAndAccount) {
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    int status;
    std::vector<RouteConfig> routes;
    std::map<std::string, std::vector<std::string>> want;  // account -> route ids
    std::vector<std::string> logs;
  } cases[] = {
      {"single account takes only routes without account id",
       {""},
       200,
       {route("r1", ""), route("r2", "account-1"), route("r3", "", "BTC-USDT", "binance")},
       {{"", {"r1"}}},
       {"positions: seeded route r1 \u2192 account "}},
      {"several accounts, unknown account and other venue skipped",
       {"A", "B"},
       200,
       {route("r1", "A"), route("r2", "B"), route("r3", "C"), route("r4", "A", "ETH-USDT", "other"), route("r5", "")},
       {{"A", {"r1"}}, {"B", {"r2"}}},
       {"positions: seeded route r1 \u2192 account A", "positions: seeded route r2 \u2192 account B"}},
      {"non-success status with a valid list is used",
       {"A"},
       503,
       {route("r1", "A")},
       {{"A", {"r1"}}},
       {"positions: seeded route r1 \u2192 account A"}},
      {"duplicate route ids: the later wins, both logged",
       {"A"},
       200,
       {route("r1", "A", "BTC-USDT"), route("r1", "A", "ETH-USDT")},
       {{"A", {"r1"}}},
       {"positions: seeded route r1 \u2192 account A", "positions: seeded route r1 \u2192 account A"}},
  };
  // Each case runs on its own io context, so servers and sets never leak between cases.
  for (const auto& c : cases) {
    runIo([&c](Executor ex) -> asio::awaitable<void> {
      net::HttpServer server(ex);
      std::vector<net::HttpServerRequest> seen;
      std::string body = routesJSON(c.routes);
      // Every request is recorded so the test can check that the seed sent exactly one GET /routes
      // carrying the key as a bearer token.
      server.setHandler([&](const net::HttpServerRequest& r) -> asio::awaitable<net::HttpServerResponse> {
        seen.push_back(r);
        co_return net::HttpServerResponse{c.status, {}, body};
      });
      EXPECT_TRUE(server.listen().ok());
      Config cfg;
      cfg.Venue = "aster";
      // Only the WebSocket URL is configured, yet the request reaches this server at /routes: the
      // seed finds the hub's HTTP side from that URL's host and port.
      cfg.ZentoryWSURL = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
      cfg.ZentoryAPIKey = "key";
      RouteSets sets;
      for (const auto& a : c.accounts) sets[a] = newRouteSet();

      LogCapture logs;
      // A 503 with a valid list still counts as success, as the third case shows; the status alone
      // does not fail the seed.
      auto st = co_await seedRoutes(Context::background(ex), cfg, sets);
      EXPECT_TRUE(st.ok()) << c.name;
      EXPECT_EQ(logs.lines, c.logs) << c.name;
      for (const auto& a : c.accounts) {
        auto it = c.want.find(a);
        EXPECT_EQ(routeIDs(*sets[a]), it == c.want.end() ? std::vector<std::string>{} : it->second) << c.name;
      }
      EXPECT_EQ(seen.size(), 1u);
      if (!seen.empty()) {
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].path, "/routes");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer key");
      }
      server.stop();
    });
  }
}

// On any failure (bad shape, one bad route, empty body, no server) the seed reports an error, logs
// nothing and leaves earlier routes in place.
TEST(SeedRoutes, FailureLeavesTheSetsUntouched) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool serverUp;
  } cases[] = {
      {"401 with an object body is a decoding error", 401, R"({"error":"unauthorized"})", true},
      {"one route of the wrong shape refuses the whole list", 200,
       R"([{"route_id":"r2","account_id":"A","venue":"aster"},{"route_id":"r3","account_id":"A","venue":"aster","book_depth":"x"}])",
       true},
      {"empty body", 200, "", true},
      {"hub unreachable", 200, "", false},
  };
  for (const auto& c : cases) {
    runIo([&c](Executor ex) -> asio::awaitable<void> {
      net::HttpServer server(ex);
      server.setHandler([&](const net::HttpServerRequest&) -> asio::awaitable<net::HttpServerResponse> {
        co_return net::HttpServerResponse{c.status, {}, c.body};
      });
      auto port = server.listen();
      EXPECT_TRUE(port.ok());
      // Stopping right after listening leaves a known port with nothing behind it, for the
      // unreachable case.
      if (!c.serverUp) server.stop();
      Config cfg;
      cfg.Venue = "aster";
      // Port 1 is used only if listen failed, so the URL is still well formed.
      cfg.ZentoryWSURL = "ws://127.0.0.1:" + std::to_string(port.ok() ? port.value() : 1) + "/ws";
      RouteSets sets{{"A", newRouteSet()}};
      sets["A"]->set(route("r1", "A"));

      LogCapture logs;
      auto st = co_await seedRoutes(Context::background(ex), cfg, sets);
      EXPECT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(logs.lines.empty()) << c.name;
      EXPECT_EQ(routeIDs(*sets["A"]), std::vector<std::string>{"r1"}) << c.name;
      server.stop();
    });
  }
}

// fileRoutes works on a list already in hand, with no fetch: routes are added or replaced by id,
// the later duplicate wins, and a route missing from the list is kept.
TEST(SeedRoutes, AddsAndReplacesButNeverRemoves) {
  Config cfg;
  cfg.Venue = "aster";
  RouteSets sets{{"A", newRouteSet()}};
  sets["A"]->set(route("old", "A"));
  LogCapture logs;
  fileRoutes(cfg, {route("new", "A", "BTC-USDT"), route("new", "A", "ETH-USDT")}, sets);
  EXPECT_EQ(routeIDs(*sets["A"]), (std::vector<std::string>{"new", "old"}));
  for (const auto& r : sets["A"]->snapshot())
    if (r.RouteID == "new") EXPECT_EQ(r.Symbol, "ETH-USDT");
}
