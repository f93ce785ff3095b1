// The reader's book-level fast path: the scanner on its own, then through the reader.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "json/book_levels.hpp"
#include "json/reader.hpp"

namespace {

using namespace aster;
using json::BookLevelList;
using json::field;

// The scanner on text with the padding the parser's input has behind it.
TEST(BookLevels, ScannerReadsTheCompactShapeAndDeclinesEveryOther) {
  struct Case {
    const char* text;
    size_t end;          // where the list ends; 0: declined
    BookLevelList want;  // when read
  };
  const std::vector<Case> cases = {
      {R"([])", 2, {}},
      {R"([["100.5","2"]])", 15, {{"100.5", "2"}}},
      {R"([["100.5","2"],["100.4","0.001"],["1",""]]})", 42, {{"100.5", "2"}, {"100.4", "0.001"}, {"1", ""}}},
      {R"([["12345678901234567890","1"]],"a":[])", 30, {{"12345678901234567890", "1"}}},
      {R"([ ["1","2"]])", 0, {}},
      {R"([["1", "2"]])", 0, {}},
      {R"([["1","2"] ,["3","4"]])", 0, {}},
      {R"([["1\u0030","2"]])", 0, {}},
      {R"([["1","2","3"]])", 0, {}},
      {R"([["1"]])", 0, {}},
      {R"([[]])", 0, {}},
      {R"([["1",2]])", 0, {}},
      {R"([null])", 0, {}},
      {R"([["1","2"],])", 0, {}},
      {R"([["1","2"]["3","4"]])", 0, {}},
      {R"([["1","2"])", 0, {}},
      {R"([["1","2)", 0, {}},
      {R"({"x":1})", 0, {}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    text.reserve(text.size() + json::kInputPadding);
    BookLevelList got = {{"stale", "stale"}, {"x", "y"}, {"p", "q"}, {"r", "s"}};
    const char* stop = json::detail::scanBookLevels(text.data(), text.data() + text.size(), got);
    if (c.end == 0) {
      EXPECT_EQ(stop, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(stop, nullptr) << c.text;
    EXPECT_EQ(static_cast<size_t>(stop - text.data()), c.end) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Through the reader: whether the fast path reads a list or declines it, the result is what the
// general path gives: the same text read as lists of strings (pairs cut or padded to two), or
// its error.
TEST(BookLevels, DecodedAsTheGeneralPathWouldInEveryShape) {
  struct Levels {
    std::vector<std::array<std::string, 2>> B;
    static constexpr auto jsonFields() { return std::tuple{field("b", &Levels::B)}; }
  };
  struct General {
    std::vector<std::vector<std::string>> B;
    static constexpr auto jsonFields() { return std::tuple{field("b", &General::B)}; }
  };
  const std::vector<std::string> lists = {
      R"([])",
      R"([["100.5","2"]])",
      R"([["100.5","2"],["100.4","0.001"],["1",""]])",
      R"([ ["1","2"]])",
      R"([["1", "2"]])",
      R"([["1","2"] ,["3","4"]])",
      R"([["1","2"],["3","4"] ])",
      R"([["1\u0030","2"]])",
      R"([["1","2\""]])",
      R"([["1","2","3"]])",
      R"([["1"]])",
      R"([[]])",
      R"([["1",2]])",
      R"([["1",null]])",
      R"([null])",
      R"(null)",
      R"([["1","2"],])",
      R"([["1","2"]["3","4"]])",
      R"([["1","2")",
      R"([["1","2"])",
      R"({"x":1})",
      R"("[]")",
      R"([["a","b"],["c","d"],["e","f"],["g","h"],["i","j"],["k","l"],["m","n"],["o","p"],["q","r"],["s","t"]])",
      R"([["0.000000000000000000000000001","123456789012345678901234567890"]])",
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    for (const std::string& tail : {std::string("}"), std::string(R"(,"after":1})")}) {
      const std::string doc = R"({"b":)" + list + tail;
      Levels got;
      got.B = {{"stale", "stale"}, {"x", "y"}, {"p", "q"}};  // reused memory must not show through
      General want;
      const Status gs = json::decode(doc, got);
      const Status ws = json::decode(doc, want);
      ASSERT_EQ(gs.ok(), ws.ok()) << (gs.ok() ? ws.error().text : gs.error().text);
      if (!gs.ok()) {
        EXPECT_EQ(gs.error().text, ws.error().text);
        continue;
      }
      ASSERT_EQ(got.B.size(), want.B.size());
      for (size_t i = 0; i < want.B.size(); ++i) {
        std::array<std::string, 2> pair;
        for (size_t k = 0; k < 2 && k < want.B[i].size(); ++k) pair[k] = want.B[i][k];
        EXPECT_EQ(got.B[i], pair) << i;
      }
    }
  }
}

}  // namespace
