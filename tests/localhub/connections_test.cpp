#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"

using namespace aster;
using namespace aster::localhub;
using namespace aster::localhub::testing;

namespace {

std::string orderPayload(const std::string& id, const std::string& status, const std::string& cloid = "") {
  OrderPayload p;
  p.OrderID = id;
  p.Symbol = "BTC-USDT";
  p.Side = "buy";
  p.Qty = 1;
  p.Status = status;
  if (!cloid.empty()) p.Meta["cloid"] = json::RawJSON("\"" + cloid + "\"");
  return json::encode(p);
}

std::vector<Envelope> decodeLines(const std::string& body) {
  std::vector<Envelope> out;
  for (auto line : net::splitLines(body)) {
    auto e = decodeEnvelope(line);
    EXPECT_TRUE(e.ok()) << line;
    if (e.ok()) out.push_back(e.value());
  }
  return out;
}

std::vector<std::string> idsOf(const std::vector<Envelope>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID);
  return out;
}

bool hasName(const LocalHub& hub, const std::string& name) {
  for (const auto& c : hub.connections())
    if (c.name == name) return true;
  return false;
}

}  // namespace

TEST(LocalHub, BearerKeyGuardsWebSocketAndHttp) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex, LocalHubOptions{.apiKey = "sekret"});
    LH_REQUIRE(hub.listen().ok());
    for (const char* key : {"", "wrong"}) {
      auto c = co_await dial(ex, hub, serviceHeaders("svc", key));
      LH_REQUIRE(!c.ok());
      EXPECT_EQ(c.error().status, 401) << key;
      EXPECT_EQ((co_await http(ex, hub, "GET", "/routes", "", key)).status, 401) << key;
    }
    auto ws = co_await connect(ex, hub, "svc", "sekret");
    EXPECT_TRUE(hasName(hub, "svc"));
    auto r = co_await http(ex, hub, "GET", "/routes", "", "sekret");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
  });
}

TEST(LocalHub, SecondConnectionWithTheSameNameIsRefusedWhileTheFirstLives) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    auto first = co_await connect(ex, hub, "svc");
    auto second = co_await dial(ex, hub, serviceHeaders("svc"));
    LH_REQUIRE(!second.ok());
    EXPECT_EQ(second.error().status, 409);
    // Other names and nameless clients are unaffected.
    auto other = co_await connect(ex, hub, "other");
    auto anon1 = co_await connect(ex, hub, "");
    auto anon2 = co_await connect(ex, hub, "");
    EXPECT_EQ(hub.connections().size(), 4u);

    first->close();
    LH_REQUIRE(co_await hub.waitUntil([&] { return !hasName(hub, "svc"); }, std::chrono::seconds(10)));
    auto again = co_await connect(ex, hub, "svc");
    EXPECT_TRUE(hasName(hub, "svc"));
  });
}

