/*
 * Checks the JSON mapping of RouteConfig in both directions. decodeAs fills every field from a
 * full object and leaves missing keys at their defaults. It rejects any key whose JSON kind does
 * not fit its field. encode writes route_id, symbol, venue, tick_size, book_depth and topics even
 * when empty, and drops other keys that hold zero, false or nothing.
 */
#include <gtest/gtest.h>

#include "hub/route_records.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace aster;

TEST(RouteConfig, DecodesEveryField) {
  // The unknown key with a nested array is skipped rather than failing the decode, and want has no
  // field for it.
  auto r = json::decodeAs<RouteConfig>(R"({
    "route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","tick_size":0.1,"book_depth":20,
    "maker_fee_percent":0.02,"taker_fee_percent":0.05,"size_decimals":3,"default_size":0.5,"default_ttl":60,
    "default_order_type":"limit","default_post_only":true,"default_reduce_only":true,"default_show_pnl":true,
    "default_show_raw":true,"default_order_mode":"simple","default_size_percent":10,"default_exit_percent":50,
    "default_exit_amount":100,"default_exit_amount_unit":"usd",
    "topics":{"market":"market.aster.BTC-USDT","order":"order.aster.r1"},
    "explorer_meta":{"label":"main"},"unknown":{"nested":[1,2]}})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Positional aggregate initialisation, so the values must follow RouteConfig's field declaration
  // order; adding or reordering a field shifts every value after it.
  RouteConfig want{"r1", "A", "BTC-USDT", "aster", 0.1, 20, 0.02, 0.05, 3, 0.5, 60, "limit", true, true, true, true,
                   "simple", 10, 50, 100, "usd", RouteTopics{"market.aster.BTC-USDT", "order.aster.r1"},
                   {{"label", "main"}}};
  EXPECT_EQ(r.value(), want);
  // Absent keys stay at their zero values.
  auto empty = json::decodeAs<RouteConfig>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), RouteConfig{});
}

TEST(RouteConfig, WrongTypesFail) {
  const char* cases[] = {
      R"({"route_id":5})",
      R"({"account_id":false})",
      R"({"tick_size":"0.1"})",
      R"({"book_depth":1.5})",
      R"({"book_depth":"20"})",
      R"({"taker_fee_percent":"0.05"})",
      R"({"default_post_only":"true"})",
      R"({"default_ttl":true})",
      R"({"topics":"order.aster.r1"})",
      R"({"topics":{"order":7}})",
      R"({"explorer_meta":{"label":1}})",
      R"({"explorer_meta":["x"]})",
  };
  // Each case sets one key to a value of the wrong JSON kind, including a fractional number for
  // the integer book_depth, a number inside topics and an array for explorer_meta; one bad member
  // fails the whole decode.
  for (const char* c : cases) EXPECT_FALSE(json::decodeAs<RouteConfig>(c).ok()) << c;
}

TEST(RouteConfig, WrittenFormLeavesOutEmptyOptionalKeys) {
  // Even a default RouteConfig writes the fixed keys and both topic members, while account_id, the
  // fee keys and every default_* key are left out.
  EXPECT_EQ(json::encode(RouteConfig{}),
            R"({"route_id":"","symbol":"","venue":"","tick_size":0,"book_depth":0,"topics":{"market":"","order":""}})");
  RouteConfig r;
  r.RouteID = "r1";
  r.AccountID = "A";
  r.Symbol = "BTC-USDT";
  r.Venue = "aster";
  r.Topics.Order = "order.aster.r1";
  r.TakerFeePercent = 0.05;
  r.DefaultPostOnly = true;
  r.ExplorerMeta["k"] = "v";
  // Each set optional field lands at its declaration position between the fixed ones, e.g.
  // account_id right after route_id and taker_fee_percent after book_depth; the unset market topic
  // is still written as an empty string.
  EXPECT_EQ(json::encode(r),
            R"({"route_id":"r1","account_id":"A","symbol":"BTC-USDT","venue":"aster","tick_size":0,"book_depth":0,)"
            R"("taker_fee_percent":0.05,"default_post_only":true,"topics":{"market":"","order":"order.aster.r1"},)"
            R"("explorer_meta":{"k":"v"}})");
}
