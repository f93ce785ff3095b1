/*
 * Exercises the record decoder. Records list their JSON keys in a static jsonFields tuple, or in a
 * FieldsOf specialisation when the type itself is left alone. json::decode fills them from text
 * and returns a Status; on a type mismatch, its error text names the JSON kind, the member path
 * and the target type. The tests cover every supported field kind, exact key matching, skipped and
 * missing keys, null, raw values kept byte for byte, malformed and cut-off input, the nesting
 * limit, reuse of lists and of one Reader, and input padding.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

using namespace aster;
using json::field;

// The defaulted equality lets whole Inner values and lists of them be compared in expectations.
// Keys are "name" and "n".
struct Inner {
  std::string Name;
  int64_t N = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Inner::Name), field("n", &Inner::N)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Holds one member of each kind the decoder fills. The initial values are what
// MissingKeysLeaveFields expects after decoding "{}".
struct Rec {
  std::string S;
  double D = 0;
  int64_t I = 0;
  int32_t I32 = 0;
  uint64_t U = 0;
  bool B = false;
  Inner In;
  std::vector<Inner> List;
  std::vector<std::vector<std::string>> Levels;
  std::array<std::string, 2> Pair;
  // Keeps each member's value as its own JSON text, as AllFieldKinds checks through the text
  // member.
  json::RawMap Meta;
  // Keeps the whole value's text, including a literal null.
  json::RawJSON Raw;
  // Stays empty when the key is missing; a null empties it again.
  std::optional<bool> Opt;
  std::map<std::string, std::string> Tags;

  // Keys are all lower case, so "S" or "Name" in a document match nothing.
  static constexpr auto jsonFields() {
    return std::tuple{field("s", &Rec::S),         field("d", &Rec::D),         field("i", &Rec::I),
                      field("i32", &Rec::I32),     field("u", &Rec::U),         field("b", &Rec::B),
                      field("in", &Rec::In),       field("list", &Rec::List),   field("levels", &Rec::Levels),
                      field("pair", &Rec::Pair),   field("meta", &Rec::Meta),   field("raw", &Rec::Raw),
                      field("opt", &Rec::Opt),     field("tags", &Rec::Tags)};
  }
};

// Two members whose keys differ only in case, as in the exchange's mark-price event.
struct MarkPrice {
  // The keys "p" and "P" go to different members; matching is case-sensitive.
  std::string MarkPrice_, EstSettlePrice;
  static constexpr auto jsonFields() {
    return std::tuple{field("p", &MarkPrice::MarkPrice_), field("P", &MarkPrice::EstSettlePrice)};
  }
};

// A record declared elsewhere, described without touching it.
struct Foreign {
  std::string Symbol;
  float Small = 0;
};

}  // namespace

// Written at global scope, outside the anonymous namespace, because an explicit specialisation
// must be declared in a namespace that encloses aster::json.
template <>
struct aster::json::FieldsOf<Foreign> {
  static constexpr auto get() {
    return std::tuple{json::field("symbol", &Foreign::Symbol), json::field("small", &Foreign::Small)};
  }
};

namespace {

// Flags a failed decode with the document and its error, but still returns the record as far as it
// was filled.
Rec decodeOk(std::string_view json) {
  Rec r;
  auto st = json::decode(json, r);
  EXPECT_TRUE(st.ok()) << json << " -> " << st.error().text;
  return r;
}

// Returns the error text, or an empty string plus a test failure when the document unexpectedly
// decodes.
std::string decodeErr(std::string_view json) {
  Rec r;
  auto st = json::decode(json, r);
  if (st.ok()) {
    ADD_FAILURE() << "decoded without error: " << json;
    return "";
  }
  return st.error().text;
}

TEST(JsonReader, AllFieldKinds) {
  Rec r = decodeOk(R"({
    "s": "text \"q\" \u00e9", "d": 100.5, "i": -9223372036854775808, "i32": 2147483647,
    "u": 18446744073709551615, "b": true,
    "in": {"name": "x", "n": 7},
    "list": [{"name": "a"}, {"n": 2}],
    "levels": [["100.5", "1.2"], ["100.4", "3"]],
    "pair": ["1", "2"],
    "meta": {"cloid": "abc", "new_price": 101.25, "deep": {"k": [1, 2]}},
    "raw": {"a":1},
    "opt": false,
    "tags": {"k": "v"}
  })");
  EXPECT_EQ(r.S, "text \"q\" \xc3\xa9");
  EXPECT_EQ(r.D, 100.5);
  EXPECT_EQ(r.I, INT64_MIN);
  EXPECT_EQ(r.I32, 2147483647);
  EXPECT_EQ(r.U, UINT64_MAX);
  EXPECT_TRUE(r.B);
  EXPECT_EQ(r.In, (Inner{"x", 7}));
  EXPECT_EQ(r.List, (std::vector<Inner>{{"a", 0}, {"", 2}}));
  EXPECT_EQ(r.Levels, (std::vector<std::vector<std::string>>{{"100.5", "1.2"}, {"100.4", "3"}}));
  EXPECT_EQ(r.Pair, (std::array<std::string, 2>{"1", "2"}));
  ASSERT_EQ(r.Meta.size(), 3u);
  EXPECT_EQ(r.Meta["cloid"].text, R"("abc")");
  EXPECT_EQ(r.Meta["new_price"].text, "101.25");
  // A raw member keeps the spacing inside its value exactly as written.
  EXPECT_EQ(r.Meta["deep"].text, R"({"k": [1, 2]})");
  EXPECT_EQ(r.Raw.text, R"({"a":1})");
  EXPECT_EQ(r.Opt, std::optional<bool>(false));
  EXPECT_EQ(r.Tags, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(JsonReader, SpecialisedFieldList) {
  Foreign f;
  ASSERT_TRUE(json::decode(R"({"symbol":"BTCUSDT","small":1.5})", f).ok());
  EXPECT_EQ(f.Symbol, "BTCUSDT");
  EXPECT_EQ(f.Small, 1.5f);
  // 1e39 is above the largest float (about 3.4e38), so it is refused. The error labels the float
  // target as "number".
  auto st = json::decode(R"({"small":1e39})", f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, R"(json: cannot decode number 1e39 into "small" (number))");
  // Encoding uses the same specialised field list, in its order.
  EXPECT_EQ(json::encode(f), R"({"symbol":"BTCUSDT","small":1.5})");
}

TEST(JsonReader, KeysMatchExactly) {
  MarkPrice m;
  // "pp" and the empty key match nothing and are skipped without error.
  ASSERT_TRUE(json::decode(R"({"P":"2","p":"1","pp":"x","":"y"})", m).ok());
  EXPECT_EQ(m.MarkPrice_, "1");
  EXPECT_EQ(m.EstSettlePrice, "2");

  // The uppercase key and the key with a trailing space both fail to match "s", which stays empty.
  Rec r = decodeOk(R"({"S":"upper","Name":"x","s ":"space"})");
  EXPECT_EQ(r.S, "");
  // An escaped key is compared after unescaping.
  r = decodeOk(R"({"\u0073":"escaped"})");
  EXPECT_EQ(r.S, "escaped");
  // A repeated key: the last one wins.
  r = decodeOk(R"({"s":"one","s":"two"})");
  EXPECT_EQ(r.S, "two");
}

TEST(JsonReader, UnknownKeysIgnored) {
  // Unknown values are skipped even when they would not fit a number type, like 1e400 or a
  // 30-digit integer.
  Rec r = decodeOk(R"({"x":{"y":[1,{"z":null},"w"]},"s":"kept","n":1e400,"t":true,"big":123456789012345678901234567890})");
  EXPECT_EQ(r.S, "kept");
  // Inside nested records as well.
  r = decodeOk(R"({"in":{"other":[[]],"name":"n"}})");
  EXPECT_EQ(r.In.Name, "n");
}

TEST(JsonReader, MissingKeysLeaveFields) {
  Rec fresh = decodeOk("{}");
  EXPECT_EQ(fresh.S, "");
  EXPECT_EQ(fresh.D, 0);
  EXPECT_EQ(fresh.I, 0);
  EXPECT_FALSE(fresh.B);
  EXPECT_TRUE(fresh.List.empty());
  EXPECT_TRUE(fresh.Raw.empty());
  EXPECT_FALSE(fresh.Opt.has_value());

  // Decoding into a filled record changes only the members the document names.
  Rec r;
  r.S = "before";
  r.I = 5;
  ASSERT_TRUE(json::decode(R"({"d":1})", r).ok());
  EXPECT_EQ(r.S, "before");
  EXPECT_EQ(r.I, 5);
  EXPECT_EQ(r.D, 1);
}

TEST(JsonReader, Null) {
  Rec r;
  r.S = "s";
  r.D = 2;
  r.I = 3;
  r.B = true;
  r.In = {"x", 1};
  r.Pair = {"a", "b"};
  r.List = {{"a", 1}};
  r.Levels = {{"1", "2"}};
  r.Meta["k"] = json::RawJSON("1");
  r.Opt = true;
  // null is accepted for every kind here, and the effect depends on the target kind, as the checks
  // below show.
  ASSERT_TRUE(json::decode(R"({"s":null,"d":null,"i":null,"b":null,"in":null,"pair":null,
      "list":null,"levels":null,"meta":null,"opt":null,"raw":null})", r).ok());
  // Scalars, texts, records and fixed pairs stay as they were.
  EXPECT_EQ(r.S, "s");
  EXPECT_EQ(r.D, 2);
  EXPECT_EQ(r.I, 3);
  EXPECT_TRUE(r.B);
  EXPECT_EQ(r.In, (Inner{"x", 1}));
  EXPECT_EQ(r.Pair, (std::array<std::string, 2>{"a", "b"}));
  // Lists, maps and optionals are emptied; a raw value keeps the literal.
  EXPECT_TRUE(r.List.empty());
  EXPECT_TRUE(r.Levels.empty());
  EXPECT_TRUE(r.Meta.empty());
  EXPECT_FALSE(r.Opt.has_value());
  // The raw member keeps the literal text "null", and isNull reports it.
  EXPECT_EQ(r.Raw.text, "null");
  EXPECT_TRUE(r.Raw.isNull());
}

TEST(JsonReader, WrongTypes) {
  struct Case {
    const char* json;
    const char* err;
  };
  // Errors follow the form: cannot decode <kind> into "<path>" (<target>). A number also shows its
  // own text. Paths join members with dots and elements with [i], for example list[0].n. A
  // mismatch at the root leaves out the quotes and target label. 9223372036854775808 is
  // INT64_MAX+1 and 2147483648 is INT32_MAX+1, so each overflows by one.
  const Case cases[] = {
      {R"({"d":"100.5"})", R"(json: cannot decode string into "d" (number))"},
      {R"({"s":100.5})", R"(json: cannot decode number 100.5 into "s" (string))"},
      {R"({"s":true})", R"(json: cannot decode boolean into "s" (string))"},
      {R"({"s":{}})", R"(json: cannot decode object into "s" (string))"},
      {R"({"i":1.5})", R"(json: cannot decode number 1.5 into "i" (int64))"},
      {R"({"i":1e3})", R"(json: cannot decode number 1e3 into "i" (int64))"},
      {R"({"i":9223372036854775808})", R"(json: cannot decode number 9223372036854775808 into "i" (int64))"},
      {R"({"i32":2147483648})", R"(json: cannot decode number 2147483648 into "i32" (int32))"},
      {R"({"u":-1})", R"(json: cannot decode number -1 into "u" (uint64))"},
      {R"({"i":"7"})", R"(json: cannot decode string into "i" (int64))"},
      {R"({"d":1e400})", R"(json: cannot decode number 1e400 into "d" (number))"},
      {R"({"b":1})", R"(json: cannot decode number 1 into "b" (boolean))"},
      {R"({"b":"true"})", R"(json: cannot decode string into "b" (boolean))"},
      {R"({"list":{}})", R"(json: cannot decode object into "list" (array))"},
      {R"({"list":[{"n":"x"}]})", R"(json: cannot decode string into "list[0].n" (int64))"},
      {R"({"list":[{}, 5]})", R"(json: cannot decode number 5 into "list[1]" (object))"},
      {R"({"in":[]})", R"(json: cannot decode array into "in" (object))"},
      {R"({"in":{"name":1}})", R"(json: cannot decode number 1 into "in.name" (string))"},
      {R"({"levels":[["1","2"],["3",4]]})", R"(json: cannot decode number 4 into "levels[1][1]" (string))"},
      {R"({"levels":["1"]})", R"(json: cannot decode string into "levels[0]" (array))"},
      {R"({"pair":[1]})", R"(json: cannot decode number 1 into "pair[0]" (string))"},
      {R"({"tags":{"k":2}})", R"(json: cannot decode number 2 into "tags.k" (string))"},
      {R"({"meta":[]})", R"(json: cannot decode array into "meta" (object))"},
      {R"({"opt":0})", R"(json: cannot decode number 0 into "opt" (boolean))"},
      {R"([1])", R"(json: cannot decode array into object)"},
      {R"("x")", R"(json: cannot decode string into object)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeErr(c.json), c.err) << c.json;
}

TEST(JsonReader, RawValuesKeptByteForByte) {
  const char* values[] = {
      R"({ "a" : [ 1 , 2 ] ,"b":{}} )",
      R"("caf\u00e9 \"x\" \ud83d\ude00")",
      "123456789012345678901234567890.5e-300",
      "1e400",
      "-0",
      "true",
      "null",
      "[]",
      "\"\xe2\x82\xac\"",
      "{\"k\":\n\t[\"v\"]\r\n}",
  };
  for (const char* v : values) {
    // The same value is placed both as the raw member and inside meta, so both raw kinds are
    // checked on identical text.
    std::string doc = std::string(R"({"raw":)") + v + R"(,"meta":{"m":)" + v + "}}";
    Rec r = decodeOk(doc);
    // The value itself, without the whitespace that follows it.
    std::string want = v;
    while (!want.empty() && (want.back() == ' ' || want.back() == '\n')) want.pop_back();
    EXPECT_EQ(r.Raw.text, want);
    EXPECT_EQ(r.Meta["m"].text, want);
  }
}

TEST(JsonReader, InvalidJSON) {
  const char* docs[] = {
      "",
      "   ",
      "{",
      R"({"s":"x")",
      R"({"s":"x)",
      R"({"s":)",
      R"({"s" "x"})",
      R"({"s":"x" "d":1})",
      R"({"s":"x",})",
      R"({,"s":"x"})",
      R"({"s":"x"}})",
      R"({"s":"x"}])",
      R"({"s":"x"} x)",
      R"({"s":"x"}{})",
      R"({"s":"x"} "tail")",
      R"({"d":01})",
      R"({"d":1.})",
      R"({"d":-})",
      R"({"d":.5})",
      R"({"i":+1})",
      R"({"b":tru})",
      R"({"b":nul})",
      R"({"s":"\q"})",
      R"({"s":"\u12"})",
      "{\"s\":\"a\tb\"}",
      "{\"s\":\"\xff\"}",
      "{\"s\":\"\xc0\x80\"}",
      R"({"unknown":tru})",
      R"({"unknown":[1,}})",
      R"({"unknown":{"a" 1}})",
      R"({"unknown":01})",
      R"({"unknown":"\x"})",
      R"({"raw":[1,2,]})",
      R"({"raw":{"a":1,}})",
      R"({"raw":nan})",
      R"({"meta":{"m":[}})",
      R"({"pair":["1","2",tru]})",
      R"({"unknown":)",
      R"({"list":[{"name":"x"})",
  };
  // Each document must give a syntax error: the "json: " prefix and none of the "cannot decode"
  // type messages. This includes bad text inside unknown or raw members, which shows that skipped
  // values are still checked.
  for (const char* d : docs) {
    std::string err = decodeErr(d);
    EXPECT_EQ(err.rfind("json: ", 0), 0u) << d << " -> " << err;
    EXPECT_EQ(err.find("cannot decode"), std::string::npos) << d << " -> " << err;
  }
}

TEST(JsonReader, TruncatedEverywhere) {
  // Every proper prefix of a valid document is an error, never a crash.
  const std::string doc =
      R"({"s":"a\"b","d":-1.5e-3,"list":[{"name":"x","n":1}],"levels":[["1","2"]],)"
      R"("raw":{"x":[true,false,null]},"meta":{"k":"v"},"opt":true,"tags":{"a":"b"}})";
  // The whole document must decode, so every failure below comes from the cut alone.
  ASSERT_TRUE(json::decode(doc, *std::make_unique<Rec>()).ok());
  // n runs from 0 to size-1, so the empty text and every proper prefix are tried.
  for (size_t n = 0; n < doc.size(); ++n) {
    Rec r;
    auto st = json::decode(std::string_view(doc).substr(0, n), r);
    EXPECT_FALSE(st.ok()) << doc.substr(0, n);
  }
}

TEST(JsonReader, DeepNesting) {
  // kMaxDepth-2 arrays plus the enclosing object stay under the limit. kMaxDepth+1 and 100000 go
  // over it.
  for (int depth : {json::kMaxDepth - 2, json::kMaxDepth + 1, 100000}) {
    std::string nest(static_cast<size_t>(depth), '[');
    nest += std::string(static_cast<size_t>(depth), ']');
    std::string doc = R"({"unknown":)" + nest + "}";
    Rec r;
    auto st = json::decode(doc, r);
    // Decoding the same nesting into the raw member is counted against the limit too; on success
    // its text is the nesting unchanged.
    doc = R"({"raw":)" + nest + "}";
    auto st2 = json::decode(doc, r);
    if (depth < json::kMaxDepth) {
      EXPECT_TRUE(st.ok()) << depth << ": " << st.error().text;
      EXPECT_TRUE(st2.ok()) << depth;
      EXPECT_EQ(r.Raw.text, nest);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, "json: exceeded max depth");
      EXPECT_FALSE(st2.ok());
    }
    // Unclosed nesting.
    EXPECT_FALSE(json::decode(R"({"raw":)" + std::string(static_cast<size_t>(depth), '['), r).ok());
  }
}

// A record that holds lists of itself: hostile nesting ends with an error, not a stack overflow.
struct Node {
  std::vector<Node> Kids;
  static constexpr auto jsonFields() { return std::tuple{field("k", &Node::Kids)}; }
};

TEST(JsonReader, DeepNestingOfRecursiveRecord) {
  std::string ok, deep;
  // 100 nested object-and-array pairs decode, and the top node holds exactly one child.
  for (int i = 0; i < 100; ++i) ok += R"({"k":[)";
  for (int i = 0; i < 100; ++i) ok += "]}";
  Node n;
  ASSERT_TRUE(json::decode(ok, n).ok());
  ASSERT_EQ(n.Kids.size(), 1u);
  // At 50000 pairs the decode stops with the depth error instead of recursing further.
  for (int i = 0; i < 50000; ++i) deep += R"({"k":[)";
  for (int i = 0; i < 50000; ++i) deep += "]}";
  auto st = json::decode(deep, n);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json: exceeded max depth");
}

// A second, shorter decode shrinks the lists to its own length. It gives {"", 5}, not the first
// element's "a" with the new n.
TEST(JsonReader, ListsReuseAndShrink) {
  Rec r;
  ASSERT_TRUE(json::decode(R"({"list":[{"name":"a","n":1},{"name":"b","n":2},{"name":"c"}],
                               "levels":[["1","2","3"],["4"]]})", r).ok());
  ASSERT_EQ(r.List.size(), 3u);
  // A second, shorter document: elements are fresh, not left over from the first one.
  ASSERT_TRUE(json::decode(R"({"list":[{"n":5}],"levels":[["9"]]})", r).ok());
  EXPECT_EQ(r.List, (std::vector<Inner>{{"", 5}}));
  EXPECT_EQ(r.Levels, (std::vector<std::vector<std::string>>{{"9"}}));
}

// A two-element array target takes at most two items; missing ones become empty.
TEST(JsonReader, FixedPairs) {
  // Extra elements are dropped, missing ones are empty.
  Rec r = decodeOk(R"({"pair":["1","2","3"]})");
  EXPECT_EQ(r.Pair, (std::array<std::string, 2>{"1", "2"}));
  r.Pair = {"x", "y"};
  ASSERT_TRUE(json::decode(R"({"pair":["1"]})", r).ok());
  EXPECT_EQ(r.Pair, (std::array<std::string, 2>{"1", ""}));
}

// Lengths 0 to 34 put the escape before, inside and after two 16-byte blocks. The escape is
// inserted at every offset from 0 to len, both in a member and inside a list of lists.
TEST(JsonReader, StringsWithAndWithoutEscapesAtEveryPosition) {
  // Plain strings are copied straight from the input and the rest unescaped: an escape (or the
  // end) at every position around the 16 bytes looked at at once, in a list and in a member.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\n)", "\n"}, {R"(\u00e9)", "\xc3\xa9"}, {R"(\/)", "/"}};
  for (size_t len = 0; len <= 34; ++len) {
    const std::string plain(len, 'x');
    Rec r = decodeOk(R"({"s":")" + plain + R"(","levels":[[")" + plain + R"("]]})");
    EXPECT_EQ(r.S, plain);
    ASSERT_EQ(r.Levels.size(), 1u);
    EXPECT_EQ(r.Levels[0], std::vector<std::string>{plain});
    for (const auto& [wire, text] : escapes) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string json = plain.substr(0, at) + wire + plain.substr(at);
        const std::string want = plain.substr(0, at) + text + plain.substr(at);
        Rec e = decodeOk(R"({"s":")" + json + R"(","levels":[[")" + json + R"("]]})");
        EXPECT_EQ(e.S, want) << json;
        ASSERT_EQ(e.Levels.size(), 1u);
        EXPECT_EQ(e.Levels[0], std::vector<std::string>{want}) << json;
      }
    }
  }
}

// decodeAs takes a vector as the root. null gives an empty list with success; any other non-array
// is a mismatch.
TEST(JsonReader, ListsAtTheRoot) {
  // A document that should be a list but is something else is reported, like any mismatch.
  struct Case {
    std::string json;
    size_t size;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"name":"a"},{"name":"b"}])", 2, ""},
      {"[]", 0, ""},
      {"null", 0, ""},
      {R"({"name":"a"})", 0, "json: cannot decode object into array"},
      {R"("a")", 0, "json: cannot decode string into array"},
      {"5", 0, "json: cannot decode number 5 into array"},
      {"[1]", 0, R"(json: cannot decode number 1 into "[0]" (object))"},
  };
  for (const auto& c : cases) {
    auto r = json::decodeAs<std::vector<Inner>>(c.json);
    EXPECT_EQ(r.ok(), c.error.empty()) << c.json;
    if (r.ok()) EXPECT_EQ(r.value().size(), c.size) << c.json;
    else EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

// The padding is added to the string's spare capacity, and its visible content stays the same.
TEST(JsonReader, InputBuffers) {
  // A std::string with no spare capacity gets the padding added in place.
  std::string tight = R"({"s":"in place"})";
  tight.shrink_to_fit();
  Rec r;
  ASSERT_TRUE(json::decode(tight, r).ok());
  EXPECT_EQ(r.S, "in place");
  EXPECT_GE(tight.capacity() - tight.size(), simdjson::SIMDJSON_PADDING);
  EXPECT_EQ(tight, R"({"s":"in place"})");

  // A view into a larger buffer reads only its own bytes.
  std::string big = R"({"s":"view"}{"s":"after"})";
  Rec v;
  // 12 is the length of {"s":"view"}. The following object is never read, although trailing text
  // in the same view would be an error.
  ASSERT_TRUE(json::decode(std::string_view(big).substr(0, 12), v).ok());
  EXPECT_EQ(v.S, "view");

  // One reader, many documents, including after an error.
  json::Reader reader;
  for (int i = 0; i < 3; ++i) {
    Rec x;
    EXPECT_FALSE(reader.decode(R"({"s":)", x).ok());
    ASSERT_TRUE(reader.decode(R"({"i":)" + std::to_string(i) + "}", x).ok());
    EXPECT_EQ(x.I, i);
  }

  auto res = json::decodeAs<Inner>(R"({"name":"n","n":3})");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (Inner{"n", 3}));
  EXPECT_FALSE(json::decodeAs<Inner>("[]").ok());
}

// decodeRaw reads a kept raw text as a typed value with the same type rules. isString, isNumber
// and isObject report its kind.
TEST(JsonReader, RawValuesAsTypes) {
  Rec r = decodeOk(R"({"meta":{"cloid":"abc","new_price":101.25,"venue_oid":12345678901,"bad":{}}})");
  std::string cloid;
  ASSERT_TRUE(json::decodeRaw(r.Meta["cloid"], cloid).ok());
  EXPECT_EQ(cloid, "abc");
  EXPECT_TRUE(r.Meta["cloid"].isString());
  double price = 0;
  ASSERT_TRUE(json::decodeRaw(r.Meta["new_price"], price).ok());
  EXPECT_EQ(price, 101.25);
  EXPECT_TRUE(r.Meta["new_price"].isNumber());
  int64_t oid = 0;
  ASSERT_TRUE(json::decodeRaw(r.Meta["venue_oid"], oid).ok());
  EXPECT_EQ(oid, 12345678901);
  EXPECT_FALSE(json::decodeRaw(r.Meta["new_price"], cloid).ok());
  EXPECT_FALSE(json::decodeRaw(r.Meta["bad"], price).ok());
  EXPECT_TRUE(r.Meta["bad"].isObject());
  // Root scalars decode like members.
  bool b = false;
  EXPECT_TRUE(json::decode("true", b).ok());
  EXPECT_TRUE(b);
  // A root scalar followed by another token is refused, and 1.5 is refused for an int64 target.
  EXPECT_FALSE(json::decode("true false", b).ok());
  EXPECT_FALSE(json::decode("1.5", oid).ok());
}

}  // namespace
