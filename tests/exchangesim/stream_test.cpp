// The simulated exchange's streams and fault switches.
#include <set>

#include "fixture.hpp"

namespace aster::simtest {
namespace {

class StreamTest : public SimFixture {};

// Subscribes to three market streams and checks the shape of each event, a funding time that rolls
// forward, server pings, and that UNSUBSCRIBE leaves only the mark-price stream flowing.
TEST_F(StreamTest, MarketStreamServesSubscribedEventsAndPings) {
  opts.marketPaused = false;
  opts.randomWalk = true;
  opts.seed = 7;
  // Short periods keep the run quick: depth and mark every 20 ms, funding every 100 ms, and a ping
  // every 50 ms. The fixed seed makes the random walk repeatable.
  opts.depthPeriod = std::chrono::milliseconds(20);
  opts.markPeriod = std::chrono::milliseconds(20);
  opts.fundingInterval = std::chrono::milliseconds(100);
  opts.pingPeriod = std::chrono::milliseconds(50);
  start();
  run([&]() -> awaitable<void> {
    auto ws = co_await dial("/ws");
    int pings = 0;
    ws->setPingHandler([&](std::string_view) { ++pings; });
    auto st = co_await ws->write(R"({"id":17,"method":"SUBSCRIBE","params":["btcusdt@depth5@100ms","btcusdt@aggTrade","btcusdt@markPrice@1s"]})");
    EXPECT_TRUE(st.ok());
    // The SUBSCRIBE answer is the first frame carrying "result"; readUntil skips any events that
    // arrive before it.
    auto answer = co_await readUntil(ws, [](const bj::object& o) { return o.contains("result"); });
    EXPECT_TRUE(answer.at("result").is_null());
    EXPECT_EQ(answer.at("id").as_int64(), 17);
    EXPECT_EQ(sim->subscriptions().size(), 3u);

    auto depth = co_await readUntil(ws, event("depthUpdate"));
    EXPECT_EQ(str(depth, "s"), "BTCUSDT");
    // Called only for the field checks it makes itself; the returned value is unused.
    integer(depth, "E");
    const auto& bids = depth.at("b").as_array();
    const auto& asks = depth.at("a").as_array();
    CO_ASSERT_TRUE((bids.size()) == (5u));
    CO_ASSERT_TRUE((asks.size()) == (5u));
    // Each level is a [price, quantity] pair of strings; bid prices must fall and ask prices must
    // rise from one level to the next.
    for (size_t i = 0; i < 5; ++i) {
      CO_ASSERT_TRUE((bids[i].as_array().size()) == (2u));
      CO_ASSERT_TRUE(bids[i].as_array()[0].is_string());
      CO_ASSERT_TRUE(bids[i].as_array()[1].is_string());
      CO_ASSERT_TRUE(asks[i].as_array()[0].is_string());
      if (i > 0) {
        EXPECT_LT(std::stod(std::string(bids[i].as_array()[0].as_string())), std::stod(std::string(bids[i - 1].as_array()[0].as_string())));
        EXPECT_GT(std::stod(std::string(asks[i].as_array()[0].as_string())), std::stod(std::string(asks[i - 1].as_array()[0].as_string())));
      }
    }
    // The best bid must sit below the best ask, so the book is never crossed.
    EXPECT_LT(std::stod(std::string(bids[0].as_array()[0].as_string())), std::stod(std::string(asks[0].as_array()[0].as_string())));

    auto mark = co_await readUntil(ws, event("markPriceUpdate"));
    EXPECT_EQ(str(mark, "s"), "BTCUSDT");
    EXPECT_GT(num(mark, "p"), 0);
    str(mark, "i");
    str(mark, "P");
    EXPECT_DOUBLE_EQ(num(mark, "r"), 0.0001);
    const int64_t firstFunding = integer(mark, "T");
    // The next funding time must come later than the event time minus 100 ms, which is the funding
    // interval set above.
    EXPECT_GT(firstFunding, integer(mark, "E") - 100);

    // A trade at 123.45 for 0.5 with the last argument true; its aggTrade is picked out by price,
    // and it must come back with quantity "0.500" and "m" true.
    sim->trade("BTCUSDT", 123.45, 0.5, true);
    auto trade = co_await readUntil(ws, [](const bj::object& o) {
      return o.contains("e") && o.at("e").as_string() == "aggTrade" && o.at("p").as_string() == "123.45";
    });
    EXPECT_EQ(str(trade, "s"), "BTCUSDT");
    EXPECT_EQ(str(trade, "q"), "0.500");
    EXPECT_GT(integer(trade, "a"), 0);
    integer(trade, "T");
    EXPECT_TRUE(trade.at("m").as_bool());

    // Funding times roll forward and pings arrive while events flow.
    auto later = co_await readUntil(ws, [&](const bj::object& o) {
      // The wait ends only on a later funding time together with at least one ping, so both the
      // 100 ms interval and the 50 ms ping period have passed.
      return o.contains("e") && o.at("e").as_string() == "markPriceUpdate" && o.at("T").as_int64() > firstFunding && pings > 0;
    });
    EXPECT_GT(later.at("T").as_int64(), firstFunding);
    EXPECT_GT(pings, 0);

    // UNSUBSCRIBE stops a stream; nothing else of it arrives after the answer.
    co_await ws->write(R"({"id":18,"method":"UNSUBSCRIBE","params":["btcusdt@depth5@100ms","btcusdt@aggTrade"]})");
    co_await readUntil(ws, [](const bj::object& o) { return o.contains("id") && o.at("id").as_int64() == 18; });
    // The three following frames must all be mark-price events; a depth or trade frame here would
    // show that the unsubscribed streams still flow.
    for (int i = 0; i < 3; ++i) {
      auto m = co_await readUntil(ws, [](const bj::object&) { return true; });
      EXPECT_EQ(str(m, "e"), "markPriceUpdate");
    }
    ws->close();
  }());
}

// Drives expiry with a fake clock. A keepalive extends the key; once the key lapses, the user
// stream gets listenKeyExpired and closes, and the key is refused on every path.
TEST_F(StreamTest, ListenKeyExpiresUnlessKeptAlive) {
  int64_t fakeNow = 1'700'000'000'000;
  opts.clock = [&] { return fakeNow; };
  start();
  run([&]() -> awaitable<void> {
    auto key = co_await createListenKey();
    EXPECT_EQ(key.size(), 64u);
    auto ws = co_await dial("/ws/" + key);
    EXPECT_EQ(sim->userConnections(), 1u);

    // Moves the fake time on 50 minutes. advanceClock(0) makes the simulator check expiry against
    // that time without adding any of its own.
    fakeNow += 50 * 60 * 1000;
    sim->advanceClock(std::chrono::milliseconds(0));
    EXPECT_EQ((co_await call("PUT", "/fapi/v3/listenKey", {{"listenKey", key}})).status, 200);
    fakeNow += 50 * 60 * 1000;  // 100 minutes after creation, 50 after the keepalive
    sim->advanceClock(std::chrono::milliseconds(0));
    // Still one key, because 50 minutes past the keepalive is not enough to expire it.
    EXPECT_EQ(sim->listenKeys(kUser).size(), 1u);

    // Eleven more minutes, 61 past the keepalive, is enough, so the key's validity lies between
    // those two points.
    sim->advanceClock(std::chrono::minutes(11));
    auto expired = co_await readUntil(ws, event("listenKeyExpired"));
    EXPECT_EQ(str(expired, "listenKey"), key);
    auto after = co_await ws->read();
    EXPECT_FALSE(after.ok());  // the stream ends after the event
    EXPECT_TRUE(sim->listenKeys(kUser).empty());

    // A keepalive for the expired key fails with status 400 and an error code in the body.
    auto put = co_await call("PUT", "/fapi/v3/listenKey", {{"listenKey", key}});
    EXPECT_EQ(put.status, 400);
    EXPECT_NE(put.body.find("-1125"), std::string::npos);
    // Dials through net::WsConn::dial directly so that the refusal status can be checked.
    auto dialOld = co_await net::WsConn::dial(ctx, sim->wsURL() + "/ws/" + key);
    CO_ASSERT_TRUE(!(dialOld.ok()));
    EXPECT_EQ(dialOld.error().status, 400);
    // A fresh key is issued instead of the old one coming back.
    EXPECT_NE(co_await createListenKey(), key);
  }());
}

TEST_F(StreamTest, ShortListenKeyValidityExpiresOnItsOwn) {
  // With a 200 ms validity the key lapses in real time, with no clock control needed.
  opts.listenKeyValidity = std::chrono::milliseconds(200);
  start();
  run([&]() -> awaitable<void> {
    auto ws = co_await dial("/ws/" + co_await createListenKey());
    auto expired = co_await readUntil(ws, event("listenKeyExpired"));
    integer(expired, "E");
  }());
}

TEST_F(StreamTest, FaultSwitches) {
  start();
  run([&]() -> awaitable<void> {
    // Refused dials carry the status asked for, then dials work again.
    sim->refuseNextDials(2, 429);
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await net::WsConn::dial(ctx, sim->wsURL() + "/ws");
      CO_ASSERT_TRUE(!(refused.ok()));
      EXPECT_EQ(refused.error().status, 429);
    }
    auto ws = co_await dial("/ws");

    // Malformed events go out exactly as given.
    sim->sendMalformedMarketEvent("{\"e\":\"depthUpdate\",\"b\":[[1,2]");
    auto raw = co_await ws->read();
    CO_ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.value(), "{\"e\":\"depthUpdate\",\"b\":[[1,2]");

    // Dropped connections end their reads.
    sim->dropMarketConnections();
    EXPECT_FALSE((co_await ws->read()).ok());
    auto key = co_await createListenKey();
    auto user = co_await dial("/ws/" + key);
    sim->sendRawUserEvent(key, "not json");
    auto rawUser = co_await user->read();
    CO_ASSERT_TRUE(rawUser.ok());
    EXPECT_EQ(rawUser.value(), "not json");
    sim->dropUserStreams();
    EXPECT_FALSE((co_await user->read()).ok());

    // Delayed answers run into a client's deadline.
    sim->delayRest(std::chrono::milliseconds(300));
    // The request carries a 50 ms deadline, below the 300 ms delay, so the first attempt times
    // out. The same request succeeds once the delay is set back to zero.
    net::HttpRequest slow{"GET", sim->restURL() + "/fapi/v3/time", {}, {}, std::chrono::milliseconds(50)};
    auto timedOut = co_await http->request(ctx, slow);
    EXPECT_FALSE(timedOut.ok());
    sim->delayRest(std::chrono::milliseconds(0));
    auto quick = co_await http->request(ctx, slow);
    CO_ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick.value().status, 200);

    // A route answers what it is told to until cleared; the request is still recorded.
    size_t mark = sim->requestCount();
    sim->overrideRoute("GET", "/fapi/v3/account", 502, "<html>bad gateway</html>");
    auto bad = co_await call("GET", "/fapi/v3/account", {});
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.body, "<html>bad gateway</html>");
    // The recorded request reports the overridden status 502, not the route's normal answer.
    auto seen = co_await sim->waitForRequest(ctx.withTimeout(std::chrono::seconds(5)), "GET", "/fapi/v3/account", mark);
    CO_ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.value().status, 502);
    sim->clearOverrides();
    EXPECT_EQ((co_await call("GET", "/fapi/v3/account", {})).status, 200);

    // Waiting for a request that never comes ends with the context.
    auto none = co_await sim->waitForRequest(ctx.withTimeout(std::chrono::milliseconds(50)), "DELETE", "/fapi/v3/order");
    EXPECT_FALSE(none.ok());
  }());
}

}  // namespace
}  // namespace aster::simtest
