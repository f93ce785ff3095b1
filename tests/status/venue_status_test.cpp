#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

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

// The published (status, since) pairs, taken from the queue.
std::vector<VenueStatusData> drain(EnvelopeQueue& q) {
  std::vector<VenueStatusData> out;
  while (auto env = q.tryPop()) {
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
    auto ctx = Context::background(ex);
    EnvelopeQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A", "B"}, steppingClock());
    co_await vs->setMarket(ctx, true);
    co_await vs->setUser(ctx, "A", true);
    auto first = drain(q);
    EXPECT_EQ(statuses(first), std::vector<std::string>{"reconnecting"});
    EXPECT_EQ(vs->status(), "reconnecting");

    co_await vs->setUser(ctx, "B", true);
    auto second = drain(q);
    EXPECT_EQ(statuses(second), std::vector<std::string>{"connected"});
    if (!first.empty() && !second.empty()) EXPECT_GT(second[0].Since, first[0].Since);
    EXPECT_EQ(vs->since(), second.empty() ? 0 : second[0].Since);

    // Repeated up reports change nothing.
    co_await vs->setMarket(ctx, true);
    co_await vs->setUser(ctx, "A", true);
    co_await vs->setUser(ctx, "B", true);
    EXPECT_TRUE(drain(q).empty());

    // An account not known before is added, and it is down.
    co_await vs->setUser(ctx, "C", false);
    EXPECT_EQ(statuses(drain(q)), std::vector<std::string>{"reconnecting"});
    co_await vs->setUser(ctx, "C", true);
    EXPECT_EQ(statuses(drain(q)), std::vector<std::string>{"connected"});
  });
}

TEST(VenueStatus, MarketFlap) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto ctx = Context::background(ex);
    EnvelopeQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {""}, steppingClock());
    co_await vs->setUser(ctx, "", true);
    co_await vs->setMarket(ctx, true);
    auto up = drain(q);
    EXPECT_EQ(statuses(up), (std::vector<std::string>{"reconnecting", "connected"}));

    co_await vs->setMarket(ctx, false);
    co_await vs->setMarket(ctx, false);  // a second failed attempt: no new envelope
    auto down = drain(q);
    EXPECT_EQ(statuses(down), std::vector<std::string>{"reconnecting"});
    co_await vs->setMarket(ctx, true);
    auto back = drain(q);
    EXPECT_EQ(statuses(back), std::vector<std::string>{"connected"});
    if (up.size() == 2 && down.size() == 1 && back.size() == 1) {
      EXPECT_GT(down[0].Since, up[1].Since);
      EXPECT_GT(back[0].Since, down[0].Since);
    }
  });
}

TEST(VenueStatus, ReportBeforeRunThenRunRepublishesTheSameSince) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    EnvelopeQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A"}, steppingClock(20ms));
    co_await vs->setUser(ctx, "A", true);
    auto early = drain(q);
    EXPECT_EQ(statuses(early), std::vector<std::string>{"reconnecting"});

    bool ended = false;
    asio::co_spawn(ex, vs->run(ctx), [&](std::exception_ptr) { ended = true; });
    // The start publishes at once, then the ticker every 20 ms; each keeps the first since.
    std::vector<Envelope> got;
    auto bound = root.withTimeout(10s);
    while (got.size() < 3) {
      auto env = co_await q.pop(bound);
      if (!env) break;
      got.push_back(std::move(*env));
    }
    EXPECT_EQ(got.size(), 3u);
    for (auto& env : got) q.tryPush(env);
    auto repeats = drain(q);
    for (const auto& d : repeats) {
      EXPECT_EQ(d.Status, "reconnecting");
      if (!early.empty()) EXPECT_EQ(d.Since, early[0].Since);
    }

    // A change between ticks: the next reminders carry the new since.
    co_await vs->setMarket(ctx, true);
    auto change = drain(q);
    EXPECT_EQ(statuses(change), std::vector<std::string>{"connected"});
    auto env = co_await q.pop(bound);
    EXPECT_TRUE(env.has_value());
    if (env) {
      q.tryPush(*env);
      auto reminder = drain(q);
      EXPECT_EQ(statuses(reminder), std::vector<std::string>{"connected"});
      if (!reminder.empty() && !change.empty()) EXPECT_EQ(reminder[0].Since, change[0].Since);
    }

    ctx.cancel();
    while (!ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(ended);
  });
}

TEST(VenueStatus, RunStartsReconnectingWhenNothingReported) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    EnvelopeQueue q(256);
    auto vs = newAsterVenueStatus(testConfig(), &q, {"A"}, steppingClock());
    bool ended = false;
    asio::co_spawn(ex, vs->run(ctx), [&](std::exception_ptr) { ended = true; });
    auto bound = root.withTimeout(10s);
    auto env = co_await q.pop(bound);
    EXPECT_TRUE(env.has_value());
    if (env) {
      q.tryPush(*env);
      auto first = drain(q);
      EXPECT_EQ(statuses(first), std::vector<std::string>{"reconnecting"});
      if (!first.empty()) EXPECT_EQ(first[0].Since, 1000);  // the first clock reading
    }
    ctx.cancel();
    while (!ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(q.empty());
  });
}

TEST(VenueStatus, PublishWaitsForRoomAfterTheStateChanged) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    EnvelopeQueue q(1);
    q.tryPush(Envelope{});  // the queue is full
    auto vs = newAsterVenueStatus(testConfig(), &q, {}, steppingClock());

    auto bound = root.withTimeout(10s);
    bool reported = false;
    asio::co_spawn(ex, vs->setMarket(root, true), [&](std::exception_ptr) { reported = true; });
    while (vs->status().empty() && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_FALSE(reported);
    EXPECT_EQ(vs->status(), "connected");  // stored before the hand-over

    // Another reporter is not blocked by the waiting one.
    auto other = root.withCancel();
    bool otherDone = false;
    asio::co_spawn(ex, vs->setMarket(other, false), [&](std::exception_ptr) { otherDone = true; });
    while (vs->status() == "connected" && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_EQ(vs->status(), "reconnecting");
    EXPECT_FALSE(otherDone);
    other.cancel();  // gives up: its envelope is dropped

    (void)q.tryPop();  // room for the first reporter
    while (!(reported && otherDone) && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(otherDone);
    EXPECT_EQ(statuses(drain(q)), std::vector<std::string>{"connected"});
  });
}

TEST(VenueStatus, NoQueuePublishesNothing) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    auto ctx = root.withCancel();
    auto vs = newAsterVenueStatus(testConfig(), nullptr, {"A"}, steppingClock(1ms));
    co_await vs->setMarket(ctx, true);
    co_await vs->setUser(ctx, "A", true);
    EXPECT_EQ(vs->status(), "connected");
    bool ended = false;
    asio::co_spawn(ex, vs->run(ctx), [&](std::exception_ptr) { ended = true; });
    co_await sleepFor(root, 5ms);
    ctx.cancel();
    auto bound = root.withTimeout(10s);
    while (!ended && !bound.done()) co_await sleepFor(bound, 1ms);
    EXPECT_TRUE(ended);
  });
}
