#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "status/venue_status.hpp"
#include "support/run.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

using aster::testing::runIo;

Config testConfig() {
  Config cfg;
  cfg.Name = "aster-svc";
  cfg.Venue = "aster";
  return cfg;
}

// A clock that moves 1000 ns per reading, so every change gets a distinct since.
VenueStatusOptions steppingClock(std::chrono::milliseconds period = std::chrono::milliseconds(10'000)) {
  VenueStatusOptions o;
  o.period = period;
  o.now = [t = int64_t(0)]() mutable { return t += 1000; };
  return o;
}

// The published (status, since) pairs, the first max taken from the queue.
std::vector<VenueStatusData> drain(OutboundQueue& q, size_t max = SIZE_MAX) {
  std::vector<VenueStatusData> out;
  std::vector<Envelope> envs;
  q.take(envs, max);
  for (auto* env = envs.data(); env != envs.data() + envs.size(); ++env) {
    EXPECT_EQ(env->Topic, "changes.service.aster.venue_status");
    auto payload = json::decodeAs<ChangesPayload>(env->Payload.text);
    EXPECT_TRUE(payload.ok());
    if (!payload.ok()) continue;
    EXPECT_FALSE(payload->Deleted);
    auto data = json::decodeAs<VenueStatusData>(payload->Data.text);
    EXPECT_TRUE(data.ok());
    if (data.ok()) out.push_back(data.value());
  }
  return out;
}

std::vector<std::string> statuses(const std::vector<VenueStatusData>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Status);
  return out;
}

// Waits (bounded) until the queue holds n envelopes, then takes those n.
asio::awaitable<std::vector<VenueStatusData>> next(OutboundQueue& q, size_t n, const Context& root) {
  auto bound = root.withTimeout(10s);
  while (q.size() < n && !bound.done()) co_await sleepFor(bound, 1ms);
  EXPECT_GE(q.size(), n);
  co_return drain(q, n);
}

// Starts the status task; *ended turns true when it returns.
void start(AsterVenueStatus& vs, const Context& ctx, std::shared_ptr<bool> ended) {
  asio::co_spawn(ctx.executor(), vs.run(ctx), [ended](std::exception_ptr) { *ended = true; });
}

// Ends the status task and waits (bounded) until it has returned.
asio::awaitable<bool> stop(const Context& ctx, std::shared_ptr<bool> ended, const Context& root) {
  ctx.cancel();
  auto bound = root.withTimeout(10s);
  while (!*ended && !bound.done()) co_await sleepFor(bound, 1ms);
  co_return *ended;
}

}  // namespace

TEST(VenueStatus, EventEnvelope) {
  Envelope env = NewVenueStatusEvent("aster-svc", "aster", "connected", 1712345678901234567);
  EXPECT_EQ(env.Type, "changes");
  EXPECT_EQ(env.Topic, "changes.service.aster.venue_status");
  EXPECT_EQ(env.Source, "aster-svc");
  EXPECT_EQ(env.Version, "1.1");
  EXPECT_EQ(env.ID.size(), 20u);
  EXPECT_GT(env.TS, 0);
  EXPECT_EQ(env.Payload.text, R"({"data":{"status":"connected","since":1712345678901234567}})");
  env.ID = "id";
  env.TS = 5;
  // Not durable, no ttl, no metadata: exactly the seven members.
  EXPECT_EQ(encodeEnvelope(env),
            R"({"id":"id","type":"changes","version":"1.1","ts":5,"source":"aster-svc",)"
            R"("topic":"changes.service.aster.venue_status",)"
            R"("payload":{"data":{"status":"connected","since":1712345678901234567}}})");
  EXPECT_EQ(NewVenueStatusEvent("s", "binance", "reconnecting", 0).Topic, "changes.service.binance.venue_status");
}

TEST(VenueStatus, TwoAccountsConnectWhenEveryStreamIsUp) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    OutboundQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A", "B"}, steppingClock());
    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    auto first = co_await next(q, 1, root);
    EXPECT_EQ(statuses(first), std::vector<std::string>{"reconnecting"});

    vs->setMarket(true);
    vs->setUser("A", true);
    EXPECT_EQ(vs->status(), "reconnecting");  // B is still down: no change
    vs->setUser("B", true);
    EXPECT_EQ(vs->status(), "connected");
    auto second = co_await next(q, 1, root);
    EXPECT_EQ(statuses(second), std::vector<std::string>{"connected"});
    if (!first.empty() && !second.empty()) EXPECT_GT(second[0].Since, first[0].Since);
    EXPECT_EQ(vs->since(), second.empty() ? 0 : second[0].Since);

    // Repeated up reports change nothing: the next envelope is the next change.
    vs->setMarket(true);
    vs->setUser("A", true);
    vs->setUser("B", true);
    // An account not known before is added, and it is down.
    vs->setUser("C", false);
    EXPECT_EQ(statuses(co_await next(q, 1, root)), std::vector<std::string>{"reconnecting"});
    vs->setUser("C", true);
    EXPECT_EQ(statuses(co_await next(q, 1, root)), std::vector<std::string>{"connected"});
    EXPECT_TRUE(co_await stop(ctx, ended, root));
  });
}

