// The local hub's connections: who may connect, the control ack and its modes, refused and
// dropped dials, stalled, silent, malformed and slow peers.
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
