// The funding tracker: which income entries count and when, rates from mark-price events, the
// fields it gives a position, and the next funding amount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "positions/funding.hpp"

namespace aster {
namespace {

// Exchange symbol to hub symbol. SOLUSDT is deliberately missing so entries for it are skipped.
const AsterSymbolMap kMap = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}};

// tranId is raw JSON, so a numeric 7 and the string "t7" produce different keys.
IncomeEntry income(std::string sym, std::string type, std::string amount, int64_t time, std::string tranId) {
  IncomeEntry e;
  e.Symbol = std::move(sym);
  e.IncomeType = std::move(type);
  e.Income = std::move(amount);
  e.Time = time;
  e.TranID = json::RawJSON(std::move(tranId));
  return e;
}

AsterMarkPriceEvent markEvent(std::string sym, std::string rate, int64_t next) {
  AsterMarkPriceEvent ev;
  ev.EventType = "markPriceUpdate";
  ev.Symbol = std::move(sym);
  ev.MarkPrice = "50000";
  ev.FundingRate = std::move(rate);
  ev.NextFundingTime = next;
  return ev;
}

PositionPayload open(std::string sym, std::string side, double size, double mark) {
  PositionPayload p;
  p.Symbol = std::move(sym);
  p.Side = std::move(side);
  p.Size = size;
  p.MarkPrice = mark;
  return p;
}

// Only IncomeType exactly FUNDING_FEE counts. Entries differing in tranId, time or symbol are
// separate, so BTC is -0.5 - 0.25 - 0.125 = -0.875. The repeated fetch adds nothing. Ignored
// entries such as the commission are not marked seen.
TEST(FundingTracker, AddIncomeCountsEachEntryOnce) {
  auto t = newFundingTracker();
  std::vector<IncomeEntry> fetch = {
      income("BTCUSDT", "FUNDING_FEE", "-0.5", 1000, "7"),
      income("BTCUSDT", "COMMISSION", "-9", 1001, "8"),
      income("BTCUSDT", "FUNDING_FEE", "-0.25", 1000, "\"t7\""),  // another tranId, as text
      income("BTCUSDT", "FUNDING_FEE", "-0.125", 1002, "7"),     // another time
      income("ETHUSDT", "FUNDING_FEE", "0.5", 1000, "7"),        // another symbol
      income("BTCUSDT", "funding_fee", "-100", 1003, "9"),
  };
  t.addIncome(fetch, kMap);
  t.addIncome(fetch, kMap);  // the next fetch of the same window
  EXPECT_DOUBLE_EQ(t.paid("BTC-USDT"), -0.875);
  EXPECT_DOUBLE_EQ(t.paid("ETH-USDT"), 0.5);
  EXPECT_TRUE(t.seen(fetch[0].key()));
  EXPECT_FALSE(t.seen(fetch[1].key()));
}

// Entries with an unmapped symbol or a NaN, Inf or empty amount are skipped without being marked
// seen. Once the map knows SOLUSDT that entry counts, and only once: -1 after two adds.
TEST(FundingTracker, SkippedEntriesCountLater) {
  auto t = newFundingTracker();
  std::vector<IncomeEntry> fetch = {income("SOLUSDT", "FUNDING_FEE", "-1", 1000, "1"),
                                    income("BTCUSDT", "FUNDING_FEE", "NaN", 1000, "2"),
                                    income("BTCUSDT", "FUNDING_FEE", "Inf", 1000, "3"),
                                    income("BTCUSDT", "FUNDING_FEE", "", 1000, "4")};
  t.addIncome(fetch, kMap);
  EXPECT_EQ(t.paid("SOL-USDT"), 0);
  EXPECT_EQ(t.paid("BTC-USDT"), 0);
  for (const auto& e : fetch) EXPECT_FALSE(t.seen(e.key())) << e.key();

  AsterSymbolMap withSol = kMap;
  withSol["SOLUSDT"] = "SOL-USDT";
  t.addIncome(fetch, withSol);
  t.addIncome(fetch, withSol);
  EXPECT_EQ(t.paid("SOL-USDT"), -1);
  EXPECT_TRUE(t.seen(fetch[0].key()));
}

// rate() has no value until the first usable event. An empty, non-finite or unparsable rate, or a
// next time of zero or below, leaves the last good snapshot unchanged.
TEST(FundingTracker, SetRateKeepsLastUsableSnapshot) {
  auto t = newFundingTracker();
  EXPECT_FALSE(t.rate("BTC-USDT").has_value());
  t.setRate("BTC-USDT", markEvent("BTCUSDT", "0.0001", 1700000000000));
  struct Case {
    const char* rate;
    int64_t next;
  };
  for (auto c : std::vector<Case>{{"", 1700000001000}, {"0.0002", 0}, {"0.0002", -5}, {"NaN", 1700000001000},
                                  {"Inf", 1700000001000}, {"x", 1700000001000}}) {
    t.setRate("BTC-USDT", markEvent("BTCUSDT", c.rate, c.next));
    EXPECT_EQ(t.rate("BTC-USDT"), (FundingSnap{0.0001, 1700000000000})) << c.rate << " " << c.next;
  }
  t.setRate("BTC-USDT", markEvent("BTCUSDT", "-0.0003", 1700000028800000));
  EXPECT_EQ(t.rate("BTC-USDT"), (FundingSnap{-0.0003, 1700000028800000}));
}

