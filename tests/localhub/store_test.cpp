/*
 * Unit tests for the local hub's parts that need no network: topic patterns, the bounded durable
 * store, which envelopes get kept, open-order tracking, route parsing with the route table, and
 * command-line flags. Most tests drive a part directly and compare its answers as plain vectors or
 * strings. The helpers build stored envelopes the way the hub would keep them, each stamped with a
 * rising serial from a counter shared by every test in the file.
 */
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "localhub/args.hpp"
#include "localhub/store.hpp"

using namespace aster;
using namespace aster::localhub;

// The table fixes the rules: "*" stands for exactly one dot-separated element, and a trailing ">"
// stands for one or more. Literal elements must match whole, so "order.aster.>" rejects
// "order.asterx.r1". A pattern without ">" never matches a topic with more elements than it has.
TEST(LocalHubTopics, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"order.aster.>", "order.aster.r1", true},
      {"order.aster.>", "order.aster.r1.cancel", true},
      {"order.aster.>", "order.aster", false},  // ">" needs at least one element
      {"order.aster.>", "order.asterx.r1", false},
      {"order.aster.>", "changes.aster.r1", false},
      {">", "a", true},
      {">", "a.b.c", true},
      {"market.*.BTC", "market.aster.BTC", true},
      {"market.*.BTC", "market.aster.x.BTC", false},
      {"market.*", "market", false},
      {"account.aster.a1", "account.aster.a1", true},
      {"account.aster.a1", "account.aster.a1.x", false},
      {"account.aster.a1", "account.aster", false},
      {"changes.aster.>", "changes.service.aster.venue_status", false},
  };
  // Streaming the pattern and topic into the failure names the row that broke.
  for (const auto& c : cases) EXPECT_EQ(topicMatches(c.pattern, c.topic), c.match) << c.pattern << " ~ " << c.topic;
}

// Patterns may use "*" anywhere and ">" only as the last element, but no element may be empty and
// no space or control byte is allowed. Topics accept neither wildcard.
TEST(LocalHubTopics, Validity) {
  for (const char* ok : {"a", "order.aster.r1", "x.*", "x.>", ">", "*.b"}) EXPECT_TRUE(validPattern(ok)) << ok;
  for (const char* bad : {"", ".a", "a.", "a..b", "a.>.b", "a b", "a.\x01"}) EXPECT_FALSE(validPattern(bad)) << bad;
  EXPECT_TRUE(validTopic("order.aster.r1"));
  for (const char* bad : {"", "a.>", "a.*", "a..b", "a b"}) EXPECT_FALSE(validTopic(bad)) << bad;
}

namespace {

// Each stored() call takes the next value, so serials rise in creation order across the whole
// file.
uint64_t gSerial = 0;

// Unlike the hub's own publish path, durable defaults to true here. ttl and at let the expiry test
// set the lifetime and the arrival time directly.
StoredPtr stored(std::string topic, std::string payload = "{}", bool durable = true, int64_t ttl = 0, int64_t at = 0) {
  auto s = std::make_shared<StoredEnvelope>();
  s->env = newEnvelope("t", "order", topic, std::move(payload));
  s->env.Durable = durable;
  s->env.TTL = ttl;
  s->text = encodeEnvelope(s->env);
  s->receivedAt = at;
  s->serial = ++gSerial;
  return s;
}

// Maps entries to envelope IDs and keeps their order, so a replay result compares as one string
// vector.
std::vector<std::string> ids(const std::vector<StoredPtr>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e->env.ID);
  return out;
}

// Sets only the order id and status, the two fields these tracker tests vary.
std::string orderPayload(const std::string& id, const std::string& status) {
  OrderPayload p;
  p.OrderID = id;
  p.Status = status;
  return json::encode(p);
}

}  // namespace

