// Orders through the real binary: commands published on the local hub reach the simulated
// exchange, and every state change comes back as order envelopes on the command's topics.
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/stack.hpp"

using namespace aster;
using namespace aster::testing;
using namespace std::chrono_literals;

namespace {

class Orders : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>(quietMarket());
    cfg_ = std::make_unique<TempConfig>(stack_->config());
    svc_ = startService(*cfg_);
    // Commands are only routed once the hub delivers them: wait for the subscriptions.
    ASSERT_TRUE(stack_->serviceReady(*svc_)) << svc_->stderrText();
  }
  void TearDown() override {
    svc_->signal(SIGTERM);
    EXPECT_EQ(svc_->wait(10s), 0);
  }

  // Publishes a command as a strategy would.
  void command(const std::string& topic, const OrderPayload& p, const std::string& type = "order") {
    Status st = stack_->publishCommand(topic, p, type);
    ASSERT_TRUE(st.ok()) << st.error().text;
  }

  // The next envelope the service publishes on exactly this topic.
  std::optional<OrderPayload> next(const std::string& topic, size_t& from) {
    auto env = stack_->waitForEnvelope([&](const Envelope& e) { return e.Topic == topic && e.Source == "aster-e2e"; },
                                       15s, from);
    if (!env) return std::nullopt;
    // Later waits start right after this envelope (not at the current count: what followed it
    // may already be there).
    from = stack_->call([&] {
      auto all = stack_->hub().published();
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i].env.ID == env->ID) return i + 1;
      return all.size();
    });
    EXPECT_EQ(env->Type, "order");
    EXPECT_TRUE(env->Durable);
    auto p = json::decodeAs<OrderPayload>(env->Payload.text);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return std::nullopt;
    return p.value();
  }

  static std::string meta(const OrderPayload& p, const std::string& key) {
    auto it = p.Meta.find(key);
    return it == p.Meta.end() ? "" : it->second.text;
  }

  std::unique_ptr<Stack> stack_;
  std::unique_ptr<TempConfig> cfg_;
  std::unique_ptr<Process> svc_;
};

}  // namespace

TEST_F(Orders, LimitOrderFilledInTwoTrades) {
  size_t from = 0;
  const std::string base = "order.aster.demo.h1";
  command(base, newOrder("h1", "buy", 0.01, 49000));

  auto relaying = next(base + ".relaying", from);
  ASSERT_TRUE(relaying) << svc_->stderrText();
  EXPECT_EQ(relaying->Status, "relaying");
  EXPECT_EQ(meta(*relaying, "action"), R"("place")");
  EXPECT_EQ(meta(*relaying, "cloid").size(), 22u);  // a quoted 20-character id

  auto open = next(base + ".open", from);
  ASSERT_TRUE(open) << svc_->stderrText();
  EXPECT_EQ(open->Status, "open");
  EXPECT_EQ(open->FilledQty, 0);
  EXPECT_EQ(open->LeavesQty, 0);

  stack_->call([&] { stack_->exchange().trade("BTCUSDT", 49000, 0.004); });
  auto partial = next(base + ".filled", from);
  ASSERT_TRUE(partial) << svc_->stderrText();
  EXPECT_EQ(partial->Status, "partial");
  EXPECT_DOUBLE_EQ(partial->FilledQty, 0.004);
  EXPECT_DOUBLE_EQ(partial->LeavesQty, 0.006);
  EXPECT_GT(partial->Fee, 0);
  EXPECT_EQ(partial->FeeAsset, "USDT");

  stack_->call([&] { stack_->exchange().trade("BTCUSDT", 49000, 0.006); });
  auto filled = next(base + ".filled", from);
  ASSERT_TRUE(filled) << svc_->stderrText();
  EXPECT_EQ(filled->Status, "filled");
  EXPECT_DOUBLE_EQ(filled->FilledQty, 0.01);
  EXPECT_EQ(filled->LeavesQty, 0);
  EXPECT_DOUBLE_EQ(filled->Price, 49000);
}

TEST_F(Orders, CancelledByTheHub) {
  size_t from = 0;
  const std::string base = "order.aster.demo.h2";
  command(base, newOrder("h2", "sell", 0.02, 51000));
  auto open = next(base + ".open", from);
  ASSERT_TRUE(open) << svc_->stderrText();

  command(base + ".cancel", newOrder("h2", "sell", 0.02, 51000));
  auto relaying = next(base + ".relaying", from);
  ASSERT_TRUE(relaying) << svc_->stderrText();
  EXPECT_EQ(meta(*relaying, "action"), R"("cancel")");
  EXPECT_EQ(meta(*relaying, "requested_by"), R"("user")");
  EXPECT_FALSE(meta(*relaying, "venue_oid").empty());
  auto cancelled = next(base + ".cancelled", from);
  ASSERT_TRUE(cancelled) << svc_->stderrText();
  EXPECT_EQ(cancelled->Status, "cancelled");
  EXPECT_DOUBLE_EQ(cancelled->LeavesQty, 0.02);
}