TEST(LocalHub, ControlAckComesFirstWithTheConnectionId) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    // A presented cid is kept.
    auto c = co_await dial(ex, hub, serviceHeaders("svc", "", "cid-7"));
    LH_REQUIRE(c.ok());
    auto ack = co_await readEnvelope(*c.value());
    EXPECT_EQ(ack.Type, "control.ack");
    LH_REQUIRE(ack.Ack.has_value());
    EXPECT_EQ(ack.Ack->Reason, "cid-7");
    auto conns = hub.connections();
    LH_REQUIRE(conns.size() == 1);
    EXPECT_EQ(conns[0].cid, "cid-7");
    EXPECT_EQ(net::headerValue(conns[0].headers, "X-Service-Name"), "svc");
    EXPECT_EQ(net::headerValue(conns[0].headers, "X-Protocol-Version"), "1.1");

    // Without one the hub makes one up.
    auto d = co_await dial(ex, hub, serviceHeaders("fresh"));
    LH_REQUIRE(d.ok());
    auto ack2 = co_await readEnvelope(*d.value());
    LH_REQUIRE(ack2.Ack.has_value());
    EXPECT_EQ(ack2.Ack->Reason.size(), 20u);
    for (const auto& ci : hub.connections())
      if (ci.name == "fresh") EXPECT_EQ(ci.cid, ack2.Ack->Reason);
  });
}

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
    co_await subscribe(hub, *exact, "exact", "order.aster.>");  // overlaps: delivered once
    co_await subscribe(hub, *exact, "exact", "order.aster.r1");
    co_await subscribe(hub, *exact, "exact", "end");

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
    EXPECT_EQ(hub.publishedOn("market.aster.BTC-USDT").size(), 150u);
    // waitFor sees envelopes already recorded and, with `from`, only later ones.
    auto first = co_await hub.waitFor([](const Envelope& e) { return e.Type == "ticker"; }, std::chrono::seconds(1));
    LH_REQUIRE(first.ok());
    EXPECT_EQ(first->ID, sent[0]);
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
    int64_t clock = 1'000'000'000;
    LocalHub hub(ex, LocalHubOptions{.maxDurablePerTopic = 4, .clock = [&] { return clock; }});
    LH_REQUIRE(hub.listen().ok());
    const std::string t = "account.aster.a1";
    std::vector<std::string> kept;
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
    auto r = co_await http(ex, hub, "POST", "/replay", body(3, t));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(idsOf(decodeLines(r.body)), (std::vector{kept[4], kept[3], kept[2]}));
    auto all = co_await http(ex, hub, "POST", "/replay", body(500, t));
    EXPECT_EQ(idsOf(decodeLines(all.body)), (std::vector{kept[4], kept[3], kept[2], kept[1]}));  // bounded at 4
    auto asc = co_await http(ex, hub, "POST", "/replay", body(2, t, "asc"));
    EXPECT_EQ(idsOf(decodeLines(asc.body)), (std::vector{kept[1], kept[2]}));
    auto orders = co_await http(ex, hub, "POST", "/replay", body(10, "order.aster.r1"));
    EXPECT_EQ(idsOf(decodeLines(orders.body)), (std::vector{cmd.ID}));
    auto empty = co_await http(ex, hub, "POST", "/replay", body(10, "nothing.here"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // ttl counts from when the hub took the envelope.
    auto brief = makeEnv("account.aster.a2", "{}", true, "account");
    brief.TTL = 30;
    LH_REQUIRE(hub.publish(brief).ok());
    EXPECT_EQ(hub.replay("account.aster.a2", 10).size(), 1u);
    clock += 30'000'000'000;
    EXPECT_TRUE(hub.replay("account.aster.a2", 10).empty());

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
    EXPECT_EQ(co_await open(), "[]");
    // Strategy commands, then the service's updates.
    struct Step {
      std::string topic;
      std::string id;
      std::string status;
      std::string openAfter;
    };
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
    std::vector<Envelope> mine = {makeEnv(base, orderPayload("h1", "new")),
                                  makeEnv(base + ".relaying", orderPayload("h1", "relaying", "c1")),
                                  makeEnv(base + ".open", orderPayload("h1", "open", "c1")),
                                  makeEnv(base + ".filled", orderPayload("h1", "filled"))};
    for (size_t i = 0; i < mine.size(); ++i) {
      LH_REQUIRE((co_await pub->write(encodePubFrame(mine[i]))).ok());
      LH_REQUIRE((co_await pub->write(encodePubFrame(makeEnv(base, orderPayload("other", "new"))))).ok());
    }
    LH_REQUIRE((co_await hub.waitFor([&](const Envelope& e) { return e.ID == mine.back().ID; }, std::chrono::seconds(10))).ok());

    auto r = co_await http(ex, hub, "POST", "/orders/replay", R"({"order_id":"h1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);
    EXPECT_EQ(r.body.back(), '\n');
    auto got = decodeLines(r.body);
    EXPECT_EQ(idsOf(got), idsOf(mine));
    EXPECT_EQ(got[1].Payload.text, mine[1].Payload.text);

    auto none = co_await http(ex, hub, "POST", "/orders/replay", R"({"order_id":"nope"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ((co_await http(ex, hub, "POST", "/orders/replay", R"({})")).status, 400);
  });
}