// The checks below show the first bound is per topic (3) and the second is total (5). Four adds on
// t.a leave a[1], a[2] and a[3].
TEST(LocalHubStore, ReplayOrderLimitAndBounds) {
  DurableStore s(3, 5);
  std::vector<StoredPtr> a;
  for (int i = 0; i < 4; ++i) {
    a.push_back(stored("t.a"));
    s.add(a.back());
  }
  // Per-topic bound: the oldest of t.a is gone.
  EXPECT_EQ(ids(s.replay("t.a", 0, true, 0)), (std::vector{a[3]->env.ID, a[2]->env.ID, a[1]->env.ID}));
  // A limit of 2 with newest first gives a[3], a[2]. The limit is taken from whichever end the
  // third argument picks.
  EXPECT_EQ(ids(s.replay("t.a", 2, true, 0)), (std::vector{a[3]->env.ID, a[2]->env.ID}));
  // The same limit oldest-first gives a[1], a[2], not the two oldest ever added, because a[0] was
  // already evicted.
  EXPECT_EQ(ids(s.replay("t.a", 2, false, 0)), (std::vector{a[1]->env.ID, a[2]->env.ID}));
  // A topic that was never added replays as empty, not as an error.
  EXPECT_TRUE(s.replay("t.none", 0, true, 0).empty());

  // Total bound: three more on another topic (six kept) push out the oldest kept overall.
  std::vector<StoredPtr> b;
  for (int i = 0; i < 3; ++i) {
    b.push_back(stored("t.b"));
    s.add(b.back());
  }
  // t.a's three plus t.b's three make 6, one over the total of 5. That evicts a[1], the oldest
  // kept overall, leaving t.a with a[2] and a[3].
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(ids(s.replay("t.a", 0, false, 0)), (std::vector{a[2]->env.ID, a[3]->env.ID}));
  EXPECT_EQ(s.replay("t.b", 0, false, 0).size(), 3u);

  // Many envelopes on one topic keep the bookkeeping small and the bounds exact.
  for (int i = 0; i < 1000; ++i) s.add(stored("t.c"));
  // Each of the 1000 adds evicts the oldest entry. The total stays at 5, and t.c holds exactly its
  // per-topic 3.
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.replay("t.c", 0, false, 0).size(), 3u);
}