// Longs pay a positive rate: 2 × 50000 × 0.0001 = 10, so long gets -10 and short +10. A negative
// rate flips the sign. Only the exact sides "long" and "short" give a non-zero amount.
TEST(FundingTracker, FundingAmount) {
  struct Case {
    const char* side;
    double size, price, rate, want;
  };
  for (auto c : std::vector<Case>{{"long", 2, 50000, 0.0001, -10},
                                  {"short", 2, 50000, 0.0001, 10},
                                  {"long", 2, 50000, -0.0001, 10},
                                  {"flat", 2, 50000, 0.0001, 0},
                                  {"Long", 2, 50000, 0.0001, 0}}) {
    EXPECT_DOUBLE_EQ(fundingAmount(c.side, c.size, c.price, c.rate), c.want) << c.side << " " << c.rate;
  }
}

// Funding always comes from the booked total. Rate, next time and next amount are overwritten only
// once a rate snapshot exists.
TEST(FundingTracker, DecorateOpenPositions) {
  auto t = newFundingTracker();
  t.addIncome({income("BTCUSDT", "FUNDING_FEE", "-1.5", 1, "1")}, kMap);

  // Before any rate: funding is filled, the rate fields stay as they were.
  PositionPayload p = open("BTC-USDT", "long", 2, 50000);
  p.FundingRate = 0.0004;
  p.NextFundingTime = 42;
  p.NextFundingAmount = 3;
  t.decorate(p);
  EXPECT_EQ(p.Funding, -1.5);
  EXPECT_EQ(p.FundingRate, 0.0004);
  EXPECT_EQ(p.NextFundingTime, 42);
  EXPECT_EQ(p.NextFundingAmount, 3);

  t.setRate("BTC-USDT", markEvent("BTCUSDT", "0.0001", 1700000000000));
  for (auto [side, want] : std::vector<std::pair<const char*, double>>{{"long", -10}, {"short", 10}}) {
    PositionPayload q = open("BTC-USDT", side, 2, 50000);
    t.decorate(q);
    EXPECT_EQ(q.Funding, -1.5);
    EXPECT_EQ(q.FundingRate, 0.0001);
    EXPECT_EQ(q.NextFundingTime, 1700000000000);
    EXPECT_DOUBLE_EQ(q.NextFundingAmount, want) << side;
  }
}

// A position that is flat by side or by zero size has all funding fields cleared and left out of
// its JSON, and the booked total is reset. Seen keys survive, so the refetched first entry stays
// out and only -0.25 counts. The kept rate gives 1 × 50000 × 0.0001 = 5 for the short.
TEST(FundingTracker, FlatDropsBookedFunding) {
  auto t = newFundingTracker();
  auto first = income("BTCUSDT", "FUNDING_FEE", "-1.5", 1, "1");
  t.addIncome({first}, kMap);
  t.setRate("BTC-USDT", markEvent("BTCUSDT", "0.0001", 1700000000000));

  for (auto flat : {open("BTC-USDT", "flat", 0, 50000), open("BTC-USDT", "long", 0, 50000)}) {
    flat.Funding = 9;
    flat.FundingRate = 9;
    flat.NextFundingTime = 9;
    flat.NextFundingAmount = 9;
    t.decorate(flat);
    EXPECT_EQ(flat.Funding, 0);
    EXPECT_EQ(flat.FundingRate, 0);
    EXPECT_EQ(flat.NextFundingTime, 0);
    EXPECT_EQ(flat.NextFundingAmount, 0);
    EXPECT_EQ(json::encode(flat).find("funding"), std::string::npos);
  }
  EXPECT_EQ(t.paid("BTC-USDT"), 0);

  // The next fetch repeats the old entry and brings a new one: only the new one counts.
  t.addIncome({first, income("BTCUSDT", "FUNDING_FEE", "-0.25", 2, "2")}, kMap);
  PositionPayload reopened = open("BTC-USDT", "short", 1, 50000);
  t.decorate(reopened);
  EXPECT_EQ(reopened.Funding, -0.25);
  // The rate is never cleared.
  EXPECT_DOUBLE_EQ(reopened.NextFundingAmount, 5);
}

// Unlike coinForSymbol's first match, here a repeated exchange symbol is overwritten by the later
// pair.
TEST(FundingTracker, SymbolMapLaterEntryWins) {
  Config cfg;
  cfg.Symbols = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}, {"BTCUSDT", "BTC-PERP"}};
  auto m = buildAsterToZentory(cfg);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("BTCUSDT"), "BTC-PERP");
  EXPECT_EQ(m.at("ETHUSDT"), "ETH-USDT");
}

}  // namespace
}  // namespace aster