TEST(LocalHub, RoutesAndTheirChanges) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    const std::string r1 = R"({"route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","topics":{"order":"order.aster.r1"}})";
    LocalHub hub(ex, LocalHubOptions{.routes = {r1}});
    LH_REQUIRE(hub.listen().ok());
    auto r = co_await http(ex, hub, "GET", "/routes");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[" + r1 + "]");

    auto svc = co_await connect(ex, hub, "aster");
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
    co_await expectChange(false, r2, "changes.aster.route.r2");
    const std::string r1b = R"({"route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","taker_fee_percent":0.05})";
    LH_REQUIRE(hub.upsertRoute(r1b).ok());
    co_await expectChange(false, r1b, "changes.aster.route.r1");
    EXPECT_EQ((co_await http(ex, hub, "GET", "/routes")).body, "[" + r1b + "," + r2 + "]");

    EXPECT_TRUE(hub.deleteRoute("r1"));
    co_await expectChange(true, r1b, "changes.aster.route.r1");
    EXPECT_EQ(hub.routesJSON(), "[" + r2 + "]");

    // Nothing changes and nothing is announced for a bad or unknown route.
    EXPECT_FALSE(hub.deleteRoute("r1"));
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":3,"venue":"aster"})").ok());
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":"r9"})").ok());  // no venue: no topic to announce on
    EXPECT_FALSE(hub.upsertRoute(R"({"route_id":"a b","venue":"aster"})").ok());
    EXPECT_EQ(hub.routesJSON(), "[" + r2 + "]");
    LH_REQUIRE(hub.publish(makeEnv("changes.aster.end", "{}", false, "changes")).ok());
    EXPECT_EQ((co_await readEnvelope(*svc)).Topic, "changes.aster.end");

    // Bad start-up routes make listen fail.
    LocalHub bad(ex, LocalHubOptions{.routes = {"[1]"}});
    EXPECT_FALSE(bad.listen().ok());
  });
}

TEST(LocalHub, RefuseNextDialAndDropConnections) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    for (int status : {409, 400, 503}) {
      hub.refuseNextDial(status);
      auto c = co_await dial(ex, hub, serviceHeaders("svc"));
      LH_REQUIRE(!c.ok());
      EXPECT_EQ(c.error().status, status);
    }
    auto svc = co_await connect(ex, hub, "svc");  // only the next one is refused
    auto other = co_await connect(ex, hub, "other");

    EXPECT_EQ(hub.dropConnections("svc"), 1u);
    auto r = co_await readText(*svc);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(hasName(hub, "svc"));
    EXPECT_TRUE(hasName(hub, "other"));
    auto back = co_await connect(ex, hub, "svc");  // the name is free at once
    EXPECT_EQ(hub.dropConnections(""), 2u);
    EXPECT_TRUE(hub.connections().empty());
  });
}

TEST(LocalHub, AckModes) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    struct Case {
      AckMode mode;
      bool decodes;
      std::string type;
      bool hasAck;
      bool emptyReason;
    };
    const Case cases[] = {
        {AckMode::garble, false, "", false, false},
        {AckMode::wrongType, true, "control.error", false, false},
        {AckMode::noAckMember, true, "control.ack", false, false},
        {AckMode::emptyReason, true, "control.ack", true, true},
        {AckMode::normal, true, "control.ack", true, false},
    };
    for (const auto& c : cases) {
      hub.ackMode(c.mode);
      auto ws = co_await dial(ex, hub, serviceHeaders("svc", "", "cid-1"));
      LH_REQUIRE(ws.ok());
      auto text = co_await readText(*ws.value());
      LH_REQUIRE(text.ok());
      auto env = decodeEnvelope(text.value());
      EXPECT_EQ(env.ok(), c.decodes) << text.value();
      if (env.ok()) {
        EXPECT_EQ(env->Type, c.type);
        EXPECT_EQ(env->Ack.has_value(), c.hasAck);
        if (env->Ack) EXPECT_EQ(env->Ack->Reason, c.emptyReason ? "" : "cid-1");
      }
      ws.value()->close();
      LH_REQUIRE(co_await hub.waitUntil([&] { return hub.connections().empty(); }, std::chrono::seconds(10)));
    }
    // Withheld: nothing comes, yet the connection is live and serves subscriptions.
    hub.ackMode(AckMode::withhold);
    auto ws = co_await dial(ex, hub, serviceHeaders("svc"));
    LH_REQUIRE(ws.ok());
    auto nothing = co_await readText(*ws.value(), std::chrono::milliseconds(100));
    EXPECT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().text, "i/o timeout");
    EXPECT_FALSE(parseAckMode("sometimes").ok());
    EXPECT_EQ(parseAckMode("emptyReason").value(), AckMode::emptyReason);
  });
}

