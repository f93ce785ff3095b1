// Position and account payloads: builders from both exchange sources, unrealized profit and
// loss, the JSON forms byte for byte, account totals and order, and the envelopes published.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "helpers.hpp"
#include "positions/payloads.hpp"
#include "support/run.hpp"

namespace aster {
namespace {

using positions_testing::route;

// Config shared by the account and envelope tests: Name is expected back as each envelope's
// Source, SlippagePct and BookDepth appear in the account JSON, and AccountTTLSeconds becomes the
// ttl of durable account envelopes.
Config testConfig() {
  Config c;
  c.Name = "aster-connector";
  c.Venue = "aster";
  c.SlippagePct = 0.5;
  c.BookDepth = 10;
  c.AccountTTLSeconds = 300;
  return c;
}

// Encodes and records a test failure when encoding fails. It then returns an empty string so the
// comparison that follows fails too, and no error result is ever read as a value.
std::string json(const PositionPayload& p) {
  auto r = encodePositionPayload(p);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

std::string json(const AccountPayload& a) {
  auto r = encodeAccountPayload(a);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

// Builds a positionRisk row for BTCUSDT with side "BOTH". Every numeric field is text, as the
// exchange sends it, so the cases can pass texts that do not parse.
PositionRiskEntry riskEntry(std::string amt, std::string entry, std::string mark, std::string upnl, std::string liq,
                            std::string marginType, std::string isoMargin) {
  PositionRiskEntry e;
  e.Symbol = "BTCUSDT";
  e.PositionAmt = std::move(amt);
  e.EntryPrice = std::move(entry);
  e.MarkPrice = std::move(mark);
  e.UnrealizedProfit = std::move(upnl);
  e.LiquidationPrice = std::move(liq);
  e.MarginType = std::move(marginType);
  e.IsolatedMargin = std::move(isoMargin);
  e.PositionSide = "BOTH";
  return e;
}

// Each row pairs raw exchange fields with the exact JSON expected, or nullptr when no payload may
// come out. Members whose value is zero are left out of the JSON.
TEST(PositionPayloads, FromPositionRisk) {
  struct Case {
    PositionRiskEntry in;
    const char* want;  // nullptr: no payload
  };
  // Row 1: amount "0" gives flat, and only mark_price 100 survives, because entry, liq and margin
  // are 0. Row 2: "-0" parses as zero and is flat. Row 3: "-0.5" gives short with size 0.5. The
  // rows with margin type "ISOLATED" and "Isolated" lose the 12.5 margin, so it is copied only for
  // the exact lowercase "isolated".
  const std::vector<Case> cases = {
      {riskEntry("0", "0", "100", "0", "0", "cross", "0"), R"({"symbol":"BTC-USDT","side":"flat","size":0,"mark_price":100})"},
      {riskEntry("-0", "", "", "", "", "", ""), R"({"symbol":"BTC-USDT","side":"flat","size":0})"},
      {riskEntry("-0.5", "100", "101", "-0.5", "150", "cross", "3"),
       R"({"symbol":"BTC-USDT","side":"short","size":0.5,"entry_price":100,"mark_price":101,"liq_price":150,"unrealized_pnl":-0.5})"},
      {riskEntry("2", "100", "101", "2", "80", "isolated", "12.5"),
       R"({"symbol":"BTC-USDT","side":"long","size":2,"entry_price":100,"mark_price":101,"liq_price":80,"unrealized_pnl":2,"margin":12.5})"},
      {riskEntry("2", "100", "", "", "", "ISOLATED", "12.5"),
       R"({"symbol":"BTC-USDT","side":"long","size":2,"entry_price":100})"},
      {riskEntry("2", "100", "", "", "", "Isolated", "12.5"),
       R"({"symbol":"BTC-USDT","side":"long","size":2,"entry_price":100})"},
      // Secondary numbers that do not parse (non-finite texts included) become 0 and vanish.
      {riskEntry("1", "NaN", "Inf", "x", "-Infinity", "isolated", "1e400"),
       R"({"symbol":"BTC-USDT","side":"long","size":1})"},
      // A signed amount that does not parse drops the entry.
      {riskEntry("NaN", "100", "", "", "", "", ""), nullptr},
      {riskEntry("Inf", "100", "", "", "", "", ""), nullptr},
      {riskEntry("1e400", "100", "", "", "", "", ""), nullptr},
      {riskEntry("", "100", "", "", "", "", ""), nullptr},
      {riskEntry("1.5x", "100", "", "", "", "", ""), nullptr},
  };
  // The PositionAmt is streamed into every expectation so a failing row can be identified.
  for (const auto& c : cases) {
    // The first argument is the display symbol written into the JSON, independent of the entry's
    // exchange symbol "BTCUSDT".
    auto p = buildPositionPayloadFromPositionRisk("BTC-USDT", c.in);
    if (!c.want) {
      EXPECT_FALSE(p.has_value()) << c.in.PositionAmt;
      continue;
    }
    // ASSERT stops this test before an empty optional would be dereferenced.
    ASSERT_TRUE(p.has_value()) << c.in.PositionAmt;
    EXPECT_EQ(json(*p), c.want) << c.in.PositionAmt;
  }
}

// AsterPosition is filled in order symbol, amount, entry price, unrealized profit, side. Update
// payloads never carry a mark. A bad entry or profit text ("junk", "NaN") only drops that member.
// A bad or empty amount drops the whole entry.
TEST(PositionPayloads, FromAccountUpdate) {
  struct Case {
    AsterPosition in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"BTCUSDT", "-1.5", "100", "3", "BOTH"},
       R"({"symbol":"BTC-USDT","side":"short","size":1.5,"entry_price":100,"unrealized_pnl":3})"},
      {{"BTCUSDT", "0", "0", "0", "BOTH"}, R"({"symbol":"BTC-USDT","side":"flat","size":0})"},
      {{"BTCUSDT", "0.25", "junk", "NaN", "LONG"}, R"({"symbol":"BTC-USDT","side":"long","size":0.25})"},
      {{"BTCUSDT", "nan", "100", "1", "BOTH"}, nullptr},
      {{"BTCUSDT", "-inf", "100", "1", "BOTH"}, nullptr},
      {{"BTCUSDT", "", "100", "1", "BOTH"}, nullptr},
  };
  for (const auto& c : cases) {
    auto p = buildPositionPayloadFromAccountUpdate("BTC-USDT", c.in);
    if (!c.want) {
      EXPECT_FALSE(p.has_value()) << c.in.Amount;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in.Amount;
    EXPECT_EQ(json(*p), c.want) << c.in.Amount;
  }
}

// NaN is neither above nor below zero, so its side is "flat". absFloat must also clear the sign of
// -0.0, not only return a value that compares equal to 0.
TEST(PositionPayloads, SideAndAbs) {
  EXPECT_EQ(sideFromSignedAmount(2), "long");
  EXPECT_EQ(sideFromSignedAmount(-0.5), "short");
  EXPECT_EQ(sideFromSignedAmount(0), "flat");
  EXPECT_EQ(sideFromSignedAmount(std::numeric_limits<double>::quiet_NaN()), "flat");
  EXPECT_EQ(absFloat(-0.5), 0.5);
  EXPECT_FALSE(std::signbit(absFloat(-0.0)));
}

// Expected profit is size*(mark-entry) for "long", size*(entry-mark) for "short", and 0 for any
// other side. For example, long 0.5 from 100 to 90 gives 0.5*(90-100) = -5, and short 3 gives
// 3*(100-90) = 30. "LONG" yields 0, so the side test is case sensitive. The seeded 123 shows the
// old profit is always overwritten.
TEST(PositionPayloads, RecomputeUnrealizedPnL) {
  struct Case {
    const char* side;
    double size, entry, mark, want;
  };
  for (auto c : std::vector<Case>{{"long", 2, 100, 101, 2},
                                  {"short", 2, 100, 101, -2},
                                  {"flat", 0, 100, 101, 0},
                                  {"long", 0.5, 100, 90, -5},
                                  {"short", 3, 100, 90, 30},
                                  {"LONG", 2, 100, 101, 0}}) {
    PositionPayload p;
    p.Side = c.side;
    p.Size = c.size;
    p.EntryPrice = c.entry;
    p.UnrealizedPnL = 123;
    recomputeUnrealizedPnL(p, c.mark);
    EXPECT_EQ(p.MarkPrice, c.mark) << c.side;
    EXPECT_DOUBLE_EQ(p.UnrealizedPnL, c.want) << c.side << " " << c.size;
  }
}

// The aggregate order of PositionPayload matches the JSON member order. Every value is non-zero,
// so all fourteen members must be printed, in that order.
TEST(PositionPayloads, EveryMemberInOrder) {
  PositionPayload p{"ETH-USDT", "short", 3, 2000, 2010, 2500, -30, 50, -1.25, 0.6, 0.05, 0.0001, 1700000000000, 0.603};
  EXPECT_EQ(json(p),
            R"({"symbol":"ETH-USDT","side":"short","size":3,"entry_price":2000,"mark_price":2010,"liq_price":2500,)"
            R"("unrealized_pnl":-30,"margin":50,"funding":-1.25,"fee":0.6,"fee_percent":0.05,"funding_rate":0.0001,)"
            R"("next_funding_time":1700000000000,"next_funding_amount":0.603})");
}

// Builds a payload with only the fields the account tests read: symbol, side, size, profit and
// fee.
PositionPayload pos(std::string sym, std::string side, double size, double upnl, double fee) {
  PositionPayload p;
  p.Symbol = std::move(sym);
  p.Side = std::move(side);
  p.Size = size;
  p.UnrealizedPnL = upnl;
  p.Fee = fee;
  return p;
}

// The state is inserted as SOL, ETH, BTC, AAVE, yet the positions list comes out BTC then ETH:
// open entries only, in symbol order. unrealized_pnl 4.5 = 0.5 + 5 - 1 + 0 sums every entry, flat
// ones included. total_fee 3 = 1 + 2 counts open entries only, so SOL's 9 and AAVE's 4 are left
// out.
TEST(AccountPayloads, TotalsOrderAndBalances) {
  Config cfg = testConfig();
  AccountConfig acct{"", "0xabc", "0xdef", ""};
  PositionState state;
  for (auto p : {pos("SOL-USDT", "flat", 0, 0.5, 9), pos("ETH-USDT", "long", 1, 5, 1), pos("BTC-USDT", "short", 2, -1, 2),
                 pos("AAVE-USDT", "flat", 0, 0, 4)})
    state.emplace(p.Symbol, p);

  // Without account information: no balances, but the summed unrealized profit.
  auto a = buildAccountPayload(cfg, acct, std::nullopt, state);
  // account_id "account-1" comes from the empty id (see ResolvedAccountID). The second
  // AccountConfig field appears as wallet, and the third does not appear at all.
  EXPECT_EQ(json(a),
            R"({"account_id":"account-1","venue":"aster","wallet":"0xabc","slippage_pct":0.5,"book_depth":10,)"
            R"("unrealized_pnl":4.5,"positions":[{"symbol":"BTC-USDT","side":"short","size":2,"unrealized_pnl":-1,"fee":2},)"
            R"({"symbol":"ETH-USDT","side":"long","size":1,"unrealized_pnl":5,"fee":1}],"total_fee":3})");

  // AccountInfoResponse's first field is the wallet balance and its fourth the available balance.
  // The second and third never show up between book_depth and unrealized_pnl.
  struct Case {
    AccountInfoResponse info;
    const char* balances;  // the members between book_depth and unrealized_pnl
  };
  // equity = balance + summed profit: 1000 + 4.5 = 1004.5. A balance of NaN counts as 0, so equity
  // is 4.5 and no balance member is printed. A balance of -4.5 gives equity 0, which is omitted
  // while the balance itself is printed.
  for (const auto& c : std::vector<Case>{
           {{"1000", "7", "8", "800"}, R"("equity":1004.5,"balance":1000,"available_balance":800,)"},
           {{"NaN", "7", "8", "Inf"}, R"("equity":4.5,)"},
           {{"", "", "", ""}, R"("equity":4.5,)"},
           {{"-4.5", "", "", "1"}, R"("balance":-4.5,"available_balance":1,)"},  // equity 0: left out
       }) {
    auto b = buildAccountPayload(cfg, acct, c.info, state);
    std::string text = json(b);
    std::string want = std::string(R"({"account_id":"account-1","venue":"aster","wallet":"0xabc","slippage_pct":0.5,"book_depth":10,)") +
                       c.balances + R"("unrealized_pnl":4.5,)";
    // Only the prefix is compared, since the positions part matches the payload checked above.
    // margin_used must be absent from the whole text.
    EXPECT_EQ(text.substr(0, want.size()), want) << c.info.TotalWalletBalance;
    EXPECT_EQ(text.find("margin_used"), std::string::npos);
  }
}

// Zero slippage, zero depth and an empty wallet all drop out. A flat entry with fee 3 adds neither
// a positions list nor a total_fee.
TEST(AccountPayloads, NoOpenPositions) {
  Config cfg = testConfig();
  cfg.SlippagePct = 0;
  cfg.BookDepth = 0;
  AccountConfig acct{"acct-7", "", "", ""};
  PositionState state;
  EXPECT_EQ(json(buildAccountPayload(cfg, acct, std::nullopt, state)), R"({"account_id":"acct-7","venue":"aster"})");
  state.emplace("BTC-USDT", pos("BTC-USDT", "flat", 0, 0, 3));
  EXPECT_EQ(json(buildAccountPayload(cfg, acct, std::nullopt, state)), R"({"account_id":"acct-7","venue":"aster"})");
}

// An empty id falls back to "account-1". A set id is kept as it is, with or without a wallet.
TEST(AccountPayloads, ResolvedAccountID) {
  EXPECT_EQ(resolvedAccountID(AccountConfig{"", "0x1", "", ""}), "account-1");
  EXPECT_EQ(resolvedAccountID(AccountConfig{"main", "0x1", "", ""}), "main");
  EXPECT_EQ(resolvedAccountID(AccountConfig{"account-1", "", "", ""}), "account-1");
}

// ---- envelopes ------------------------------------------------------------------------------

class Publishing : public ::testing::Test {
 protected:
  asio::io_context io;
  // Background context on this io_context's executor, which the publish calls take for their
  // waits.
  Context ctx = Context::background(io.get_executor());
  // The queue the publish calls write to. take() empties it into drain()'s vector.
  OutboundQueue send{256};
  Config cfg = testConfig();
  std::vector<std::string> logs;

  void SetUp() override {
    // Every log line is captured so tests can count and match what was logged.
    log::setSink([this](std::string_view l) { logs.emplace_back(l); });
  }
  // Clears the sink, whose lambda holds this fixture, before the fixture and its logs vector are
  // destroyed.
  void TearDown() override { log::setSink(nullptr); }

  // Runs one call to completion; the context is restarted since the previous run drained it.
  void run(asio::awaitable<void> aw) {
    // An io_context that ran out of work stays stopped until restart(), so every run after the
    // first would return at once without it.
    io.restart();
    testing::runCo(io, std::move(aw));
  }

  std::vector<Envelope> drain() {
    std::vector<Envelope> out;
    // Takes everything queued at this moment.
    send.take(out, send.size());
    return out;
  }

};

// Two of the three routes are on BTC-USDT. Envelopes follow route order, and the ETH route is
// skipped. Each envelope carries its own route's fee: r1's 0.05 replaces the payload's 0.01, and
// r2's 0 leaves fee_percent out.
TEST_F(Publishing, OneEnvelopePerRouteWithItsOwnFeePercent) {
  std::vector<RouteConfig> routes = {route("r1", "BTC-USDT", 0.05), route("r9", "ETH-USDT", 0.07),
                                     route("r2", "BTC-USDT", 0)};
  PositionPayload p = pos("BTC-USDT", "long", 2, 2, 0.3);
  p.FeePercent = 0.01;  // the state's figure; every envelope carries its own route's
  run(publishPosition(ctx, cfg, routes, "BTC-USDT", p, send));
  auto envs = drain();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].Topic, "position.aster.r1.BTC-USDT");
  EXPECT_EQ(envs[0].Payload.text,
            R"({"symbol":"BTC-USDT","side":"long","size":2,"unrealized_pnl":2,"fee":0.3,"fee_percent":0.05})");
  EXPECT_EQ(envs[1].Topic, "position.aster.r2.BTC-USDT");
  EXPECT_EQ(envs[1].Payload.text, R"({"symbol":"BTC-USDT","side":"long","size":2,"unrealized_pnl":2,"fee":0.3})");
  for (const auto& e : envs) {
    EXPECT_EQ(e.Type, "position");
    EXPECT_EQ(e.Version, "1.1");
    EXPECT_EQ(e.Source, "aster-connector");
    // Every envelope gets a 20-character ID, and the two IDs must differ.
    EXPECT_EQ(e.ID.size(), 20u);
    EXPECT_GT(e.TS, 0);
    EXPECT_FALSE(e.Durable);
    EXPECT_EQ(e.TTL, 0);
  }
  EXPECT_NE(envs[0].ID, envs[1].ID);
  EXPECT_EQ(p.FeePercent, 0.01);  // the caller's payload is not touched

