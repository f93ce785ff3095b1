// Decoding and routing of single user-data messages, without a connection.
#include <gtest/gtest.h>

#include "user_stream_support.hpp"

namespace aster {
namespace {

using namespace userdata_testing;

// Builds a stream whose dispatch is called directly and whose run is never started, so no
// connection or listen key is used; the health callback is null and queue capacities can be set
// small.
struct DispatchFixture {
  explicit DispatchFixture(size_t orderCap = kOrderTradeQueueCapacity, size_t accountCap = kAccountUpdateQueueCapacity)
      : orders(std::make_shared<OrderTradeQueue>(orderCap)),
        accounts(std::make_shared<AccountUpdateQueue>(accountCap)),
        conn(newUserDataConn(Config{}, "acct-1", std::make_shared<ScriptedKeys>(), orders, accounts, nullptr)) {}
  std::shared_ptr<OrderTradeQueue> orders;
  std::shared_ptr<AccountUpdateQueue> accounts;
  std::shared_ptr<UserStream> conn;
};

// kOrderEvent has keys that differ only in case: top-level "T" is 1700000000120 but the order's
// own "T" is 1700000000119, so TradeTime 1700000000119 shows it is read from the order object.
// Likewise "S"/"s", "X"/"x", "L"/"l" and "N"/"n" must land in separate fields.
TEST(UserStreamDispatch, OrderTradeUpdateKeepsCaseDistinctKeysApart) {
  LogCapture logs;
  DispatchFixture f;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    // dispatch returns true only for a listen key expiry; an order event yields false.
    EXPECT_FALSE(co_await f.conn->dispatch(Context::background(ex), kOrderEvent));
  });
  ASSERT_EQ(f.orders->size(), 1u);
  EXPECT_TRUE(f.accounts->empty());
  auto o = *f.orders->tryPop();
  EXPECT_EQ(o.Symbol, "BTCUSDT");
  EXPECT_EQ(o.ClientOrderID, "cid-1");
  EXPECT_EQ(o.Side, "BUY");
  EXPECT_EQ(o.OrderType, "LIMIT");
  EXPECT_EQ(o.TimeInForce, "GTC");
  EXPECT_EQ(o.OrigQty, "0.010");
  EXPECT_EQ(o.Price, "43000.5");
  EXPECT_EQ(o.AvgPrice, "43000.4");
  EXPECT_EQ(o.ExecutionType, "TRADE");
  EXPECT_EQ(o.OrderStatus, "PARTIALLY_FILLED");
  EXPECT_EQ(o.OrderID, 8886774);
  EXPECT_EQ(o.LastFilledQty, "0.004");
  EXPECT_EQ(o.FilledQty, "0.006");
  EXPECT_EQ(o.LastFilledPx, "43000.3");
  EXPECT_EQ(o.TradeTime, 1700000000119);
  EXPECT_EQ(o.Commission, "0.0172");
  EXPECT_EQ(o.CommissionAsset, "USDT");
  // A well-formed event is queued without writing any log line.
  EXPECT_TRUE(logs.lines.empty());
}

// The whole ACCOUNT_UPDATE goes into the account queue, with positions in message order; the
// second position lacks some keys and still decodes.
TEST(UserStreamDispatch, AccountUpdateIsHandedOnWhole) {
  DispatchFixture f;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await f.conn->dispatch(Context::background(ex), kAccountEvent));
  });
  ASSERT_EQ(f.accounts->size(), 1u);
  EXPECT_TRUE(f.orders->empty());
  auto a = *f.accounts->tryPop();
  EXPECT_EQ(a.EventType, "ACCOUNT_UPDATE");
  EXPECT_EQ(a.EventTime, 1700000000200);
  ASSERT_EQ(a.A.Positions.size(), 2u);
  const auto& p = a.A.Positions[0];
  EXPECT_EQ(p.Symbol, "BTCUSDT");
  EXPECT_EQ(p.Amount, "-0.010");
  EXPECT_EQ(p.EntryPrice, "43000.5");
  EXPECT_EQ(p.UnrealizedPnL, "-1.25");
  EXPECT_EQ(p.PositionSide, "BOTH");
  EXPECT_EQ(a.A.Positions[1].Symbol, "ETHUSDT");
  EXPECT_EQ(a.A.Positions[1].Amount, "0");
}