TEST(VenueStatus, MarketFlap) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    OutboundQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {""}, steppingClock());
    vs->setUser("", true);
    vs->setMarket(true);
    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    // Both changes made before the task started, then the status at its start.
    auto up = co_await next(q, 3, root);
    EXPECT_EQ(statuses(up), (std::vector<std::string>{"reconnecting", "connected", "connected"}));

    vs->setMarket(false);
    vs->setMarket(false);  // a second failed attempt: no new envelope
    vs->setMarket(true);
    auto flap = co_await next(q, 2, root);
    EXPECT_EQ(statuses(flap), (std::vector<std::string>{"reconnecting", "connected"}));
    if (up.size() == 3 && flap.size() == 2) {
      EXPECT_EQ(up[2].Since, up[1].Since);
      EXPECT_GT(flap[0].Since, up[1].Since);
      EXPECT_GT(flap[1].Since, flap[0].Since);
    }
    EXPECT_TRUE(co_await stop(ctx, ended, root));
  });
}

TEST(VenueStatus, ReportBeforeRunThenRunRepublishesTheSameSince) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    OutboundQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A"}, steppingClock(20ms));
    vs->setUser("A", true);
    EXPECT_EQ(vs->status(), "reconnecting");
    EXPECT_TRUE(q.empty());  // only the task publishes

    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    // The change reported before the start, the start itself, then the ticker every 20 ms; each
    // keeps the first since.
    auto got = co_await next(q, 4, root);
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"reconnecting", "reconnecting", "reconnecting", "reconnecting"}));
    for (const auto& d : got) EXPECT_EQ(d.Since, got[0].Since);

    // A change between ticks goes out at once; the next reminders carry the new since.
    drain(q);  // reminders that came meanwhile
    vs->setMarket(true);
    auto change = co_await next(q, 1, root);
    EXPECT_EQ(statuses(change), std::vector<std::string>{"connected"});
    auto reminder = co_await next(q, 1, root);
    EXPECT_EQ(statuses(reminder), std::vector<std::string>{"connected"});
    if (!reminder.empty() && !change.empty()) EXPECT_EQ(reminder[0].Since, change[0].Since);

    ctx.cancel();
    auto bound = root.withTimeout(10s);
    while (!*ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(*ended);
  });
}

TEST(VenueStatus, RunStartsReconnectingWhenNothingReported) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    OutboundQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A"}, steppingClock());
    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    auto first = co_await next(q, 1, root);
    EXPECT_EQ(statuses(first), std::vector<std::string>{"reconnecting"});
    if (!first.empty()) EXPECT_EQ(first[0].Since, 1000);  // the first clock reading
    ctx.cancel();
    auto bound = root.withTimeout(10s);
    while (!*ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(*ended);
    EXPECT_TRUE(q.empty());
  });
}

// Reports never wait, however full the outbound queue: the state changes at once, and every
// change waits in the task for room and then goes out, in order.
TEST(VenueStatus, ReportsNeverWaitAndEveryChangeGoesOutInOrder) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    OutboundQueue q(1);
    EXPECT_TRUE(co_await q.publish(Envelope{}, root));  // the queue is full
    auto vs = newAsterVenueStatus(testConfig(), &q, {}, steppingClock());
    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    co_await sleepFor(root, 1ms);  // the task now waits for room

    vs->setMarket(true);
    EXPECT_EQ(vs->status(), "connected");
    vs->setMarket(false);
    EXPECT_EQ(vs->status(), "reconnecting");
    vs->setMarket(true);
    EXPECT_EQ(vs->status(), "connected");
    EXPECT_EQ(q.size(), 1u);

    // Room for one at a time: the status at the start, then each change.
    std::vector<Envelope> blank;
    q.take(blank, 1);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
      auto d = co_await next(q, 1, root);
      got.push_back(d.empty() ? "" : d[0].Status);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"reconnecting", "connected", "reconnecting", "connected"}));
    EXPECT_TRUE(co_await stop(ctx, ended, root));
  });
}

TEST(VenueStatus, NoQueuePublishesNothing) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto vs = newAsterVenueStatus(testConfig(), nullptr, {"A"}, steppingClock(1ms));
    vs->setMarket(true);
    vs->setUser("A", true);
    EXPECT_EQ(vs->status(), "connected");
    auto ended = std::make_shared<bool>(false);
    start(*vs, ctx, ended);
    co_await sleepFor(root, 5ms);
    ctx.cancel();
    auto bound = root.withTimeout(10s);
    while (!*ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(*ended);
  });
}