  // A symbol that no route carries publishes nothing.
  run(publishPosition(ctx, cfg, routes, "SOL-USDT", p, send));
  EXPECT_TRUE(drain().empty());
}

// Republishing needs both routes and state. Without either, nothing goes out. Flat entries are
// sent like open ones.
TEST_F(Publishing, RepublishStateIncludesFlatEntries) {
  auto routes = newRouteSet();
  PositionState state;
  state.emplace("BTC-USDT", pos("BTC-USDT", "long", 1, 0, 0));
  state.emplace("ETH-USDT", pos("ETH-USDT", "flat", 0, 0, 0));
  run(republishPositionState(ctx, cfg, *routes, state, send));
  EXPECT_TRUE(drain().empty());  // no routes

  routes->set(route("r1", "BTC-USDT", 0));
  routes->set(route("r2", "ETH-USDT", 0));
  run(republishPositionState(ctx, cfg, *routes, PositionState{}, send));
  EXPECT_TRUE(drain().empty());  // no state

  run(republishPositionState(ctx, cfg, *routes, state, send));
  auto envs = drain();
  ASSERT_EQ(envs.size(), 2u);
  std::vector<std::string> topics{envs[0].Topic, envs[1].Topic};
  // The order of the two envelopes is not fixed, so the topics are sorted before comparing.
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"position.aster.r1.BTC-USDT", "position.aster.r2.ETH-USDT"}));
}

