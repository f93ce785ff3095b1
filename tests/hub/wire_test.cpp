/*
 * Tests the hub wire envelope: the order of its encoded members, which optional members are
 * omitted, and decoding that keeps the payload's raw text. It also covers the order payload's
 * optional fields and meta map, and metaText's lookup of string meta values. It checks that
 * resetEnvelope leaves an envelope equal to a newly made one. Encodings are compared as exact
 * strings, so any change to key order, number text or omission rules fails here.
 */
#include <gtest/gtest.h>

#include "hub/wire.hpp"
#include "json/writer.hpp"

using namespace aster;

// With no optional member set, only id, type, version, ts, source, topic and payload are written,
// and newEnvelope fills in the version.
TEST(Wire, MarketEnvelopeHasOnlyTheSevenMembers) {
  Envelope env = newEnvelope("aster", "snapshot", "market.aster.BTC-USDT", R"({"x":1})");
  env.ID = "abc";
  env.TS = 42;
  EXPECT_EQ(encodeEnvelope(env),
            R"({"id":"abc","type":"snapshot","version":"1.1","ts":42,"source":"aster","topic":"market.aster.BTC-USDT","payload":{"x":1}})");
  // Only the first 23 characters are compared, enough to show that the pub frame carries the
  // encoded envelope as its body.
  EXPECT_EQ(encodePubFrame(env).substr(0, 23), R"({"cmd":"pub","body":{"i)");
  EXPECT_EQ(encodeSubFrame("order.aster.>"), R"({"cmd":"sub","topic":"order.aster.>"})");
}

TEST(Wire, OptionalMembersInOrder) {
  Envelope env;
  env.ID = "i";
  env.Type = "t";
  env.Version = "1.1";
  env.Seq = 7;
  env.Durable = true;
  env.TTL = 30;
  // An engaged RoutingMeta holding defaults is written as an empty object, while an absent one is
  // omitted.
  env.Routing = RoutingMeta{};
  env.Payload = json::RawJSON("null");
  // The empty third member of AckMeta is left out of the encoded ack.
  env.Ack = AckMeta{"f", "ok", ""};
  env.Replayed = true;
  env.Replay = ReplayMeta{"r", 5};
  // ts, source and topic are written even when zero or empty, seq sits between ts and source, and
  // durable, ttl and routing precede payload.
  EXPECT_EQ(encodeEnvelope(env),
            R"({"id":"i","type":"t","version":"1.1","ts":0,"seq":7,"source":"","topic":"","durable":true,"ttl":30,)"
            R"("routing":{},"payload":null,"ack":{"for_id":"f","status":"ok"},"replayed":true,)"
            R"("replay_meta":{"replay_id":"r","original_ts":5}})");
  // Replayable set to false on an engaged routing is written explicitly rather than dropped.
  env.Routing->Replayable = false;
  EXPECT_NE(encodeEnvelope(env).find(R"("routing":{"replayable":false})"), std::string::npos);
}

TEST(Wire, DecodeKeepsPayloadAndIgnoresUnknownMembers) {
  // The payload must keep its spacing and number text (1.50) byte for byte, and the unknown zzz
  // member is skipped.
  auto env = decodeEnvelope(
      R"({"id":"x","type":"order","topic":"order.aster.a","zzz":[1,2],"payload": {"order_id" : "h1", "qty":1.50},"ack":{"reason":"cid-9"}})");
  ASSERT_TRUE(env.ok()) << env.error().text;
  EXPECT_EQ(env->Payload.text, R"({"order_id" : "h1", "qty":1.50})");
  ASSERT_TRUE(env->Ack.has_value());
  EXPECT_EQ(env->Ack->Reason, "cid-9");
  // Input that is not JSON fails instead of yielding an empty envelope.
  EXPECT_FALSE(decodeEnvelope("not json").ok());
}

TEST(Wire, OrderPayloadOmissions) {
  OrderPayload p;
  p.OrderID = "h1";
  p.Symbol = "BTC-USDT";
  p.Side = "buy";
  p.Qty = 0.5;
  p.Status = "open";
  // A zero price and an empty meta are omitted; once set, price is placed between qty and status.
  EXPECT_EQ(json::encode(p), R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":0.5,"status":"open"})");
  p.Meta["venue_oid"] = json::RawJSON("123");
  p.Meta["action"] = json::RawJSON(R"("place")");
  p.Price = 100.5;
  // Meta keys come out sorted (action before venue_oid) regardless of insertion order, and each
  // raw value is written as given, the number unquoted.
  EXPECT_EQ(json::encode(p),
            R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":0.5,"price":100.5,"status":"open",)"
            R"("meta":{"action":"place","venue_oid":123}})");
}

TEST(Wire, MetaTextDecodesOnlyTexts) {
  json::RawMap meta = {{"cloid", json::RawJSON(R"("abc")")},
                       {"escaped", json::RawJSON(R"("re\u0070rice \"q\"")")},
                       {"empty", json::RawJSON(R"("")")},
                       {"number", json::RawJSON("12")},
                       {"null", json::RawJSON("null")},
                       {"object", json::RawJSON(R"({"a":"b"})")}};
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"cloid", "abc"}, {"escaped", "reprice \"q\""}, {"empty", ""}, {"number", ""},
               {"null", ""},     {"object", ""},                {"absent", ""}};
  // metaText gives the unescaped text of a JSON string and an empty string for any other kind or a
  // missing key, so an absent key looks the same as an empty or non-string value.
  for (const auto& c : cases) EXPECT_EQ(metaText(meta, c.key), c.want) << c.key;
}

// A reset envelope is what newEnvelope gives, whatever the envelope held before, only the
// payload left to the caller (it keeps its memory for the next text).
TEST(Wire, ResetEnvelopeEqualsAFreshOne) {
  Envelope used = newEnvelope("svc", "order", "order.aster.r1.open", R"({"order_id":"h1"})");
  used.Seq = 7;
  used.Durable = true;
  used.TTL = 30;
  used.PersistentMeta.emplace("k", json::RawJSON("1"));
  used.Routing = RoutingMeta{"shard", true};
  used.Ack = AckMeta{"f", "ok", "r"};
  used.ExplorerMeta.emplace("x", "y");
  used.Replayed = true;
  used.Replay = ReplayMeta{"rid", 5};
  // Every optional member is set here so that the reset has to clear each of them.
  used.ReadAt = Clock::now();
  const std::string oldID = used.ID;
  const int64_t before = nowUnixNano();

  resetEnvelope(used, "aster-connector", "snapshot", "market.aster.BTC-USDT");
  EXPECT_EQ(used.Payload.text, R"({"order_id":"h1"})");
  // The new ID is 20 characters long and differs from the old one, and TS comes from the clock at
  // reset, so it is not earlier than the reading taken before.
  EXPECT_EQ(used.ID.size(), 20u);
  EXPECT_NE(used.ID, oldID);
  EXPECT_GE(used.TS, before);
  EXPECT_EQ(used.ReadAt, Clock::time_point{});

  // ID and TS are generated per envelope, so they are copied over; everything else must then
  // encode byte for byte the same.
  Envelope fresh = newEnvelope("aster-connector", "snapshot", "market.aster.BTC-USDT", used.Payload.text);
  fresh.ID = used.ID;
  fresh.TS = used.TS;
  EXPECT_EQ(encodeEnvelope(used), encodeEnvelope(fresh));
}