// TTL counts in seconds while receivedAt and now are nanoseconds. "brief", taken at 0 with a TTL
// of 10, still replays at 9,999,999,999 and is gone at 10,000,000,000. So it expires exactly at
// receipt plus TTL, while a TTL of 0 never expires.
TEST(LocalHubStore, TtlExpires) {
  DurableStore s(10, 100);
  auto keep = stored("t.x", "{}", true, 0, 0);
  auto brief = stored("t.x", "{}", true, 10, 0);
  s.add(keep);
  s.add(brief);
  EXPECT_EQ(s.replay("t.x", 0, true, 9'999'999'999).size(), 2u);
  EXPECT_EQ(ids(s.replay("t.x", 0, true, 10'000'000'000)), (std::vector{keep->env.ID}));
}

// A market topic is kept only when marked durable. Order and expiry topics are kept even when it
// is false.
TEST(LocalHubStore, KeptEnvelopes) {
  Envelope e;
  e.Topic = "market.aster.BTC";
  EXPECT_FALSE(keepsEnvelope(e));
  e.Durable = true;
  EXPECT_TRUE(keepsEnvelope(e));
  e.Durable = false;
  for (const char* t : {"order.aster.r1", "expiry.aster.r1"}) {
    e.Topic = t;
    EXPECT_TRUE(keepsEnvelope(e)) << t;
  }
}

// open(topic) lists, in arrival order, the ids whose "new" came on exactly that topic and that
// have not been closed since. x1 on r2 therefore never shows under r1.
TEST(LocalHubOrders, OpenUntilFilledCancelledOrException) {
  OrderTracker t(100, 100);
  const std::string base = "order.aster.r1";
  t.add(stored(base, orderPayload("o1", "new")));
  t.add(stored(base, orderPayload("o2", "new")));
  t.add(stored(base, orderPayload("o3", "new")));
  t.add(stored(base, orderPayload("o4", "new")));
  t.add(stored("order.aster.r2", orderPayload("x1", "new")));
  EXPECT_EQ(t.open(base), (std::vector<std::string>{"o1", "o2", "o3", "o4"}));

  t.add(stored(base + ".relaying", orderPayload("o1", "relaying")));
  t.add(stored(base + ".open", orderPayload("o1", "open")));
  t.add(stored(base + ".filled", orderPayload("o1", "partial")));  // a partial fill keeps it open
  t.add(stored(base + ".filled", orderPayload("o2", "filled")));
  t.add(stored(base + ".cancelled", orderPayload("o3", "cancelled")));
  t.add(stored(base + ".exception", orderPayload("o4", "exception")));
  // A command on an existing order with status "new" opens nothing.
  t.add(stored(base + ".cancel", orderPayload("o9", "new")));
  t.add(stored("expiry.aster.r1", orderPayload("o8", "new")));
  // Filled, cancelled and exception close o2, o3 and o4. A partial fill, relaying or open does
  // not, so only o1 is left.
  EXPECT_EQ(t.open(base), (std::vector<std::string>{"o1"}));
  EXPECT_EQ(t.open("order.aster.r2"), (std::vector<std::string>{"x1"}));
  // A "new" status on a command subtopic registers nothing under that subtopic.
  EXPECT_TRUE(t.open(base + ".cancel").empty());

  t.add(stored(base + ".filled", orderPayload("o1", "filled")));
  // A full fill closes the last open order, o1.
  EXPECT_TRUE(t.open(base).empty());

  // History gathers the order's envelopes across all its subtopics in arrival order. For o1 that
  // is new, relaying, open, partial and filled: 5 entries.
  auto h = t.history("o1");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.front()->env.Topic, base);
  EXPECT_EQ(h.back()->env.Topic, base + ".filled");
  EXPECT_TRUE(t.history("nope").empty());
}

// An exception closes an order only when it means the order does not live on the exchange: a
// failed command on a live order must not take it out of the open orders that start-up
// reconciliation asks for.
TEST(LocalHubOrders, AnExceptionClosesTheOrderOnlyWhenItEndsIt) {
  const std::string unknown =
      "order outcome unknown: not confirmed by the exchange within 30s, still tracked — aster: POST /fapi/v3/order: "
      "timeout";
  const std::string dropped = "orders queue full — command dropped, not carried out";
  struct Case {
    std::string action;
    std::string message;
    bool closes;
  };
  const Case cases[] = {
      // Its placement: refused, dropped, ended by the exchange at once, proven never placed.
      {"place", "aster: POST /fapi/v3/order: status 400: {\"code\":-2019,\"msg\":\"Margin is insufficient.\"}", true},
      {"place", dropped, true},
      {"place", "order EXPIRED with no fill", true},
      {"place", "unknown symbol: DOGE-USDT", true},
      {"place", "reduce_only rejected: no open position on BTC-USDT to reduce", true},
      // The placement's outcome is unknown: the service still tracks it under its client order id.
      {"place", unknown, false},
      // A second placement of an order id in use: the first one stands.
      {"place", "duplicate order_id", false},
      // Commands on a live order that failed or were dropped.
      {"cancel", "aster: DELETE /fapi/v3/order: status 400: {\"code\":-2011,\"msg\":\"Unknown order sent.\"}", false},
      {"cancel", dropped, false},
      {"expiry", "order not tracked — may have filled or service restarted", false},
      {"reprice", "aster: DELETE /fapi/v3/order: timeout", false},
      {"resize", "qty 0.0001 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size", false},
      // The replacement leg's outcome is unknown: kept under the replacement's client order id.
      {"reprice", "replacement order outcome unknown: not confirmed by the exchange within 30s, still tracked — x", false},
      {"reprice", "active order not found — may have filled", false},
      {"sync", dropped, false},
      {"sync", "aster: GET /fapi/v3/order: timeout", false},
      // Start-up reconciliation: rejected means never placed; any other status proves nothing.
      {"reconcile", "unexpected status: REJECTED", true},
      {"reconcile", "unexpected status: NEW_ADL", false},
      // Not the service's: as before.
      {"", "", true},
  };
  const std::string base = "order.aster.r1";
  // Each case gets a fresh tracker holding one "new", so one case's closing cannot leak into the
  // next.
  for (const auto& c : cases) {
    OrderTracker t(100, 100);
    t.add(stored(base, orderPayload("o1", "new")));
    OrderPayload p;
    p.OrderID = "o1";
    p.Status = "exception";
    // An empty action leaves Meta empty. The final row shows such a bare exception still closes
    // the order.
    if (!c.action.empty()) {
      p.Meta["action"] = json::RawJSON(json::encode(c.action));
      p.Meta["message"] = json::RawJSON(json::encode(c.message));
      p.Meta["source"] = json::RawJSON(R"("aster")");
    }
    t.add(stored(base + ".exception", json::encode(p)));
    // An empty open list means the exception closed o1.
    EXPECT_EQ(t.open(base).empty(), c.closes) << c.action << ": " << c.message;
    // Closed or not, both envelopes stay in the order's history.
    EXPECT_EQ(t.history("o1").size(), 2u) << c.action << ": " << c.message;
  }
}

// OrderTracker(2, 2) allows two orders with two history entries each. A non-object payload and an
// empty order id are both skipped and create no order.
TEST(LocalHubOrders, SkipsUndecodableAndBoundsOrders) {
  OrderTracker t(2, 2);
  t.add(stored("order.aster.r1", "[1,2]"));
  t.add(stored("order.aster.r1", orderPayload("", "new")));
  EXPECT_EQ(t.orders(), 0u);
  t.add(stored("order.aster.r1", orderPayload("a", "new")));
  for (int i = 0; i < 3; ++i) t.add(stored("order.aster.r1.open", orderPayload("a", "open")));
  // Four envelopes for "a" (one new, three open) are trimmed to the newest two.
  EXPECT_EQ(t.history("a").size(), 2u);  // per-order bound
  t.add(stored("order.aster.r1", orderPayload("b", "new")));
  t.add(stored("order.aster.r1", orderPayload("c", "new")));
  // Adding b and c goes past the two-order bound. That drops "a", the oldest order, along with its
  // whole history.
  EXPECT_EQ(t.orders(), 2u);  // "a", the oldest, went
  EXPECT_TRUE(t.history("a").empty());
  EXPECT_EQ(t.open("order.aster.r1"), (std::vector<std::string>{"b", "c"}));
}

// Errors are checked by prefix: rfind(prefix, 0) == 0 holds only when the text starts with it.
TEST(LocalHubRoutes, ParseAndTable) {
  struct Bad {
    const char* json;
    const char* err;
  };
  const Bad bad[] = {
      {R"("r1")", "route is not a JSON object"},
      {R"({"venue":"aster"})", "route has no route_id"},
      {R"({"route_id":7})", "route: json: cannot decode"},
      {R"({"route_id":"r1","venue":1})", "route: json: cannot decode"},
      {R"({"route_id":"r1",)", "route: json:"},
  };
  for (const auto& b : bad) {
    auto r = parseRoute(b.json);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error().text.rfind(b.err, 0), 0u) << r.error().text;
  }
  // Whitespace around the object is dropped. text keeps the object otherwise verbatim, including
  // 0.1 as written.
  auto r = parseRoute(R"(  {"route_id":"r1","venue":"aster","account_id":"A","tick_size":0.1} )");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->venue, "aster");
  EXPECT_EQ(r->accountID, "A");
  EXPECT_EQ(r->text, R"({"route_id":"r1","venue":"aster","account_id":"A","tick_size":0.1})");
  // The changes topic is built from the venue and the route id. The payload wraps the route text
  // under "data" and puts "deleted":true first for a removal.
  EXPECT_EQ(changesTopicFor(*r), "changes.aster.route.r1");
  EXPECT_EQ(changesPayloadFor(*r, false), R"({"data":)" + r->text + "}");
  EXPECT_EQ(changesPayloadFor(*r, true), R"({"deleted":true,"data":)" + r->text + "}");

  // parseRoutes takes only an array. A bad element's error starts with its index, here
  // "routes[1]".
  EXPECT_FALSE(parseRoutes(R"({"route_id":"r1"})").ok());
  auto bad2 = parseRoutes(R"([{"route_id":"r1"},{"route_id":2}])");
  ASSERT_FALSE(bad2.ok());
  EXPECT_EQ(bad2.error().text.rfind("routes[1]: route: json:", 0), 0u) << bad2.error().text;

  // A repeated route_id replaces the earlier entry in place. r1 keeps its first position but
  // carries v 2.
  auto list = parseRoutes(R"([{"route_id":"r1","v":1},{"route_id":"r2"},{"route_id":"r1","v":2}])");
  ASSERT_TRUE(list.ok());
  RouteTable t;
  t.setAll(list.value());
  EXPECT_EQ(t.json(), R"([{"route_id":"r1","v":2},{"route_id":"r2"}])");
  // upsert returns false when it replaces an existing route and true when it adds one. New routes
  // go at the end.
  EXPECT_FALSE(t.upsert(parseRoute(R"({"route_id":"r2","v":3})").value()));
  EXPECT_TRUE(t.upsert(parseRoute(R"({"route_id":"r3"})").value()));
  EXPECT_EQ(t.json(), R"([{"route_id":"r1","v":2},{"route_id":"r2","v":3},{"route_id":"r3"}])");
  // remove gives back a value only when the route existed, so a second remove of r1 is empty.
  EXPECT_TRUE(t.remove("r1").has_value());
  EXPECT_FALSE(t.remove("r1").has_value());
  EXPECT_EQ(t.json(), R"([{"route_id":"r2","v":3},{"route_id":"r3"}])");
}

TEST(LocalHubArgs, Flags) {
  auto a = parseHubArgs({"-addr", "127.0.0.1:0", "--api-key=k", "-routes", "r.json", "-v", "-max-durable=5"}, "env");
  EXPECT_EQ(a.exitCode, -1) << a.output;
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.apiKey, "k");
  EXPECT_EQ(a.routesFile, "r.json");
  EXPECT_TRUE(a.verbose);
  EXPECT_EQ(a.maxDurablePerTopic, 5u);

  // With no flags the port is 18080 and the API key comes from the second argument.
  auto d = parseHubArgs({}, "envkey");
  EXPECT_EQ(d.port, 18080);
  EXPECT_EQ(d.apiKey, "envkey");

  // -h exits 0, while every bad case below exits 2 and puts its reason in output.
  EXPECT_EQ(parseHubArgs({"-h"}, "").exitCode, 0);
  struct Bad {
    std::vector<std::string> args;
    const char* text;
  };
  const Bad bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-addr", "0.0.0.0:80"}, "127.0.0.1 only"},
      {{"-addr", "127.0.0.1:99999"}, "bad port"},
      {{"-max-durable", "0"}, "for flag -max-durable"},
  };
  for (const auto& b : bad) {
    auto r = parseHubArgs(b.args, "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find(b.text), std::string::npos) << r.output;
  }
}