// A non-durable envelope prints neither durable nor ttl, even with TTL 300. A durable one prints
// ttl only when it is non-zero.
TEST_F(Publishing, AccountEnvelopeDurableAndTTL) {
  AccountConfig acct{"", "0xabc", "", ""};
  PositionState state;
  struct Case {
    bool durable;
    int64_t ttl;
    const char* wantTail;  // the envelope's members around the payload
  };
  for (auto c : std::vector<Case>{{false, 300, R"("topic":"account.aster.account-1","payload":)"},
                                  {true, 300, R"("topic":"account.aster.account-1","durable":true,"ttl":300,"payload":)"},
                                  {true, 0, R"("topic":"account.aster.account-1","durable":true,"payload":)"}}) {
    // The TTL is read from cfg on each publish, so changing it between cases takes effect.
    cfg.AccountTTLSeconds = c.ttl;
    run(publishAccount(ctx, cfg, acct, std::nullopt, state, c.durable, send));
    auto envs = drain();
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0].Type, "account");
    EXPECT_EQ(envs[0].Durable, c.durable);
    std::string text = encodeEnvelope(envs[0]);
    EXPECT_NE(text.find(c.wantTail), std::string::npos) << text;
  }
}

TEST_F(Publishing, NonFiniteNumbersAreNeverPublished) {
  std::vector<RouteConfig> routes = {route("nf1", "BTC-USDT", 0)};
  // Size 1e300, entry -1e300 and mark 1e300 give 1e300*(1e300+1e300), which exceeds the double
  // range.
  PositionPayload bad = pos("BTC-USDT", "long", 1e300, 0, 0);
  bad.EntryPrice = -1e300;
  recomputeUnrealizedPnL(bad, 1e300);  // overflows to +inf
  ASSERT_TRUE(std::isinf(bad.UnrealizedPnL));
  EXPECT_FALSE(encodePositionPayload(bad).ok());

  // Two failing publishes must yield no envelope and only one log line, which starts with the
  // route's topic.
  run(publishPosition(ctx, cfg, routes, "BTC-USDT", bad, send));
  run(publishPosition(ctx, cfg, routes, "BTC-USDT", bad, send));
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(logs.size(), 1u);  // once while it lasts
  EXPECT_EQ(logs[0].rfind("positions: position.aster.nf1.BTC-USDT: not published: ", 0), 0u) << logs[0];

  // The account built from such a state is held back too.
  PositionState state;
  state.emplace("BTC-USDT", bad);
  // The account built from a state holding the infinite profit fails to encode as well. It is held
  // back and adds its own line to the log.
  run(publishAccount(ctx, cfg, AccountConfig{"nf", "", "", ""}, std::nullopt, state, false, send));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(logs.size(), 2u);

  // A valid value goes out again, and a later failure is logged again.
  run(publishPosition(ctx, cfg, routes, "BTC-USDT", pos("BTC-USDT", "long", 1, 1, 0), send));
  // A successful publish resets the log-once state, so the following failure is logged again,
  // bringing the count to 3.
  EXPECT_EQ(drain().size(), 1u);
  run(publishPosition(ctx, cfg, routes, "BTC-USDT", bad, send));
  EXPECT_EQ(logs.size(), 3u);
}

TEST_F(Publishing, AfterCancellationOnlyRoomIsUsed) {
  // Capacity 1 leaves room for exactly one envelope.
  OutboundQueue small{1};
  std::vector<RouteConfig> routes = {route("r1", "BTC-USDT", 0), route("r2", "BTC-USDT", 0)};
  // Only the child context is cancelled, so the fixture's ctx stays usable.
  Context stopped = ctx.withCancel();
  stopped.cancel();
  // Both routes are tried without waiting: the first fills the queue, the second is dropped.
  run(publishPosition(stopped, cfg, routes, "BTC-USDT", pos("BTC-USDT", "long", 1, 0, 0), small));
  std::vector<Envelope> got;
  // Asks for up to 8 envelopes, so the count shows exactly how many got in.
  small.take(got, 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, "position.aster.r1.BTC-USDT");
}

}  // namespace
}  // namespace aster