// The ack's reason can be any text; a connection can go silent after its ack (no reads, so no
// pongs, and no writes) and then no longer holds its name; pings of live connections are counted.
TEST(LocalHub, AckReasonSilenceAndPings) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    hub.ackReason(std::string("odd\r\nreason"));
    {
      auto ws = co_await dial(ex, hub, serviceHeaders("svc"));
      LH_REQUIRE(ws.ok());
      auto ack = co_await readEnvelope(*ws.value());
      LH_REQUIRE(ack.Ack.has_value());
      EXPECT_EQ(ack.Ack->Reason, "odd\r\nreason");
      ws.value()->close();
      LH_REQUIRE(co_await hub.waitUntil([&] { return hub.connections().empty(); }, std::chrono::seconds(10)));
    }
    hub.ackReason(std::nullopt);

    // Live: every ping is answered and counted.
    auto live = co_await connect(ex, hub, "svc");
    int pongs = 0;
    live->setPongHandler([&](std::string_view) { ++pongs; });
    for (int i = 0; i < 2; ++i) LH_REQUIRE((co_await live->ping("p")).ok());
    asio::co_spawn(ex, [live]() -> asio::awaitable<void> { (void)co_await live->read(); }, asio::detached);
    LH_REQUIRE(co_await hub.waitUntil(
        [&] { return hub.connections().size() == 1 && hub.connections()[0].pings == 2; }, std::chrono::seconds(10)));
    for (int i = 0; i < 500 && pongs < 2; ++i) co_await sleepFor(testCtx(ex), std::chrono::milliseconds(2));
    EXPECT_EQ(pongs, 2);
    live->close();
    LH_REQUIRE(co_await hub.waitUntil([&] { return hub.connections().empty(); }, std::chrono::seconds(10)));

    // Silent: the ack, then nothing, not even a pong; the name is free for another dial.
    hub.silentAfterAck(true);
    auto quiet = co_await connect(ex, hub, "svc");
    int quietPongs = 0;
    quiet->setPongHandler([&](std::string_view) { ++quietPongs; });
    LH_REQUIRE((co_await quiet->ping("p")).ok());
    auto nothing = co_await readText(*quiet, std::chrono::milliseconds(150));
    EXPECT_FALSE(nothing.ok());
    EXPECT_EQ(quietPongs, 0);
    auto conns = hub.connections();
    LH_REQUIRE(conns.size() == 1);
    EXPECT_TRUE(conns[0].silent);
    EXPECT_EQ(conns[0].pings, 0u);
    hub.silentAfterAck(false);
    auto again = co_await connect(ex, hub, "svc");  // not refused as a duplicate
    EXPECT_EQ(hub.connections().size(), 2u);
    EXPECT_EQ(hub.dropConnections("svc"), 2u);
    again->close();
    quiet->close();
  });
}

// A stalled connection is not read until the stall ends (what its client sends then waits),
// while the hub still writes to it; other names are not touched.
TEST(LocalHub, StallReading) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    auto svc = co_await connect(ex, hub, "svc");
    co_await subscribe(hub, *svc, "svc", "status.>");
    EXPECT_EQ(hub.stallReading("other", std::chrono::seconds(5)), 0u);
    const auto stallStart = Clock::now();
    EXPECT_EQ(hub.stallReading("svc", std::chrono::milliseconds(400)), 1u);
    LH_REQUIRE(hub.connections().size() == 1);
    EXPECT_TRUE(hub.connections()[0].stalled);

    LH_REQUIRE((co_await svc->write(encodePubFrame(makeEnv("order.x.y")))).ok());
    LH_REQUIRE(hub.publish(makeEnv("status.a", "{}", false, "status")).ok());
    auto down = co_await readEnvelope(*svc);  // written while the hub does not read
    EXPECT_EQ(down.Topic, "status.a");
    co_await sleepFor(testCtx(ex), std::chrono::milliseconds(150));
    EXPECT_EQ(hub.publishedCount(), 1u);  // only the hub's own

    LH_REQUIRE(co_await hub.waitUntil([&] { return hub.publishedCount() == 2; }, std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - stallStart, std::chrono::milliseconds(400));
    EXPECT_EQ(hub.published()[1].env.Topic, "order.x.y");
    EXPECT_FALSE(hub.connections()[0].stalled);
    svc->close();
  });
}

TEST(LocalHub, HttpFaultSwitches) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex);
    LH_REQUIRE(hub.listen().ok());
    hub.httpFailStatus(503);
    for (auto [method, path, body] : {std::tuple{"GET", "/routes", ""}, {"POST", "/replay", R"({"topic":"t"})"},
                                     {"POST", "/orders/open", R"({"topic":"t"})"},
                                     {"POST", "/orders/replay", R"({"order_id":"h"})"}}) {
      auto r = co_await http(ex, hub, method, path, body);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.body, "injected failure\n");
    }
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

