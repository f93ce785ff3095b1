// The market payloads' JSON: decimal texts copied straight through, and the snapshot written
// from the exchange's levels equal to the JSON of its record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/market_encoding.hpp"
#include "json/writer.hpp"

namespace aster::json {
namespace {

// Both forms of the plain-decimal copy on one text: the 16-byte form from storage with room
// for its loads, and the scalar one. "" stands for refused.
std::pair<std::string, std::string> plainBothWays(const std::string& text) {
  std::string roomy = text;
  roomy.reserve(32);
  std::string a(text.size() + 1, '#'), b(text.size() + 1, '#');
  a.resize(writePlainDecimal(a.data(), roomy));
  b.resize(writePlainDecimalScalar(b.data(), text));
  return {a, b};
}

TEST(MarketEncoding, PlainDecimalsCopiedOrRefused) {
  struct Case {
    const char* in;
    const char* want;  // "" when refused
  };
  const Case cases[] = {
      {"100.5", "100.5"},
      {"100.50", "100.5"},
      {"0100.5", "100.5"},
      {"100.0", "100"},
      {"100", "100"},
      {"0", "0"},
      {"000", "0"},
      {"00.000", "0"},
      {"0.1", "0.1"},
      {"0.000001", "0.000001"},
      {"0.0000010", "0.000001"},
      {"67250.10", "67250.1"},
      {"123456789012345", "123456789012345"},    // 15 significant digits: still exact
      {"0.123456789012345", "0.123456789012345"},
      {"99999999999999.9", "99999999999999.9"},
      {"0.0000001", ""},                          // below 1e-6: exponent form, the writer's
      {"1234567890123456", ""},                   // 16 digits: may not survive a double
      {"0.1234567890123456", ""},
      {"12345678901234567890", ""},
      {"5.", ""},
      {".5", ""},
      {"-1.5", ""},
      {"+3", ""},
      {"1e3", ""},
      {"1..2", ""},
      {"1.5x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [fast, scalar] = plainBothWays(c.in);
    EXPECT_EQ(fast, c.want) << c.in;
    EXPECT_EQ(scalar, c.want) << c.in;
  }
}

BookLevelList pairs(std::initializer_list<std::array<std::string, 2>> l) { return BookLevelList(l); }

TEST(MarketEncoding, SnapshotAndTops) {
  struct Case {
    const char* name;
    BookLevelList bids, asks;
    bool any;
    double bestBid, bestAsk;
    std::string book;
  };
  const std::vector<Case> cases = {
      {"both sides", pairs({{"100.5", "2"}, {"100.4", "1"}}), pairs({{"100.7", "3"}}), true, 100.5, 100.7,
       R"([{"price":100.5,"size":2,"side":"bid"},{"price":100.4,"size":1,"side":"bid"},)"
       R"({"price":100.7,"size":3,"side":"ask"}])"},
      {"a bad level is skipped; the best is the first written", pairs({{"abc", "1"}, {"99", "0"}}),
       pairs({{"101", "x"}, {"102", "2"}}), true, 99, 102,
       R"([{"price":99,"size":0,"side":"bid"},{"price":102,"size":2,"side":"ask"}])"},
      {"bids only", pairs({{"0.00000001", "123456789012"}}), {}, true, 1e-8, 0,
       R"([{"price":1e-8,"size":123456789012,"side":"bid"}])"},
      {"nothing reads", pairs({{"x", "1"}}), pairs({{"1", ""}}), false, 0, 0, ""},
      {"empty", {}, {}, false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    std::string out(300, 'z');  // a longer text before must not show through
    const BookTops tops = writeSnapshot(out, "BTC-USDT", c.bids, c.asks);
    EXPECT_EQ(tops.any, c.any) << c.name;
    EXPECT_EQ(tops.bestBid, c.bestBid) << c.name;
    EXPECT_EQ(tops.bestAsk, c.bestAsk) << c.name;
    if (c.any) EXPECT_EQ(out, R"({"symbol":"BTC-USDT","book":)" + c.book + "}") << c.name;
  }
  EXPECT_EQ(parseDepthLevels(pairs({{"1", "2"}, {"3", ""}, {"4", "5"}}), "bid").size(), 2u);

  // Enough levels to fill the writer's stack buffer several times over.
  BookLevelList many;
  for (int i = 0; i < 500; ++i) many.push_back({std::to_string(1000 + i) + ".25", std::to_string(i) + ".5"});
  std::string out;
  writeSnapshot(out, "BTC-USDT", many, many);
  SnapshotPayload want{"BTC-USDT", parseDepthLevels(many, "bid")};
  parseDepthLevels(many, "ask", want.Book);
  EXPECT_EQ(out, encode(want));
}

// The snapshot is written straight from the exchange's texts; it must equal the JSON of the
// payload record built from parseDepthLevels, for every form of decimal text.
TEST(MarketEncoding, SnapshotTextEqualsEncodedRecord) {
  std::vector<std::string> texts = {"0", "0.0", "000", "00.000", "1", "10", "100", "100.0", "100.50", "0100.5",
                                    "0.1", "0.000001", "0.0000010", "0.0000001", "0.00000012345", "1e-7", "1E5",
                                    "123456789012345", "1234567890123456", "12345678901234567890",
                                    "100000000000000000000", "1000000000000000000000", "0.123456789012345",
                                    "0.1234567890123456", "9007199254740993", "67250.10", "5.", ".5", "-1.5",
                                    "-0", "+3", "1.5x", "", "x", "inf", "1..2", "99999999999999.9", "0.30000000000000004"};
  // And random ones: up to 20 digits with a point somewhere or nowhere, zeros on both ends.
  uint64_t seed = 42;
  auto rnd = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    size_t len = 1 + rnd(20);
    for (size_t i = 0; i < len; ++i) t.push_back(static_cast<char>('0' + (rnd(3) == 0 ? 0 : rnd(10))));
    if (rnd(4) != 0) t.insert(rnd(t.size()), 1, '.');
    if (t.front() == '.') t.insert(t.begin(), '0');
    texts.push_back(t);
  }
  std::string out;  // reused, as the publisher does
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& a = texts[i];
    const std::string& b = texts[(i * 7 + 3) % texts.size()];
    const BookLevelList bids = pairs({{a, b}, {b, a}}), asks = pairs({{a, a}});
    SnapshotPayload want{"BTC-USDT", parseDepthLevels(bids, "bid")};
    parseDepthLevels(asks, "ask", want.Book);
    const BookTops tops = writeSnapshot(out, "BTC-USDT", bids, asks);
    ASSERT_EQ(tops.any, !want.Book.empty()) << a << " " << b;
    if (tops.any) EXPECT_EQ(out, encode(want)) << a << " " << b;
  }
}

TEST(MarketEncoding, TickerAndTrade) {
  std::string out(200, 'z');
  writeTicker(out, TickerPayload{"BTC-USDT", 100.6, 100.5, 100.7, 0, "", 0});
  EXPECT_EQ(out, R"({"symbol":"BTC-USDT","price":100.6,"best_bid":100.5,"best_ask":100.7,)"
                 R"("last_size":0,"side":"","volume_24h":0})");
  writeTrade(out, TradePayload{"BTC-USDT", 100.25, 0.5, "123456789"});
  EXPECT_EQ(out, R"({"symbol":"BTC-USDT","price":100.25,"size":0.5,"trade_id":"123456789"})");
}

}  // namespace
}  // namespace aster::json
