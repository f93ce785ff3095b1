// What the local hub carries and answers: subscriptions and publications, replay, open orders,
// order history, routes and their changes, and its HTTP fault switches.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "support/commands.hpp"

using namespace aster;
using namespace aster::localhub;
using namespace aster::localhub::testing;

namespace {

// Starts from a full buy order from newOrder. When a cloid is given, it is added to Meta as a JSON
// string built by wrapping it in quotes.
std::string orderPayload(const std::string& id, const std::string& status, const std::string& cloid = "") {
  OrderPayload p = aster::testing::newOrder(id, "buy", 1, 0);
  p.Status = status;
  if (!cloid.empty()) p.Meta["cloid"] = json::RawJSON("\"" + cloid + "\"");
  return json::encode(p);
}

// Reads a newline-delimited body as one envelope per line. A bad line fails the test but is
// dropped, so the ID comparison after it still runs.
std::vector<Envelope> decodeLines(const std::string& body) {
  std::vector<Envelope> out;
  for (auto line : net::splitLines(body)) {
    auto e = decodeEnvelope(line);
    EXPECT_TRUE(e.ok()) << line;
    if (e.ok()) out.push_back(e.value());
  }
  return out;
}

// IDs in order, for comparing what came back with what was sent.
std::vector<std::string> idsOf(const std::vector<Envelope>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID);
  return out;
}

}  // namespace

// "end" is subscribed last and published last. Reading until it arrives collects every earlier
// delivery without guessing a timeout.
TEST(LocalHub, SubscriptionsDeliverMatchingTopicsOnly) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    auto wild = co_await connect(ex, hub, "wild");
    auto exact = co_await connect(ex, hub, "exact");
    co_await subscribe(hub, *wild, "wild", "order.aster.>");
    co_await subscribe(hub, *wild, "wild", "market.*.BTC");
    co_await subscribe(hub, *wild, "wild", "end");
    co_await subscribe(hub, *exact, "exact", "account.aster.a1");
    // order.aster.r1 matches both this pattern and the exact one below, yet the expected list
    // holds it once.
    co_await subscribe(hub, *exact, "exact", "order.aster.>");  // overlaps: delivered once
    co_await subscribe(hub, *exact, "exact", "order.aster.r1");
    co_await subscribe(hub, *exact, "exact", "end");

    // Published in this order, so each subscriber's list follows it. "order.aster" and
    // "market.aster.x.BTC" reach nobody.
    for (const char* t : {"order.aster", "order.aster.r1", "order.aster.r1.open", "order.other.r1", "market.aster.BTC",
                          "market.aster.x.BTC", "account.aster.a1", "account.aster.a1.x", "account.aster", "end"})
      LH_REQUIRE(hub.publish(makeEnv(t)).ok());

    auto topicsUntilEnd = [](net::WsConn& ws) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      for (;;) {
        auto e = co_await readEnvelope(ws);
        if (e.Topic == "end") co_return got;
        got.push_back(e.Topic);
      }
    };
    EXPECT_EQ(co_await topicsUntilEnd(*wild),
              (std::vector<std::string>{"order.aster.r1", "order.aster.r1.open", "market.aster.BTC"}));
    EXPECT_EQ(co_await topicsUntilEnd(*exact),
              (std::vector<std::string>{"order.aster.r1", "order.aster.r1.open", "account.aster.a1"}));
  });
}

