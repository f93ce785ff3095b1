// Finding an exchange event's type: the guess from the first bytes, and the head read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

using namespace aster;

TEST(EventHead, LeadingTypeIsReadOnlyFromTheExchangesOwnStart) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"e":"depthUpdate","E":1,"s":"BTCUSDT"})", "depthUpdate"},
      {R"({"e":"aggTrade")", "aggTrade"},  // a guess: the rest is not looked at
      {R"({"e":"")", ""},
      {R"({"e":"depth\u0055pdate"})", ""},  // escapes are left to the full read
      {R"({"e":"depthUpdate)", ""},         // no closing quote
      {R"({ "e":"depthUpdate"})", ""},
      {R"({"E":1,"e":"depthUpdate"})", ""},
      {R"({"e":5})", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::leadingEventType(c.text), c.want) << c.text;
}

TEST(EventHead, ReadWhole) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    int64_t time;
  };
  const std::vector<Case> cases = {
      {R"({"e":"depthUpdate","E":1718000000123,"s":"BTCUSDT","b":[["1","2"]]})", true, "depthUpdate",
       1718000000123},
      {R"({"s":"BTCUSDT","E":7,"e":"aggTrade"})", true, "aggTrade", 7},
      {R"({"e":"depth\u0055pdate","E":-1})", true, "depthUpdate", -1},
      {R"({"e":"depthUpdate","E":1,"e":"aggTrade"})", true, "aggTrade", 1},  // the last one counts
      {R"({"e":null,"E":null})", true, "", 0},
      {R"({"e":"x","e":null})", true, "x", 0},  // null leaves it as it was
      {R"({"result":null,"id":1718000000123})", true, "", 0},
      {R"({})", true, "", 0},
      {R"({"E":1,"e":"depthUpdate","b":{"x":[1,{"y":"z"}]},"ee":5,"EE":"t"})", true, "depthUpdate", 1},
      {R"({"e":5,"E":1})", false, "", 0},
      {R"({"e":"depthUpdate","E":"1"})", false, "", 0},
      {R"({"e":"depthUpdate","E":1.5})", false, "", 0},
      {R"({"e":"depthUpdate","E":99999999999999999999})", false, "", 0},
      {R"({"e":"depthUpdate","E":1}x)", false, "", 0},
      {R"({"e":"depthUpdate","E":1)", false, "", 0},
      {R"([1,2])", false, "", 0},
      {"hello", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string buf = c.text;
    json::EventHead head{"stale", 99};  // what a reused head held before
    ASSERT_EQ(json::readEventHead(buf, head), c.ok) << c.text;
    EXPECT_EQ(buf, c.text);  // read in place, untouched
    if (!c.ok) continue;
    EXPECT_EQ(head.type, c.type) << c.text;
    EXPECT_EQ(head.time, c.time) << c.text;
  }
}

}  // namespace
