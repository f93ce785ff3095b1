// What an order's hub history says about it: the latest state and the client order id.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/reconcile.hpp"

namespace aster {
namespace {

// Builds an envelope on the base order topic whose payload is kept as raw, unparsed JSON text, so
// malformed payloads reach latestOrderState as given; tests that need another topic overwrite
// Topic afterwards.
Envelope env(std::string payload) {
  Envelope e;
  e.Type = "order";
  e.Topic = "order.aster.r1";
  e.Payload = json::RawJSON(std::move(payload));
  return e;
}

// The strategy's command: qty 1, status "new" and no meta, so it carries no client order id.
const std::string kNew = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":99,"status":"new"})";
// Splices the status and the meta text verbatim into an h1 payload of qty 2; the meta must itself
// be valid JSON or the whole payload fails to decode. The qty of 2, against kNew's 1, shows which
// payload was taken as the latest.
std::string withMeta(std::string_view status, std::string_view meta) {
  return std::string(R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":2,"price":99,"status":")") +
         std::string(status) + R"(","meta":)" + std::string(meta) + "}";
}

// The cloid comes from the oldest payload that decodes and holds a non-empty string cloid, while
// the status comes from the newest payload; the result is not ok when there are no envelopes or
// the newest payload fails to decode.
TEST(LatestOrderState, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // oldest first
    bool ok;
    std::string cloid;
    std::string status;  // of the latest payload, when ok
  };
  // For example, in the "passed over" case the values "", 17 and null are skipped and "E" from the
  // fourth payload is taken; a payload with qty "one" fails to decode, so its "X" is ignored even
  // though it is the oldest.
  const std::vector<Case> cases = {
      {"no envelopes", {}, false, "", ""},
      {"single command without cloid", {kNew}, true, "", "new"},
      {"oldest without cloid, second with C", {kNew, withMeta("relaying", R"({"action":"place","cloid":"C"})"),
                                               withMeta("open", R"({"cloid":"C"})")},
       true, "C", "open"},
      {"the oldest cloid wins", {withMeta("relaying", R"({"cloid":"C"})"), withMeta("open", R"({"cloid":"D"})")},
       true, "C", "open"},
      {"empty and non-text cloids are passed over",
       {withMeta("relaying", R"({"cloid":""})"), withMeta("relaying", R"({"cloid":17})"),
        withMeta("relaying", R"({"cloid":null})"), withMeta("open", R"({"cloid":"E"})")},
       true, "E", "open"},
      {"a cloid in a payload that does not decode is passed over",
       {R"({"order_id":"h1","qty":"one","meta":{"cloid":"X"}})", withMeta("open", R"({"cloid":"C"})")}, true, "C",
       "open"},
      {"escaped cloid text is unescaped", {withMeta("open", R"({"cloid":"a\"b"})")}, true, "a\"b", "open"},
      {"latest does not decode whatever the others hold",
       {kNew, withMeta("open", R"({"cloid":"C"})"), R"({"order_id":"h1","qty":"x"})"}, false, "", ""},
      {"latest is not an object", {withMeta("open", R"({"cloid":"C"})"), R"("text")"}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Envelope> events;
    for (const auto& p : c.payloads) events.push_back(env(p));
    auto got = latestOrderState(events);
    EXPECT_EQ(got.ok, c.ok);
    // When not ok the cases leave cloid and status empty, so nothing more is compared.
    if (!c.ok) continue;
    EXPECT_EQ(got.cloid, c.cloid);
    EXPECT_EQ(got.payload.Status, c.status);
    // Every payload in these cases names order h1.
    EXPECT_EQ(got.payload.OrderID, "h1");
  }
}