// One client sends 300 frames alternating between two topics. The subscriber must get them all in
// exactly the sent order. The hub records each one with its sender's name, "aster", taken from the
// dial headers.
TEST(LocalHub, DeliversClientPublicationsInOrderAndRecordsThem) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    auto sub = co_await connect(ex, hub, "strategy");
    auto pub = co_await connect(ex, hub, "aster");
    co_await subscribe(hub, *sub, "strategy", "market.aster.>");
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
      auto e = makeEnv(i % 2 ? "market.aster.BTC-USDT" : "market.aster.ETH-USDT", "{\"i\":" + std::to_string(i) + "}",
                       false, "ticker");
      sent.push_back(e.ID);
      LH_REQUIRE((co_await pub->write(encodePubFrame(e))).ok());
    }
    std::vector<std::string> got;
    for (int i = 0; i < 300; ++i) got.push_back((co_await readEnvelope(*sub)).ID);
    EXPECT_EQ(got, sent);

    auto rec = hub.published();
    LH_REQUIRE(rec.size() == 300);
    EXPECT_EQ(rec[0].from, "aster");
    EXPECT_EQ(rec[0].env.ID, sent[0]);
    // Odd i go to BTC-USDT, which makes 150 of the 300.
    EXPECT_EQ(hub.publishedOn("market.aster.BTC-USDT").size(), 150u);
    // waitFor sees envelopes already recorded and, with `from`, only later ones.
    auto first = co_await hub.waitFor([](const Envelope& e) { return e.Type == "ticker"; }, std::chrono::seconds(1));
    LH_REQUIRE(first.ok());
    EXPECT_EQ(first->ID, sent[0]);
    // mark is the count recorded so far. Passing it to waitFor skips the earlier tickers, so that
    // wait times out after 50 ms.
    size_t mark = hub.publishedCount();
    auto none = co_await hub.waitFor([](const Envelope& e) { return e.Type == "ticker"; },
                                     std::chrono::milliseconds(50), mark);
    EXPECT_FALSE(none.ok());
    auto late = makeEnv("market.aster.BTC-USDT", "{}", false, "trade");
    LH_REQUIRE((co_await pub->write(encodePubFrame(late))).ok());
    auto seen = co_await hub.waitFor([](const Envelope& e) { return e.Type == "trade"; }, std::chrono::seconds(10), mark);
    LH_REQUIRE(seen.ok());
    EXPECT_EQ(seen->ID, late.ID);
  });
}

TEST(LocalHub, ReplayAnswersNewestFirstWithLimit) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    // The injected clock runs in nanoseconds and is advanced by hand below to test TTL.
    int64_t clock = 1'000'000'000;
    LocalHub hub(ex, LocalHubOptions{.maxDurablePerTopic = 4, .clock = [&] { return clock; }});
    LH_REQUIRE(hub.listen().ok());
    const std::string t = "account.aster.a1";
    std::vector<std::string> kept;
    // Each round publishes a durable envelope on t, a non-durable one on t, and a durable one on
    // t.x. Only the first lands in t's replay, because the non-durable one is not kept and replay
    // is exact-topic.
    for (int i = 0; i < 5; ++i) {
      auto e = makeEnv(t, "{}", true, "account");
      kept.push_back(e.ID);
      LH_REQUIRE(hub.publish(e).ok());
      LH_REQUIRE(hub.publish(makeEnv(t, "{}", false, "account")).ok());  // not durable: not kept
      LH_REQUIRE(hub.publish(makeEnv(t + ".x", "{}", true, "account")).ok());
    }
    // An order topic keeps envelopes that are not marked durable.
    auto cmd = makeEnv("order.aster.r1", orderPayload("h1", "new"));
    LH_REQUIRE(hub.publish(cmd).ok());

    auto body = [&](int limit, const std::string& topic, const std::string& dir = "desc") {
      std::string b;
      json::Writer w(b);
      w.beginObject().field("direction", dir).field("limit", limit).field("topic", topic).endObject();
      return w.out();
    };
    // A limit of 3, newest first, gives kept[4], kept[3], kept[2]. The body ends with a newline.
    auto r = co_await http(ex, hub, "POST", "/replay", body(3, t));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(idsOf(decodeLines(r.body)), (std::vector{kept[4], kept[3], kept[2]}));
    auto all = co_await http(ex, hub, "POST", "/replay", body(500, t));
    // 500 is capped by the per-topic bound of 4, so kept[0] is gone.
    EXPECT_EQ(idsOf(decodeLines(all.body)), (std::vector{kept[4], kept[3], kept[2], kept[1]}));  // bounded at 4
    auto asc = co_await http(ex, hub, "POST", "/replay", body(2, t, "asc"));
    // "asc" gives the oldest kept, kept[1] and kept[2].
    EXPECT_EQ(idsOf(decodeLines(asc.body)), (std::vector{kept[1], kept[2]}));
    auto orders = co_await http(ex, hub, "POST", "/replay", body(10, "order.aster.r1"));
    EXPECT_EQ(idsOf(decodeLines(orders.body)), (std::vector{cmd.ID}));
    // An unknown topic answers 200 with an empty body, not 404.
    auto empty = co_await http(ex, hub, "POST", "/replay", body(10, "nothing.here"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // ttl counts from when the hub took the envelope.
    auto brief = makeEnv("account.aster.a2", "{}", true, "account");
    brief.TTL = 30;
    LH_REQUIRE(hub.publish(brief).ok());
    EXPECT_EQ(hub.replay("account.aster.a2", 10).size(), 1u);
    // 30 s added to receipt equals the TTL of 30, and at that point the envelope expires.
    clock += 30'000'000'000;
    EXPECT_TRUE(hub.replay("account.aster.a2", 10).empty());

    // An empty or truncated body, a string limit, a missing topic and an unknown direction are
    // each refused with 400.
    for (const char* bad : {"", "{", R"({"limit":"3","topic":"t"})", R"({"limit":3})", R"({"topic":"t","direction":"up"})"})
      EXPECT_EQ((co_await http(ex, hub, "POST", "/replay", bad)).status, 400) << bad;
    EXPECT_EQ((co_await http(ex, hub, "GET", "/replay")).status, 405);
  });
}