TEST(LocalHub, MalformedFramesLeaveTheHubServing) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex, LocalHubOptions{.maxFrameBytes = 1u << 20});
    LH_REQUIRE(hub.listen().ok());
    auto bad = co_await connect(ex, hub, "bad");
    auto sub = co_await connect(ex, hub, "sub");
    co_await subscribe(hub, *sub, "sub", ">");

    std::string deep(100000, '[');
    const std::string cases[] = {
        "garbage \x01\x02",
        "not json",
        "[1,2,3]",
        R"({"cmd":"pub"})",
        R"({"cmd":"pub","body":"x"})",
        R"({"cmd":"pub","body":{"topic":7}})",
        R"({"cmd":"pub","body":{"type":"order","topic":"a..b","payload":{}}})",
        R"({"cmd":"pub","body":{"type":"order","topic":"a.>","payload":{}}})",
        R"({"cmd":"pub","body":{"type":"x","topic":"t","payload":)" + deep + "}}",
        R"({"cmd":"sub","topic":"a.>.b"})",
        R"({"cmd":"sub"})",
        R"({"cmd":"launch"})",
        std::string(512 * 1024, 'x'),  // large but within the frame limit
    };
    for (const auto& c : cases) {
      LH_REQUIRE((co_await bad->write(c)).ok());
      auto e = co_await readEnvelope(*bad);
      EXPECT_EQ(e.Type, "control.error") << c.substr(0, 80);
      EXPECT_NE(e.Payload.text.find("\"error\""), std::string::npos);
    }
    EXPECT_TRUE(hub.published().empty());

    // The bad client still works after all that.
    auto ok = makeEnv("market.aster.BTC", "{}", false, "ticker");
    LH_REQUIRE((co_await bad->write(encodePubFrame(ok))).ok());
    EXPECT_EQ((co_await readEnvelope(*sub)).ID, ok.ID);

    // A frame over the limit ends that connection only.
    LH_REQUIRE((co_await bad->write(std::string(2u << 20, 'x'))).ok());
    LH_REQUIRE(co_await hub.waitUntil([&] { return !hasName(hub, "bad"); }, std::chrono::seconds(10)));
    // So does a text frame that is not UTF-8 (the WebSocket layer refuses it).
    auto bad2 = co_await connect(ex, hub, "bad2");
    LH_REQUIRE((co_await bad2->write("garbage \xff\xfe")).ok());
    LH_REQUIRE(co_await hub.waitUntil([&] { return !hasName(hub, "bad2"); }, std::chrono::seconds(10)));
    auto fresh = co_await connect(ex, hub, "fresh");
    auto after = makeEnv("market.aster.ETH", "{}", false, "ticker");
    LH_REQUIRE((co_await fresh->write(encodePubFrame(after))).ok());
    EXPECT_EQ((co_await readEnvelope(*sub)).ID, after.ID);
  });
}

TEST(LocalHub, SlowSubscriberIsDroppedOthersKeepReceiving) {
  runHub([](Executor ex) -> asio::awaitable<void> {
    LocalHub hub(ex, LocalHubOptions{.maxOutboundQueue = 8});
    LH_REQUIRE(hub.listen().ok());
    auto slow = co_await connect(ex, hub, "slow");  // subscribes, never reads
    auto fast = co_await connect(ex, hub, "fast");
    co_await subscribe(hub, *slow, "slow", "market.>");
    co_await subscribe(hub, *fast, "fast", "market.>");

    const std::string payload = "{\"pad\":\"" + std::string(64 * 1024, 'p') + "\"}";
    int sent = 0;
    // Each publication waits until the fast reader has it, so only the slow one falls behind:
    // once the socket buffers toward it are full its queue grows by one per publication.
    while (hasName(hub, "slow")) {
      LH_REQUIRE(sent < 20000);
      auto e = makeEnv("market.aster.BTC", payload, false, "snapshot");
      LH_REQUIRE(hub.publish(e).ok());
      ++sent;
      auto got = co_await readEnvelope(*fast);
      LH_REQUIRE(got.ID == e.ID);
    }
    EXPECT_GT(sent, 8);
    EXPECT_TRUE(hasName(hub, "fast"));
    auto last = makeEnv("market.aster.BTC", "{}", false, "snapshot");
    LH_REQUIRE(hub.publish(last).ok());
    EXPECT_EQ((co_await readEnvelope(*fast)).ID, last.ID);
  });
}