TEST_F(Orders, RepricedThenExpired) {
  size_t from = 0;
  const std::string base = "order.aster.demo.h3";
  command(base, newOrder("h3", "buy", 0.01, 48000));
  auto open = next(base + ".open", from);
  ASSERT_TRUE(open) << svc_->stderrText();
  std::string firstOid = meta(*open, "venue_oid");

  OrderPayload rp = newOrder("h3", "buy", 0.01, 48000);
  rp.Meta["new_price"] = json::RawJSON("48500");
  command(base + ".reprice", rp);
  auto relaying = next(base + ".relaying", from);
  ASSERT_TRUE(relaying) << svc_->stderrText();
  EXPECT_EQ(meta(*relaying, "action"), R"("reprice")");
  auto reopened = next(base + ".open", from);
  ASSERT_TRUE(reopened) << svc_->stderrText();
  EXPECT_DOUBLE_EQ(reopened->Price, 48500);
  EXPECT_EQ(meta(*reopened, "action"), R"("reprice")");
  EXPECT_NE(meta(*reopened, "venue_oid"), firstOid);

  command("expiry.aster.demo.h3", newOrder("h3", "buy", 0.01, 48500));
  auto expiring = next(base + ".relaying", from);
  ASSERT_TRUE(expiring) << svc_->stderrText();
  EXPECT_EQ(meta(*expiring, "action"), R"("expiry")");
  EXPECT_EQ(meta(*expiring, "requested_by"), R"("ttl")");
  auto cancelled = next(base + ".cancelled", from);
  ASSERT_TRUE(cancelled) << svc_->stderrText();
}

TEST_F(Orders, MarketOrderAndRefusals) {
  size_t from = 0;
  command("order.aster.demo.m1", newOrder("m1", "buy", 0.005, 0));
  auto filled = next("order.aster.demo.m1.filled", from);
  ASSERT_TRUE(filled) << svc_->stderrText();
  EXPECT_EQ(filled->Status, "filled");

  // Refused before reaching the exchange: unknown symbol, and a quantity that rounds to zero.
  OrderPayload bad = newOrder("x1", "buy", 0.01, 100);
  bad.Symbol = "DOGE-USDT";
  command("order.aster.demo.x1", bad);
  auto exc = next("order.aster.demo.x1.exception", from);
  ASSERT_TRUE(exc) << svc_->stderrText();
  EXPECT_EQ(exc->Status, "exception");
  EXPECT_EQ(meta(*exc, "source"), R"("aster")");

  command("order.aster.demo.x2", newOrder("x2", "buy", 0.0001, 100));
  auto zero = next("order.aster.demo.x2.exception", from);
  ASSERT_TRUE(zero) << svc_->stderrText();
  EXPECT_TRUE(svc_->waitFor("rounds to zero", 5s));

  // A position now exists: the account and position topics carry it.
  auto account = stack_->waitForEnvelope([](const Envelope& e) { return e.Type == "account"; }, 15s);
  EXPECT_TRUE(account) << svc_->stderrText();
}

// A fill the user-data stream missed while it was down is reported once it is back: the service
// asks the exchange for every tracked order after the reconnect. The tracked-order count is
// logged as it changes.
TEST_F(Orders, FillMissedDuringAStreamGapIsReported) {
  size_t from = 0;
  const std::string base = "order.aster.demo.g1";
  command(base, newOrder("g1", "buy", 0.01, 49000));
  auto open = next(base + ".open", from);
  ASSERT_TRUE(open) << svc_->stderrText();
  EXPECT_TRUE(svc_->waitFor(R"(aster: account_id="" tracked_orders=1)", 10s)) << svc_->stderrText();

  // The stream drops and cannot come back at once; meanwhile the order fills.
  stack_->call([&] {
    stack_->exchange().refuseNextDials(2, 503);
    stack_->exchange().dropUserStreams();
    stack_->exchange().trade("BTCUSDT", 49000, 0.01);
  });
  auto filled = next(base + ".filled", from);
  ASSERT_TRUE(filled) << svc_->stderrText();
  EXPECT_EQ(filled->Status, "filled");
  EXPECT_DOUBLE_EQ(filled->FilledQty, 0.01);
  EXPECT_TRUE(svc_->waitFor(R"(aster: account_id="" resync after user-data reconnect: 1 order(s) checked)", 10s))
      << svc_->stderrText();
  EXPECT_TRUE(svc_->waitFor(R"(aster: account_id="" tracked_orders=0)", 10s)) << svc_->stderrText();
}