TEST(LocalHub, OpenOrdersFollowTheOrderLifecycle) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    const std::string base = "order.aster.r1";
    auto open = [&]() -> asio::awaitable<std::string> {
      auto r = co_await http(ex, hub, "POST", "/orders/open", R"({"topic":")" + base + "\"}");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      co_return r.body;
    };
    // An empty open list comes back as "[]", not as an empty body.
    EXPECT_EQ(co_await open(), "[]");
    // Strategy commands, then the service's updates.
    struct Step {
      std::string topic;
      std::string id;
      std::string status;
      std::string openAfter;
    };
    // Each step publishes one update, then checks the open list. Ids stay in the order they were
    // placed.
    const Step steps[] = {
        {base, "h1", "new", R"(["h1"])"},
        {base, "h2", "new", R"(["h1","h2"])"},
        {base, "h3", "new", R"(["h1","h2","h3"])"},
        {base + ".relaying", "h1", "relaying", R"(["h1","h2","h3"])"},
        {base + ".open", "h1", "open", R"(["h1","h2","h3"])"},
        {base + ".filled", "h1", "partial", R"(["h1","h2","h3"])"},
        {base + ".cancelled", "h2", "cancelled", R"(["h1","h3"])"},
        {base + ".exception", "h3", "exception", R"(["h1"])"},
        {base + ".filled", "h1", "filled", R"([])"},
    };
    for (const auto& s : steps) {
      LH_REQUIRE(hub.publish(makeEnv(s.topic, orderPayload(s.id, s.status))).ok());
      EXPECT_EQ(co_await open(), s.openAfter) << s.topic << " " << s.status;
    }
    EXPECT_EQ((co_await http(ex, hub, "POST", "/orders/open", R"({"topic":1})")).status, 400);
  });
}

TEST(LocalHub, OrderReplayIsOldestFirstNewlineDelimited) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    auto pub = co_await connect(ex, hub, "aster");
    const std::string base = "order.aster.r1";
    // An "other" order is published between each of h1's envelopes on the same base topic, so the
    // replay must filter by order id.
    std::vector<Envelope> mine = {makeEnv(base, orderPayload("h1", "new")),
                                  makeEnv(base + ".relaying", orderPayload("h1", "relaying", "c1")),
                                  makeEnv(base + ".open", orderPayload("h1", "open", "c1")),
                                  makeEnv(base + ".filled", orderPayload("h1", "filled"))};
    for (size_t i = 0; i < mine.size(); ++i) {
      LH_REQUIRE((co_await pub->write(encodePubFrame(mine[i]))).ok());
      LH_REQUIRE((co_await pub->write(encodePubFrame(makeEnv(base, orderPayload("other", "new"))))).ok());
    }
    // The frames arrive over WebSocket while the query uses HTTP. Waiting for the last one makes
    // sure the hub has them all before asking.
    LH_REQUIRE((co_await hub.waitFor([&](const Envelope& e) { return e.ID == mine.back().ID; }, std::chrono::seconds(10))).ok());

    auto r = co_await http(ex, hub, "POST", "/orders/replay", R"({"order_id":"h1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);
    EXPECT_EQ(r.body.back(), '\n');
    auto got = decodeLines(r.body);
    EXPECT_EQ(idsOf(got), idsOf(mine));
    // The payload, including the cloid in Meta, comes back unchanged.
    EXPECT_EQ(got[1].Payload.text, mine[1].Payload.text);

    auto none = co_await http(ex, hub, "POST", "/orders/replay", R"({"order_id":"nope"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "");
    // An unknown id answers 200 with an empty body. A missing order_id answers 400.
    EXPECT_EQ((co_await http(ex, hub, "POST", "/orders/replay", R"({})")).status, 400);
  });
}

