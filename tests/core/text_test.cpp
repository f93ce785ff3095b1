#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

using namespace aster;

TEST(Format, Quote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII kept
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Format, G) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1e-05, "1e-05"},   {0.0004, "0.0004"},       {100000, "100000"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {100.5, "100.5"},
      {0, "0"},           {-2.5, "-2.5"},           {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},  {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (auto& c : cases) EXPECT_EQ(formatG(c.in), c.out) << c.out;
  EXPECT_EQ(formatV(1e6), "1000000");
  EXPECT_EQ(formatV(1e21), "1e+21");
}

TEST(Format, JSONNumber) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1e-7, "1e-7"},        {1e-6, "0.000001"},  {1e21, "1e+21"},
      {1e20, "100000000000000000000"},           {100.5, "100.5"},
      {123456789012345680000.0, "123456789012345680000"},
      {42, "42"},            {-3, "-3"},          {0.1, "0.1"},
      {9007199254740993.0, "9007199254740992"},  {1.5e300, "1.5e+300"},
      {-0.000123, "-0.000123"},
  };
  for (auto& c : cases) EXPECT_EQ(formatJSONNumber(c.in), c.out) << c.out;
}

TEST(Format, PeerTextIsClippedWithAMarker) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 512, "short"},
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      {std::string(600, 'a'), 512, std::string(512, 'a') + "…[+88 bytes]"},
      // "é" is two bytes: a cut at 3 would split it, so it is left out whole.
      {"abéz", 3, "ab…[+3 bytes]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clipText(c.in, c.max), c.want) << c.in.substr(0, 20);
}

TEST(Format, SecretsAreMasked) {
  EXPECT_EQ(maskSecret(""), "");
  EXPECT_EQ(maskSecret("abc"), "***");
  EXPECT_EQ(maskSecret("abcdefgh"), "ab***");
  EXPECT_EQ(maskSecret("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"), "4c08***");
  struct Case {
    std::string in, want;
  } urls[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128"},
      {"http://alice:s3cretpass@proxy.test:3128", "http://a***:***@proxy.test:3128"},
      {"http://alice@proxy.test:3128/x?q=1", "http://a***@proxy.test:3128/x?q=1"},
      {"proxyuser:pw@host:1", "pr***:***@host:1"},
      {"ws://host/ws?token=a@b", "ws://host/ws?token=a@b"},
  };
  for (const auto& c : urls) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(Format, List) {
  EXPECT_EQ(formatList({"a", "b"}), "[a b]");
  EXPECT_EQ(formatList({}), "[]");
}

struct FixedCase {
  double x;
  int decimals;
  std::string want;
};

TEST(FormatFixed, RoundsTheExactBinaryValue) {
  const std::vector<FixedCase> cases = {
      {0.125, 2, "0.12"},    // exact tie: to the even digit
      {0.375, 2, "0.38"},    // exact tie: to the even digit
      {2.675, 2, "2.67"},    // the binary value lies below the tie
      {0.0005, 3, "0.001"},  // the binary value lies above the tie
      {0.0004, 3, "0.000"},
      {1e-7, 8, "0.00000010"},
      {1e-7, 6, "0.000000"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {100, 2, "100.00"},  // no trimming
      {1.5, 0, "2"},       // no point at precision 0
      {-2.5, 1, "-2.5"},
      {-0.0004, 3, "-0.000"},
      {-1.23456, 3, "-1.235"},
      {1e22, 1, "10000000000000000000000.0"},  // no exponent
      {9007199254740993.0, 0, "9007199254740992"},
      {123.456, -2, "123"},  // a negative precision counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.x, c.decimals), c.want) << c.x << " @" << c.decimals;
}

TEST(FormatFixed, HugeValuesAreWrittenInFull) {
  const std::string s = formatFixed(1e300, 2);
  EXPECT_EQ(s.size(), 301u + 3u);
  EXPECT_EQ(s.substr(0, 4), "1000");
  EXPECT_EQ(s.substr(s.size() - 3), ".00");
  EXPECT_EQ(s.find('e'), std::string::npos);
}

TEST(FormatFixed, QtyAndPriceTakeTheirOwnPrecision) {
  EXPECT_EQ(formatQty(1.23456, 3), "1.235");
  EXPECT_EQ(formatPrice(1.23456, 2), "1.23");
  EXPECT_EQ(formatQty(2, 3), "2.000");
  EXPECT_EQ(formatPrice(101, 2), "101.00");
}

TEST(Text, CaseAndPositiveQuantities) {
  EXPECT_EQ(upperASCII("buy"), "BUY");
  EXPECT_EQ(upperASCII("Sell-1 \xc3\xa9z"), "SELL-1 \xc3\xa9Z");  // bytes beyond ASCII unchanged
  EXPECT_EQ(lowerASCII("SELL-1 \xc3\x89Z"), "sell-1 \xc3\x89z");
  struct Case {
    std::string text;
    bool positive;
  } cases[] = {{"0.001", true}, {"2", true}, {"0.000", false}, {"-0.000", false},
               {"-1.5", false}, {"", false}, {"1.5x", false},  {" 1", false}};
  for (const auto& c : cases) EXPECT_EQ(readsPositive(c.text), c.positive) << quote(c.text);
}

TEST(IDs, EncodingAndOrder) {
  // All-zero and all-one bytes pin the alphabet and the padding of the last character.
  EXPECT_EQ(encodeID({}), "00000000000000000000");
  std::array<uint8_t, 12> ones;
  ones.fill(0xFF);
  EXPECT_EQ(encodeID(ones), "vvvvvvvvvvvvvvvvvvvg");
  auto raw = makeIDRaw(0x01020304, 0x050607, 0x0809, 0x0a0b0c);
  EXPECT_EQ(raw, (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(encodeID(raw), "041061050o3gg28a1c60");

  std::string prev = newID();
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
    // Within one second only the counter moves; it may wrap only after 2^24 IDs.
    if (id.substr(0, 7) == prev.substr(0, 7)) EXPECT_LT(prev, id);
    prev = id;
  }
  // Later seconds sort later whatever the counter.
  EXPECT_LT(encodeID(makeIDRaw(100, 1, 1, 0xFFFFFF)), encodeID(makeIDRaw(101, 1, 1, 0)));
}

TEST(Log, PrefixAndSink) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log::timePrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(log::timePrefix(1781601438), "2026/06/16 09:17:18 ");
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  log::printf("aster: venue={} accounts={}", "aster", 2);
  log::setSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"aster: venue=aster accounts=2"}));
}
