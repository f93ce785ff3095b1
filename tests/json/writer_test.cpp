/*
 * Checks the JSON writer from several sides: struct encoding through each type's jsonFields tuple,
 * the chained Writer calls and their conditional field helpers, string escaping with invalid UTF-8
 * replaced, number text, and non-finite values. Each struct's tuple order sets its member order,
 * and omitEmpty members drop out when empty. Numbers are compared against formatJSONNumber and
 * then read back with decode. Env, Routing and marketEnv feed both the encoding checks and the
 * round trip, where decode plus the defaulted operator== confirm that encode's text rebuilds an
 * equal value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "json/json.hpp"

namespace {

using namespace aster;
using json::field;
using json::omitEmpty;

struct Routing {
  std::string ShardKey;
  std::optional<bool> Replayable;
  // The tuple of field descriptors is the whole mapping: its order is the output order, and each
  // optional third argument sets the omission rule.
  static constexpr auto jsonFields() {
    return std::tuple{field("shard_key", &Routing::ShardKey, omitEmpty),
                      field("replayable", &Routing::Replayable, omitEmpty)};
  }
  // Defaulted memberwise equality lets RoundTrip compare the decoded value with the original in
  // one check.
  friend bool operator==(const Routing&, const Routing&) = default;
};

// The hub's envelope: members in this order, the optional ones left out when empty.
struct Env {
  std::string ID, Type, Version;
  int64_t TS = 0, Seq = 0;
  std::string Source, Topic;
  bool Durable = false;
  int64_t TTL = 0;
  json::RawMap PersistentMeta;
  // An engaged optional counts as non-empty even when its object has no members: Routing{} is
  // written as "routing":{}.
  std::optional<Routing> Routing_;
  json::RawJSON Payload;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;

  // Members without omitEmpty (id, type, version, ts, source, topic, payload) appear even when
  // empty or zero.
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Env::ID),
                      field("type", &Env::Type),
                      field("version", &Env::Version),
                      field("ts", &Env::TS),
                      field("seq", &Env::Seq, omitEmpty),
                      field("source", &Env::Source),
                      field("topic", &Env::Topic),
                      field("durable", &Env::Durable, omitEmpty),
                      field("ttl", &Env::TTL, omitEmpty),
                      field("persistent_meta", &Env::PersistentMeta, omitEmpty),
                      field("routing", &Env::Routing_, omitEmpty),
                      field("payload", &Env::Payload),
                      field("explorer_meta", &Env::ExplorerMeta, omitEmpty),
                      field("replayed", &Env::Replayed, omitEmpty)};
  }
  friend bool operator==(const Env&, const Env&) = default;
};

// Sets only members without omitEmpty, so the first encode shows the smallest envelope; TS exceeds
// 2^53, which checks that int64 members are written exactly rather than through a double.
Env marketEnv() {
  Env e;
  e.ID = "d0l1pq2b9h6k3m5n7r8t";
  e.Type = "snapshot";
  e.Version = "1.1";
  e.TS = 1718000000123456789;
  e.Source = "aster";
  e.Topic = "market.aster.BTC-USDT";
  e.Payload.text = R"({"symbol":"BTC-USDT","book":[]})";
  return e;
}

TEST(JsonWriter, MemberOrderAndOmission) {
  Env e = marketEnv();
  EXPECT_EQ(json::encode(e),
            R"({"id":"d0l1pq2b9h6k3m5n7r8t","type":"snapshot","version":"1.1","ts":1718000000123456789,)"
            R"("source":"aster","topic":"market.aster.BTC-USDT","payload":{"symbol":"BTC-USDT","book":[]}})");

  // Gives every omitEmpty member a non-empty value so that each reappears at its tuple position.
  e.Seq = 9;
  e.Durable = true;
  e.TTL = 60;
  e.PersistentMeta["b"] = json::RawJSON("1");
  e.PersistentMeta["a"] = json::RawJSON(R"({"x":[true]})");
  e.Routing_ = Routing{};
  e.ExplorerMeta["k"] = "v";
  e.Replayed = true;
  EXPECT_EQ(json::encode(e),
            R"({"id":"d0l1pq2b9h6k3m5n7r8t","type":"snapshot","version":"1.1","ts":1718000000123456789,"seq":9,)"
            R"("source":"aster","topic":"market.aster.BTC-USDT","durable":true,"ttl":60,)"
            R"("persistent_meta":{"a":{"x":[true]},"b":1},"routing":{},)"
            R"("payload":{"symbol":"BTC-USDT","book":[]},"explorer_meta":{"k":"v"},"replayed":true})");

  // An empty ShardKey is dropped, but an engaged false Replayable is kept: omitEmpty on an
  // optional tests engagement, not the held value.
  EXPECT_EQ(json::encode(Routing{"", false}), R"({"replayable":false})");
  EXPECT_EQ(json::encode(Routing{"s1", true}), R"({"shard_key":"s1","replayable":true})");

  // A payload never set is written as null, not left out.
  Env empty;
  EXPECT_NE(json::encode(empty).find(R"("payload":null)"), std::string::npos);
}

TEST(JsonWriter, HandWrittenRecord) {
  // The helpers an encoder uses for its own omission rules, as an order payload would.
  std::string out = "prefix:";
  // The writer appends to the string it is given, so "prefix:" stays in front and out() returns
  // the whole buffer.
  json::Writer w(out);
  // Dropped: the empty string_view, 0.0, int64 0, false and the empty RawMap; kept: 0.001,
  // 67250.5, true, 12345678901 and the two-element vector. Commas between array elements come from
  // the writer itself, and raw("") is written as null.
  w.beginObject()
      .field("order_id", "o-1")
      .fieldIfNotEmpty("account_id", std::string_view{})
      .field("symbol", "BTC-USDT")
      .fieldIfNonZero("orig_qty", 0.0)
      .fieldIfNonZero("qty", 0.001)
      .fieldIfNonZero("price", 67250.5)
      .fieldIfTrue("reduce_only", false)
      .fieldIfTrue("post_only", true)
      .fieldIfNonZero("count", int64_t{0})
      .fieldIfNonZero("venue_oid", int64_t{12345678901})
      .fieldIfNotEmpty("meta", json::RawMap{})
      .fieldIfNotEmpty("list", std::vector<int>{1, 2})
      .key("nested")
      .beginArray()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .null()
      .raw(R"({"a":1})")
      .raw("")
      .integer(-5)
      .integer(uint64_t{18446744073709551615u})
      .boolean(false)
      .string("s")
      .endArray()
      .endObject();
  EXPECT_EQ(w.out(),
            R"(prefix:{"order_id":"o-1","symbol":"BTC-USDT","qty":0.001,"price":67250.5,"post_only":true,)"
            R"("venue_oid":12345678901,"list":[1,2],"nested":[{},[],null,{"a":1},null,-5,18446744073709551615,false,"s"]})");
  // The status stays ok because every number written was finite.
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("<a&b>")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                 // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                 // truncated
  };
  for (const auto& c : cases) {
    std::string out;
    // A temporary Writer is enough, since the text lands in out.
    json::Writer(out).string(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Keys take the same escaping.
    out.clear();
    json::Writer(out).beginObject().key(c.in).null().endObject();
    EXPECT_EQ(out, "{" + c.out + ":null}");
  }
  // A long string with escapes far from its start.
  std::string longIn(200, 'x');
  longIn += "\"";
  std::string out;
  // appendString is the free function behind the same escaping, and it adds the surrounding
  // quotes.
  json::appendString(out, longIn);
  EXPECT_EQ(out, "\"" + std::string(200, 'x') + "\\\"\"");
}

TEST(JsonWriter, EscapesAtEveryPositionOfLongStrings) {
  // Plain runs are copied eight bytes at a time: one byte that needs a look, at every position
  // of strings longer than a run, with the bytes around the classes' edges.
  struct Case {
    std::string in, out;
  };
  const Case specials[] = {
      {"\"", R"(\")"},  {"\\", R"(\\)"},       {"\n", R"(\n)"},      {std::string("\x00", 1), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {" ", " "},        {"!", "!"},            {"#", "#"},
      {"[", "["},         {"]", "]"},            {"\x7f", "\x7f"},       {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"},
  };
  for (const auto& c : specials) {
    // The lengths cover one eight-byte run exactly, just under, at and just over two runs, and
    // several runs with a tail.
    for (size_t len : {size_t{8}, size_t{15}, size_t{16}, size_t{17}, size_t{30}}) {
      for (size_t at = 0; at < len; ++at) {
        // For example, len 8 with at 3 gives "aaa", the special, then "bbbb"; a multi-byte special
        // makes the input longer than len.
        const std::string in = std::string(at, 'a') + c.in + std::string(len - at - 1, 'b');
        std::string out;
        json::Writer(out).string(in);
        EXPECT_EQ(out, "\"" + std::string(at, 'a') + c.out + std::string(len - at - 1, 'b') + "\"") << in;
      }
    }
  }
}

TEST(JsonWriter, OverwriteReplacesWhatTheBufferHeld) {
  // Longer and shorter texts than the one before, and an empty buffer: the same text as a
  // cleared buffer gets, nothing of the old text left behind, the memory kept.
  std::string buf;
  // The texts run long, shorter, empty, then longest, so the last may outgrow the buffer while the
  // middle ones must shrink the content in place.
  for (const std::string s : {"first text, fairly long", "short", "", "a text longer than any before it was"}) {
    // before stays null while capacity is under 64, so the pointer check at 213 applies only to
    // buffers already that large.
    const char* before = buf.capacity() >= 64 ? buf.data() : nullptr;
    // overwrite mode replaces the buffer's content instead of appending, and the reference text at
    // 211 is built by appending to an empty string.
    json::Writer(buf, json::Writer::overwrite).beginObject().key("s").string(s).endObject();
    std::string want;
    json::Writer(want).beginObject().key("s").string(s).endObject();
    EXPECT_EQ(buf, want);
    if (before) EXPECT_EQ(buf.data(), before);
  }
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    double in;
    const char* out;
  };
  // These are shortest round-trip digits with JavaScript's cut-offs: plain decimals from 1e-6 up
  // to below 1e21, and exponent form outside that range. 0.1+0.2 needs 17 digits because no
  // shorter text reads back to it, and 9007199254740993 is not representable and becomes ...992.
  const Case cases[] = {
      {0, "0"},
      {100.5, "100.5"},
      {-100.5, "-100.5"},
      {0.0004, "0.0004"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {67250.1, "67250.1"},
      {1.0, "1"},
      {100000, "100000"},
      {1e15, "1000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e21, "-1e+21"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {123.456e-3, "0.123456"},
      {999999999999999.9, "999999999999999.9"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.number(c.in);
    EXPECT_EQ(w.out(), c.out) << c.in;
    EXPECT_TRUE(w.status().ok());
  }
  std::string out;
  json::Writer w(out);
  // integer() writes int64 exactly; as a double, 1718000000123456789 would lose its low digits.
  w.beginArray().integer(int64_t{1718000000123456789}).integer(-1).integer(0).endArray();
  EXPECT_EQ(w.out(), "[1718000000123456789,-1,0]");
}

TEST(JsonWriter, NumbersMatchFormatJSONNumber) {
  // The writer's fast path must give exactly appendJSONNumber's text: decimal-looking values
  // (what the book carries), random bit patterns and values near the form boundaries.
  std::mt19937_64 rng(42);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    int64_t mant = static_cast<int64_t>(rng() % 10000000000000000ULL);
    int scale = static_cast<int>(rng() % 30) - 8;
    // rng()%53 picks k from 0 to 52, so the numerator stays below 2^52 and converts exactly before
    // the division makes it decimal-looking; k of 0 yields zero.
    values.push_back(static_cast<double>(mant % (int64_t{1} << (rng() % 53))) / std::pow(10.0, scale));
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bit patterns can be NaN or infinity, which have no JSON number form, so only finite
    // ones are kept.
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double b : {1e-6, 1e-7, 1e15, 1e21, 9007199254740992.0, 0.1, 0.5})
    for (double d = b, k = 0; k < 5; ++k, d = std::nextafter(d, 0)) {
      values.push_back(d);
      values.push_back(-std::nextafter(b, 1e300));
    }
  for (double v : values) {
    std::string out;
    json::appendNumber(out, v);
    // hexfloat makes a failure message show the exact bits of the value.
    ASSERT_EQ(out, formatJSONNumber(v)) << std::hexfloat << v;
    // And it reads back to the same double.
    double back = 0;
    ASSERT_TRUE(json::decode(out, back).ok()) << out;
    ASSERT_EQ(back, v) << out;
  }
}

TEST(JsonWriter, NonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    json::Writer w(out);
    // A non-finite number is written as null and writing goes on, so "b" still appears, but the
    // writer's status becomes an error.
    w.beginObject().key("a").number(bad).key("b").number(1).endObject();
    EXPECT_EQ(w.out(), R"({"a":null,"b":1})");
    ASSERT_FALSE(w.status().ok());
    // rfind at position 0 returning 0 is a prefix test on the error text.
    EXPECT_EQ(w.status().error().text.rfind("json: unsupported value: ", 0), 0u);

    std::string out2;
    json::Writer w2(out2);
    // numberChecked returns its own status, still writes null, and a later top-level value follows
    // after a comma, as "null,2.5" shows.
    EXPECT_FALSE(w2.numberChecked(bad).ok());
    EXPECT_EQ(w2.out(), "null");
    EXPECT_TRUE(w2.numberChecked(2.5).ok());
    EXPECT_EQ(w2.out(), "null,2.5");
  }
  {
    // Writing goes on after out(); the writer's end leaves exactly the text.
    std::string out;
    {
      json::Writer w(out);
      w.beginArray().number(1);
      EXPECT_EQ(w.out(), "[1");
      w.number(2).endArray();
    }
    EXPECT_EQ(out, "[1,2]");
  }
  struct P {
    double X = 0;
    static constexpr auto jsonFields() { return std::tuple{field("x", &P::X)}; }
  };
  // encodeChecked carries the error for NaN and holds the encoded text in value() otherwise.
  EXPECT_FALSE(json::encodeChecked(P{std::nan("")}).ok());
  auto good = json::encodeChecked(P{1.25});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), R"({"x":1.25})");
}

TEST(JsonWriter, RoundTrip) {
  Env e = marketEnv();
  e.Seq = 3;
  e.PersistentMeta["m"] = json::RawJSON(R"({"deep":[1,"two",null]})");
  e.Routing_ = Routing{"k", false};
  // The key's quote and newline and the value's tab and multi-byte text exercise escaping in both
  // directions.
  e.ExplorerMeta["weird \"key\"\n"] = "value\t\xe2\x82\xac";
  e.Payload.text = R"({"price":100.5,"size":1e-7,"s":"\u00e9"})";
  std::string text = json::encode(e);
  Env back;
  auto st = json::decode(text, back);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(back, e);
  // Re-encoding the decoded value must give identical bytes, not just equivalent JSON.
  EXPECT_EQ(json::encode(back), text);

  // Text with invalid UTF-8 comes back with U+FFFD in its place.
  Env bad = marketEnv();
  bad.Source = "a\xff";
  Env back2;
  ASSERT_TRUE(json::decode(json::encode(bad), back2).ok());
  EXPECT_EQ(back2.Source, "a\xef\xbf\xbd");
}

}  // namespace