TEST(LocalHub, RoutesAndTheirChanges) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    const std::string r1 = R"({"route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","topics":{"order":"order.aster.r1"}})";
    // Seeds the table at start-up. GET /routes then returns the route texts verbatim inside a JSON
    // array.
    LocalHub hub(ex, LocalHubOptions{.routes = {r1}});
    LH_REQUIRE(hub.listen().ok());
    auto r = co_await http(ex, hub, "GET", "/routes");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[" + r1 + "]");

    auto svc = co_await connect(ex, hub, "aster");
    // Subscribing to changes for the "aster" venue is how a service hears route updates.
    co_await subscribe(hub, *svc, "aster", "changes.aster.>");

    auto expectChange = [&](bool deleted, const std::string& route, const std::string& topic) -> asio::awaitable<void> {
      auto e = co_await readEnvelope(*svc);
      EXPECT_EQ(e.Type, "changes");
      EXPECT_EQ(e.Topic, topic);
      auto p = json::decodeAs<ChangesPayload>(e.Payload.text);
      LH_REQUIRE(p.ok());
      EXPECT_EQ(p->Deleted, deleted);
      EXPECT_EQ(p->Data.text, route);
    };

    const std::string r2 = R"({"route_id":"r2","symbol":"ETH-USDT","venue":"aster","taker_fee_percent":0.04})";
    LH_REQUIRE(hub.upsertRoute(r2).ok());
    // A new route is announced on changes.<venue>.route.<id> with deleted false.
    co_await expectChange(false, r2, "changes.aster.route.r2");
    const std::string r1b = R"({"route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.05})";
    LH_REQUIRE(hub.upsertRoute(r1b).ok());
    co_await expectChange(false, r1b, "changes.aster.route.r1");
    // Updating r1 keeps its first position, so r1b comes before r2.
    EXPECT_EQ((co_await http(ex, hub, "GET", "/routes")).body, "[" + r1b + "," + r2 + "]");

    EXPECT_TRUE(hub.deleteRoute("r1"));
    // A deletion announces the route's last text with deleted true.
    co_await expectChange(true, r1b, "changes.aster.route.r1");
    EXPECT_EQ(hub.routesJSON(), "[" + r2 + "]");

    // Nothing changes and nothing is announced for a bad or unknown route.
    EXPECT_FALSE(hub.deleteRoute("r1"));
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":3,"venue":"aster"})").ok());
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":"r9"})").ok());  // no venue: no topic to announce on
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":"a b","venue":"aster"})").ok());
    EXPECT_EQ(hub.routesJSON(), "[" + r2 + "]");
    // Failed deletes and upserts announce nothing. The next envelope read is this marker, so
    // nothing else can have come in between.
    LH_REQUIRE(hub.publish(makeEnv("changes.aster.end", "{}", false, "changes")).ok());
    EXPECT_EQ((co_await readEnvelope(*svc)).Topic, "changes.aster.end");

    // Bad start-up routes make listen fail.
    LocalHub bad(ex, LocalHubOptions{.routes = {"[1]"}});
    EXPECT_FALSE(bad.listen().ok());
  });
}

TEST(LocalHub, HttpFaultSwitches) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    // While the fault is set, every listed endpoint answers this status with the default body
    // "injected failure\n".
    hub.httpFailStatus(503);
    for (auto [method, path, body] : {std::tuple{"GET", "/routes", ""}, {"POST", "/replay", R"({"topic":"t"})"},
                                     {"POST", "/orders/open", R"({"topic":"t"})"},
                                     {"POST", "/orders/replay", R"({"order_id":"h"})"}}) {
      auto r = co_await http(ex, hub, method, path, body);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.body, "injected failure\n");
    }
    // A custom body replaces the default, even a long one. Status 0 turns the fault off.
    hub.httpFailBody("down for maintenance, see " + std::string(1000, 'x'));
    auto big = co_await http(ex, hub, "POST", "/orders/open", R"({"topic":"t"})");
    EXPECT_EQ(big.status, 503);
    EXPECT_EQ(big.body, "down for maintenance, see " + std::string(1000, 'x'));
    hub.httpFailStatus(0);
    EXPECT_EQ((co_await http(ex, hub, "GET", "/routes")).status, 200);

    // A delay longer than the caller's patience: the caller times out; cleared, it answers.
    hub.httpDelay(std::chrono::seconds(30));
    net::HttpClient client(ex);
    auto slow = co_await client.request(
        testCtx(ex), net::HttpRequest{"GET", hub.httpURL() + "/routes", {}, "", std::chrono::milliseconds(100)});
    LH_REQUIRE(!slow.ok());
    EXPECT_EQ(slow.error().text, "context deadline exceeded");
    hub.httpDelay(Clock::duration::zero());
    EXPECT_EQ((co_await http(ex, hub, "GET", "/routes")).status, 200);
  });
}