// A strategy's command after the service's updates carries no fee: the fee the order has paid
// is the highest on record, so a restart does not lose it.
// The fee of a re-found order is the one of the service's newest update about it, whatever
// commands came after it; a rebate (negative) is kept as it is.
TEST(LatestOrderState, FeeIsTheNewestUpdatesFee) {
  // A service update that reports 0.5 filled of orig_qty 2. The fee is inserted as a bare JSON
  // number, so "-0.1" decodes as negative; doubled braces are literal braces for fmt.
  auto update = [](const char* status, const char* fee) {
    return fmt::format(R"({{"order_id":"h1","symbol":"BTC-USDT","qty":0.5,"orig_qty":2,"filled_qty":0.5,"price":99,"status":"{}","fee":{},"fee_asset":"USDT"}})",
                       status, fee);
  };
  // The newest envelope, with status "sync" and a fee of its own. The "no update" case expects 0,
  // so this command's fee of 9 is never the result.
  const std::string sync = R"({"order_id":"h1","symbol":"BTC-USDT","qty":2,"price":99,"status":"sync","fee":9})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    double fee;
  };
  // With rebates of -0.1 and then -0.3, the newest value, -0.3, is expected rather than the larger
  // -0.1.
  const Case cases[] = {
      {"a command after the update", {kNew, update("partial", "0.25"), sync}, 0.25},
      {"rebates grow more negative", {kNew, update("partial", "-0.1"), update("filled", "-0.3"), sync}, -0.3},
      {"no update: no fee", {kNew, sync}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Envelope> evs;
    for (const auto& e : c.events) evs.push_back(env(e));
    auto got = latestOrderState(evs);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.payload.Status, "sync");
    EXPECT_EQ(got.payload.Fee, c.fee);
    // FeeAsset is set only when an update supplied the fee; a fee of 0 marks the case with no
    // update.
    EXPECT_EQ(got.payload.FeeAsset, c.fee == 0 ? "" : "USDT");
  }
}

// The newest envelope is decoded whole: its qty of 2 wins over kNew's 1, and meta values stay raw
// JSON text, so the string keeps its quotes.
TEST(LatestOrderState, LatestPayloadIsTheNewestEnvelope) {
  auto got = latestOrderState({env(kNew), env(withMeta("open", R"({"cloid":"C","strategy":"mm"})"))});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.payload.Qty, 2);
  EXPECT_EQ(got.payload.Meta.size(), 2u);
  EXPECT_EQ(got.payload.Meta.at("strategy").text, R"("mm")");
}

// A replaced order is found again through the exchange id of its newest replacement.
TEST(LatestOrderState, ReplacementExchangeID) {
  // The expected value comes from venue_oid on the newest "open" payload with a reprice or resize
  // action. A relaying status or a venue_oid given as a string yields 0.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    int64_t want;
  } cases[] = {
      {"never replaced", {kNew, withMeta("open", R"({"cloid":"C"})")}, 0},
      {"repriced", {kNew, withMeta("open", R"({"cloid":"C"})"), withMeta("open", R"({"action":"reprice","venue_oid":7})")}, 7},
      {"resized twice: the newest wins",
       {withMeta("open", R"({"action":"resize","venue_oid":7})"), withMeta("open", R"({"action":"resize","venue_oid":9})")},
       9},
      {"a relaying notice is not a replacement", {withMeta("relaying", R"({"action":"reprice","venue_oid":7})")}, 0},
      {"venue_oid that is not an integer", {withMeta("open", R"({"action":"reprice","venue_oid":"7"})")}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Envelope> evs;
    for (const auto& e : c.events) evs.push_back(env(e));
    EXPECT_EQ(latestOrderState(evs).replacedOrderID, c.want) << c.name;
  }
}