TEST(UserStreamDispatch, MessagesThatAreNotHandedOn) {
  struct Case {
    const char* name;
    std::string msg;
    bool expired;
    std::string logPrefix;  // empty: no log line at all
  };
  // Cases rejected at the head (not an object, wrongly typed "e" or "E", unknown or lower-case
  // type) leave no log line. Cases whose head is valid but whose body fails to decode log one line
  // naming the event type. Only listenKeyExpired returns true.
  const std::vector<Case> cases = {
      {"not json", "hello", false, ""},
      {"array", "[1,2]", false, ""},
      {"truncated", R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":{"s":"BTC)", false, ""},
      {"type as number", R"({"e":5,"E":1})", false, ""},
      {"time as text", R"({"e":"ORDER_TRADE_UPDATE","E":"1","o":{"s":"BTCUSDT"}})", false, ""},
      {"empty object", "{}", false, ""},
      {"unknown type", R"({"e":"MARGIN_CALL","E":1,"cw":"3.16"})", false, ""},
      {"lower-case type", R"({"e":"order_trade_update","E":1,"o":{"s":"BTCUSDT"}})", false, ""},
      {"listen key expired", R"({"e":"listenKeyExpired","E":1576653824250})", true, ""},
      {"order id as text", R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":{"s":"BTCUSDT","i":"8886774"}})", false,
       "aster_userdata: account=acct-1 ORDER_TRADE_UPDATE parse: "},
      {"order not an object", R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":[]})", false,
       "aster_userdata: account=acct-1 ORDER_TRADE_UPDATE parse: "},
      {"position amount as number", R"({"e":"ACCOUNT_UPDATE","E":1,"a":{"P":[{"s":"BTCUSDT","pa":0.5}]}})", false,
       "aster_userdata: account=acct-1 ACCOUNT_UPDATE parse: "},
      {"positions not a list", R"({"e":"ACCOUNT_UPDATE","E":1,"a":{"P":{"s":"BTCUSDT"}}})", false,
       "aster_userdata: account=acct-1 ACCOUNT_UPDATE parse: "},
      // The head is read as the market stream reads it: the event's own members are left to
      // the event's decoding, which tells what is wrong with them.
      {"invalid literal in the order", R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":{"s":tru}})", false,
       "aster_userdata: account=acct-1 ORDER_TRADE_UPDATE parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    DispatchFixture f;
    // Starts as the opposite of the expected value, so a dispatch that never assigns it still
    // fails the check.
    bool expired = !c.expired;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      expired = co_await f.conn->dispatch(Context::background(ex), c.msg);
    });
    EXPECT_EQ(expired, c.expired);
    EXPECT_TRUE(f.orders->empty());
    EXPECT_TRUE(f.accounts->empty());
    if (c.logPrefix.empty()) {
      // The streamed front() is only evaluated when the expectation fails, which means the list is
      // not empty.
      EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
    } else {
      ASSERT_EQ(logs.lines.size(), 1u);
      // Starts-with check on the single logged line.
      EXPECT_EQ(logs.lines[0].rfind(c.logPrefix, 0), 0u) << logs.lines[0];
      EXPECT_GT(logs.lines[0].size(), c.logPrefix.size());  // the decoder's reason follows
    }
  }
}

// Absent keys leave strings empty and numbers zero instead of rejecting the event; an
// ACCOUNT_UPDATE without "a" gives an empty position list. dispatch's return values are ignored
// here.
TEST(UserStreamDispatch, MissingKeysLeaveEmptyFields) {
  DispatchFixture f;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    co_await f.conn->dispatch(Context::background(ex), R"({"e":"ORDER_TRADE_UPDATE","E":7,"o":{"c":"x"}})");
    co_await f.conn->dispatch(Context::background(ex), R"({"e":"ACCOUNT_UPDATE","E":8})");
  });
  ASSERT_EQ(f.orders->size(), 1u);
  auto o = *f.orders->tryPop();
  EXPECT_EQ(o.ClientOrderID, "x");
  EXPECT_EQ(o.Symbol, "");
  EXPECT_EQ(o.OrderID, 0);
  EXPECT_EQ(o.TradeTime, 0);
  ASSERT_EQ(f.accounts->size(), 1u);
  EXPECT_TRUE(f.accounts->tryPop()->A.Positions.empty());
}

// The waiting hand-over: a full queue holds the message until the consumer takes one, and
// the end of the context gives up on it.
TEST(UserStreamDispatch, FullQueueWaitsForRoomOrCancellation) {
  // Each queue has capacity 1 and is filled below, so the next hand-over to either queue has to
  // wait.
  DispatchFixture f(1, 1);
  runIo([&](Executor ex) -> asio::awaitable<void> {
    auto root = Context::background(ex);
    EXPECT_TRUE(f.orders->tryPush(AsterOrderTradeUpdate{.ClientOrderID = "first"}));
    EXPECT_TRUE(f.accounts->tryPush(AsterAccountUpdateEvent{.EventTime = 1}));

    // Room made by the consumer.
    bool handed = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await f.conn->dispatch(root, orderEventFor("second"));
          handed = true;
        },
        asio::detached);
    co_await sleepFor(root, 20ms);  // give the hand-over the chance to (wrongly) complete
    EXPECT_FALSE(handed);
    EXPECT_EQ(popCid(*f.orders), "first");
    // Popping "first" made room, so the parked dispatch can push "second" and return.
    EXPECT_TRUE(co_await waitUntil(root, [&] { return handed; }));
    EXPECT_EQ(popCid(*f.orders), "second");

    // Cancellation while waiting: the event is dropped.
    auto ctx = root.withCancel();
    bool ended = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await f.conn->dispatch(ctx, kAccountEvent);
          ended = true;
        },
        asio::detached);
    co_await sleepFor(root, 20ms);
    EXPECT_FALSE(ended);
    // Cancelling the context while dispatch waits for room ends the wait and drops the event.
    ctx.cancel();
    EXPECT_TRUE(co_await waitUntil(root, [&] { return ended; }, 2s));
    // Only the pre-filled event with EventTime 1 remains. Checking the size first keeps the
    // dereference of tryPop below safe.
    CO_ASSERT_TRUE(f.accounts->size() == 1u);
    EXPECT_EQ(f.accounts->tryPop()->EventTime, 1);
  });
}

}  // namespace
}  // namespace aster