// A replace cut off before its "open": the newest replace relaying newer than the newest
// replacement "open" names the replacement's client order id, and the quantity it went out for.
TEST(LatestOrderState, ReplacementAnnouncedByItsRelaying) {
  // The oldest payload that carries a cloid, so "C" becomes the order's cloid.
  const std::string placed = withMeta("relaying", R"({"action":"place","cloid":"C"})");
  // A command on the ".resize" topic carrying only new_qty. A resize relaying takes its total from
  // the newest such command before it: 5, 3, the relaying, then 9 gives 3.
  auto resizeCmd = [](std::string_view q) {
    return std::pair<std::string, std::string>{"order.aster.r1.resize",
                                               std::string(R"({"order_id":"h1","meta":{"new_qty":)") + std::string(q) + "}}"};
  };
  // Puts a payload on the base order topic.
  auto at = [](std::string p) { return std::pair<std::string, std::string>{"order.aster.r1", std::move(p)}; };
  // replacementTotal is 0 when no replacement is pending or its quantity is not known.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;  // topic, payload; oldest first
    std::string cloid, replacementCloid;
    double replacementTotal;
    int64_t replaced;
  } cases[] = {
      {"reprice relaying: the relaying's qty",
       {at(placed), at(withMeta("relaying", R"({"action":"reprice","cloid":"R","venue_oid":7})"))}, "C", "R", 2, 0},
      {"resize relaying: the newest resize command before it",
       {at(placed), resizeCmd("5"), resizeCmd("3"), at(withMeta("relaying", R"({"action":"resize","cloid":"R","venue_oid":7})")),
        resizeCmd("9")},
       "C", "R", 3, 0},
      {"resize relaying without its command: total not known",
       {at(placed), at(withMeta("relaying", R"({"action":"resize","cloid":"R","venue_oid":7})"))}, "C", "R", 0, 0},
      {"its open arrived: nothing pending",
       {at(placed), at(withMeta("relaying", R"({"action":"reprice","cloid":"R","venue_oid":7})")),
        at(withMeta("open", R"({"action":"reprice","venue_oid":8})"))},
       "C", "", 0, 8},
      {"a second replace cut off after the first's open",
       {at(placed), at(withMeta("relaying", R"({"action":"reprice","cloid":"R","venue_oid":7})")),
        at(withMeta("open", R"({"action":"reprice","venue_oid":8})")),
        at(withMeta("relaying", R"({"action":"reprice","cloid":"S","venue_oid":8})"))},
       "C", "S", 2, 8},
      {"only the newest replace relaying counts",
       {at(placed), at(withMeta("relaying", R"({"action":"reprice","cloid":"R","venue_oid":7})")),
        at(withMeta("relaying", R"({"action":"reprice","venue_oid":7})"))},
       "C", "", 0, 0},
      {"a cancel relaying is no replacement",
       {at(placed), at(withMeta("relaying", R"({"action":"cancel","cloid":"C"})"))}, "C", "", 0, 0},
      {"the oldest cloid is never a replacement's",
       {at(kNew), at(withMeta("relaying", R"({"action":"resize","cloid":"R","venue_oid":7})"))}, "", "R", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Envelope> evs;
    for (const auto& [topic, payload] : c.events) {
      evs.push_back(env(payload));
      // The topic is what marks a resize command apart from the order's other envelopes.
      evs.back().Topic = topic;
    }
    // Trace of "a second replace cut off": the "open" with venue_oid 8 sets replaced to 8, and the
    // newer relaying "S" is then pending, with its own qty of 2 as the total. In "only the newest
    // replace relaying counts", the newest relaying has no cloid, so nothing is pending.
    auto got = latestOrderState(evs);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.cloid, c.cloid);
    EXPECT_EQ(got.replacementCloid, c.replacementCloid);
    EXPECT_EQ(got.replacementTotal, c.replacementTotal);
    EXPECT_EQ(got.replacedOrderID, c.replaced);
  }
}

// The payload reported about a re-found order keeps the order's quantity: a "partial" update
// carries the filled amount as qty and the order's quantity as orig_qty.
TEST(ReconcileOrig, StatusNewAndTheOrdersQuantity) {
  // Status always becomes "new". For a "partial" payload with a nonzero orig_qty, orig_qty is used
  // (0.4 of 1 gives 1); without orig_qty, qty is kept (0.4).
  struct Case {
    const char* name;
    std::string status;
    double qty, origQty, want;
  };
  const std::vector<Case> cases = {
      {"open update", "open", 2, 2, 2},
      {"partial update", "partial", 0.4, 1, 1},
      {"partial without orig_qty", "partial", 0.4, 0, 0.4},
      {"command", "new", 3, 0, 3},
      {"relaying", "relaying", 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderPayload p;
    p.OrderID = "h1";
    p.Status = c.status;
    p.Qty = c.qty;
    p.OrigQty = c.origQty;
    p.Price = 99;
    // Order id and price pass through unchanged.
    auto orig = reconcileOrigOf(p);
    EXPECT_EQ(orig.Status, "new");
    EXPECT_EQ(orig.Qty, c.want);
    EXPECT_EQ(orig.Price, 99);
    EXPECT_EQ(orig.OrderID, "h1");
  }
}

}  // namespace
}  // namespace aster
