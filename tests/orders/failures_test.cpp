// The failure tables of placing, cancel/replace and sync, as one table: each case names what
// is tracked before, the exchange's behaviour, the command, and what must come out — envelopes
// with their exact meta, log lines, exchange requests and the tracking afterwards.
#include "support.hpp"

namespace aster {
namespace {

using namespace orders_testing;

// Whether a case starts with hub order h1 resting on the exchange (placed with qty 2 at price 99
// through placeResting) or with nothing tracked at all.
enum class Track { none, h1 };
// What the tracker must hold once the command has been handled: untracked checks h.untracked(),
// tracked checks that h1's record is the one placed before, unchanged.
enum class After { untracked, tracked };

// One expected envelope; the envelopes a case produces are compared to these in order, one to one.
struct Want {
  std::string topic;  // "<topic> [<status>]"
  std::string meta;   // exact JSON; {OID}, {ERR} and {CLOID} are filled in
  // The resting h1 was placed with qty 2 and the command payloads carry qty 7, so comparing p.Qty
  // with this shows which of the two payloads an envelope was built from.
  double qty;         // tells the recorded payload (2) from the command's (7)
};

// One row of the table, run in its own harness; arrange is called after h1 is placed and before
// the command, with h1's exchange id or 0 when the case starts untracked, and it may be null.
struct FailCase {
  std::string name;
  Track before;
  std::function<void(Harness&, int64_t oid)> arrange;
  std::string topic;
  std::string payload;
  std::vector<Want> envelopes;
  std::vector<std::string> logs;
  std::vector<std::string> requests;  // "<METHOD>" of /fapi/v3/order after the arrangement
  After after;
  std::string err;  // the exchange error text, when the case has one
};

// Makes the simulated exchange answer every request of this method on the order path with a 400
// and code -1; the client's error for it reads "aster: <METHOD> /fapi/v3/order: 400 boom (code
// -1)", the text the cases put in err.
void refuse(Harness& h, const char* method) {
  h.exch->overrideRoute(method, "/fapi/v3/order", 400, R"({"code":-1,"msg":"boom"})");
}

// Replaces every occurrence of each placeholder, one placeholder after the other, so a text
// holding "{OID}" twice gets the id in both places.
std::string fill(std::string s, int64_t oid, const std::string& err, const std::string& cloid) {
  auto rep = [&](const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that itself contains the
    // placeholder is not searched again and the loop always ends.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  };
  rep("{OID}", std::to_string(oid));
  rep("{ERR}", err);
  rep("{CLOID}", cloid);
  return s;
}

// The error text as it must appear inside a JSON string in the meta; appendString writes it quoted
// and the substr drops the first and last character, so a quote in the text comes back as \" with
// no surrounding quotes.
std::string jsonText(const std::string& s) {
  std::string out;
  json::appendString(out, s);
  return out.substr(1, out.size() - 2);
}

// The log line of the exchange lookup that follows a place with an unknown outcome, when the
// exchange does not know the client id; {CLOID} is filled per case, and both unknown-outcome cases
// expect it once.
const std::string kNotFoundYet =
    "aster: query order ref={Symbol:BTCUSDT OrderID:0 ClientOrderID:{CLOID}}: aster: GET /fapi/v3/order: 400 Order "
    "does not exist. (code -2013)";

TEST(Failures, Table) {
  // Left unclosed so each case appends "}" or a meta member; its qty 7 differs from the 2 recorded
  // for h1, which lets the qty checks tell the payloads apart.
  const std::string cmd = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":7)";
  // Exception meta shared by the cancel, expiry and reprice cases; excOf puts the action in, and
  // fill later puts in {ERR} and {OID}.
  const std::string exc = R"({"action":"{A}","message":"{ERR}","source":"aster","venue_oid":{OID}})";
  auto excOf = [&](std::string action) {
    std::string s = exc;
    // Only the first "{A}" is replaced; exc holds exactly one.
    s.replace(s.find("{A}"), 3, action);
    return s;
  };
  const std::vector<FailCase> cases = {
      // ---- placing ----
      {"reduce-only refused", Track::none, [](Harness& h, int64_t) { (*h.positions)["BTC-USDT"] = 2; },
       "order.aster.r2", R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":7,"reduce_only":true,"status":"new"})",
       {{"order.aster.r2.exception [exception]",
         R"({"action":"place","message":"reduce_only rejected: position on BTC-USDT is already long, a buy would increase it","source":"aster"})",
         7}},
       {}, {}, After::untracked},
      {"exchange error on place", Track::none, [](Harness& h, int64_t) { refuse(h, "POST"); }, "order.aster.r2",
       R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":7,"price":99,"status":"new"})",
       {{"order.aster.r2.relaying [relaying]", R"({"action":"place","cloid":"{CLOID}"})", 7},
        {"order.aster.r2.exception [exception]", R"({"action":"place","message":"{ERR}","source":"aster"})", 7}},
       {"aster: place order h2: {ERR}"}, {"POST"}, After::untracked, "aster: POST /fapi/v3/order: 400 boom (code -1)"},
      {"gateway page on place", Track::none,
       [](Harness& h, int64_t) { h.exch->overrideRoute("POST", "/fapi/v3/order", 502, "<html>bad gateway</html>"); },
       "order.aster.r2", R"({"order_id":"h2","symbol":"BTC-USDT","side":"sell","qty":7,"status":"new"})",
       {{"order.aster.r2.relaying [relaying]", R"({"action":"place","cloid":"{CLOID}"})", 7},
        {"order.aster.r2.exception [exception]", R"({"action":"place","message":"{ERR}","source":"aster"})", 7}},
       // The outcome of a 5xx is unknown: the exchange is asked, and does not know the order
       // (twice, the second time after the grace).
       {"aster: place order h2 cloid={CLOID}: outcome unknown, asking the exchange: {ERR}", kNotFoundYet,
        "aster: place order h2: {ERR}"},
       {"POST", "GET", "GET"}, After::untracked, "aster: POST /fapi/v3/order: status 502: <html>bad gateway</html>"},
      {"exchange rejects at once", Track::none,
       [](Harness& h, int64_t) { h.exch->overrideRoute("POST", "/fapi/v3/order", 200, R"({"orderId":77,"status":"REJECTED"})"); },
       "order.aster.r2", R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":7,"price":99,"status":"new"})",
       {{"order.aster.r2.relaying [relaying]", R"({"action":"place","cloid":"{CLOID}"})", 7},
        {"order.aster.r2.exception [exception]",
         R"({"action":"place","message":"order REJECTED with no fill","source":"aster"})", 7}},
       {"aster: placed order=h2 aster_order_id=77 status=REJECTED"}, {"POST"}, After::untracked},
      {"exchange cancels at once", Track::none,
       [](Harness& h, int64_t) { h.exch->overrideRoute("POST", "/fapi/v3/order", 200, R"({"orderId":78,"status":"CANCELED"})"); },
       "order.aster.r2", R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":7,"price":99,"status":"new"})",
       {{"order.aster.r2.relaying [relaying]", R"({"action":"place","cloid":"{CLOID}"})", 7},
        {"order.aster.r2.exception [exception]",
         R"({"action":"place","message":"order CANCELED with no fill","source":"aster"})", 7}},
       {"aster: placed order=h2 aster_order_id=78 status=CANCELED"}, {"POST"}, After::untracked},
      {"reply that does not decode", Track::none,
       [](Harness& h, int64_t) { h.exch->overrideRoute("POST", "/fapi/v3/order", 200, R"({"orderId":"77"})"); },
       "order.aster.r2", R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":7,"price":99,"status":"new"})",
       {{"order.aster.r2.relaying [relaying]", R"({"action":"place","cloid":"{CLOID}"})", 7},
        {"order.aster.r2.exception [exception]", R"({"action":"place","message":"{ERR}","source":"aster"})", 7}},
       {"aster: place order h2 cloid={CLOID}: outcome unknown, asking the exchange: {ERR}", kNotFoundYet,
        "aster: place order h2: {ERR}"},
       {"POST", "GET", "GET"}, After::untracked,
       R"(aster: POST /fapi/v3/order: decode response: json: cannot decode string into "orderId" (int64))"},

      // ---- cancel and expiry ----
      {"cancel: unknown symbol", Track::h1, nullptr, "order.aster.r1.cancel",
       R"({"order_id":"h1","symbol":"DOGE-USDT","qty":7})",
       {{"order.aster.r1.exception [exception]", R"({"action":"cancel","message":"unknown symbol: DOGE-USDT","source":"aster"})",
         7}},
       {}, {}, After::tracked},
      {"cancel refused", Track::h1, [](Harness& h, int64_t) { refuse(h, "DELETE"); }, "order.aster.r1.cancel",
       cmd + "}",
       {{"order.aster.r1.relaying [relaying]", R"({"action":"cancel","requested_by":"user","venue_oid":{OID}})", 2},
        {"order.aster.r1.exception [exception]", excOf("cancel"), 2}},
       {"aster: cancel order h1 (order_id={OID}): {ERR}"}, {"DELETE"}, After::tracked,
       "aster: DELETE /fapi/v3/order: 400 boom (code -1)"},
      {"expiry refused", Track::h1, [](Harness& h, int64_t) { refuse(h, "DELETE"); }, "expiry.aster.r1", cmd + "}",
       {{"order.aster.r1.relaying [relaying]", R"({"action":"expiry","requested_by":"ttl","venue_oid":{OID}})", 2},
        {"order.aster.r1.exception [exception]", excOf("expiry"), 2}},
       {"aster: expiry order h1 (order_id={OID}): {ERR}"}, {"DELETE"}, After::tracked,
       "aster: DELETE /fapi/v3/order: 400 boom (code -1)"},

      // ---- replace ----
      {"replace: unknown symbol", Track::h1, nullptr, "order.aster.r1.resize",
       R"({"order_id":"h1","symbol":"ETH-USDT","qty":7,"meta":{"new_qty":3}})",
       {{"order.aster.r1.exception [exception]", R"({"action":"resize","message":"unknown symbol: ETH-USDT","source":"aster"})",
         7}},
       {}, {}, After::tracked},
      {"resize rounds to zero", Track::h1, nullptr, "order.aster.r1.resize", cmd + R"(,"meta":{"new_qty":0.0001}})",
       {{"order.aster.r1.relaying [relaying]", R"({"action":"resize","cloid":"{CLOID}","venue_oid":{OID}})", 2},
        {"order.aster.r1.exception [exception]",
         R"({"action":"resize","message":"qty 0.0001 rounds to zero at this symbol's precision (3 decimals) — below the minimum tradable size","source":"aster"})",
         2}},
       {"aster: resize order h1 qty=0.0001 rounds to zero at BTC-USDT's 3-decimal precision"}, {}, After::tracked},
      {"cancel leg refused", Track::h1, [](Harness& h, int64_t) { refuse(h, "DELETE"); }, "order.aster.r1.reprice",
       cmd + R"(,"meta":{"new_price":98}})",
       {{"order.aster.r1.relaying [relaying]", R"({"action":"reprice","cloid":"{CLOID}","venue_oid":{OID}})", 2},
        {"order.aster.r1.exception [exception]", excOf("reprice"), 2}},
       {"aster: reprice cancel leg for order h1 (order_id={OID}): {ERR}"}, {"DELETE"}, After::tracked,
       "aster: DELETE /fapi/v3/order: 400 boom (code -1)"},
      {"new order refused after the cancel", Track::h1, [](Harness& h, int64_t) { refuse(h, "POST"); },
       "order.aster.r1.resize", cmd + R"(,"meta":{"new_qty":3}})",
       {{"order.aster.r1.relaying [relaying]", R"({"action":"resize","cloid":"{CLOID}","venue_oid":{OID}})", 2},
        {"order.aster.r1.cancelled [cancelled]",
         R"({"action":"resize","message":"replace failed after cancel — see server logs: {ERR}","source":"aster"})", 2}},
       {"aster: resize order h1 (order_id={OID}): cancel succeeded but replace failed — order is now flat: {ERR}"},
       {"DELETE", "POST"}, After::untracked, "aster: POST /fapi/v3/order: 400 boom (code -1)"},

      // ---- sync ----
      {"sync: query of an untracked order fails", Track::none, nullptr, "order.aster.r1.sync",
       R"({"order_id":"h9","symbol":"BTC-USDT","qty":7,"meta":{"cloid":"nope"}})",
       {{"order.aster.r1.exception [exception]", R"({"action":"sync","message":"{ERR}","source":"aster"})", 7}},
       {"aster: sync query order=h9 ref={Symbol:BTCUSDT OrderID:0 ClientOrderID:nope}"}, {"GET"}, After::untracked,
       "aster: GET /fapi/v3/order: 400 Order does not exist. (code -2013)"},
      {"sync: query of a tracked order fails", Track::h1, [](Harness& h, int64_t) { refuse(h, "GET"); },
       "order.aster.r1.sync", cmd + "}",
       {{"order.aster.r1.exception [exception]", R"({"action":"sync","message":"{ERR}","source":"aster"})", 2}},
       {"aster: sync query order=h1 ref={Symbol:BTCUSDT OrderID:{OID} ClientOrderID:}"}, {"GET"}, After::tracked,
       "aster: GET /fapi/v3/order: 400 boom (code -1)"},
      {"sync: unexpected status", Track::h1,
       [](Harness& h, int64_t) { h.exch->overrideRoute("GET", "/fapi/v3/order", 200, R"({"orderId":1,"status":"NEW_INSURANCE"})"); },
       "order.aster.r1.sync", cmd + "}",
       {{"order.aster.r1.exception [exception]",
         R"({"action":"sync","message":"unexpected status: NEW_INSURANCE","source":"aster"})", 2}},
       {"aster: sync query order=h1 ref={Symbol:BTCUSDT OrderID:{OID} ClientOrderID:}",
        "aster: sync order=h1 status=NEW_INSURANCE"},
       {"GET"}, After::tracked},
  };

  // Each case gets a fresh LogCapture and a fresh Harness inside its own runIo, so no tracking,
  // exchange override or log line carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      Harness h(ex);
      int64_t oid = 0;
      std::string oldCloid;
      if (c.before == Track::h1) {
        // placeResting gives h1's exchange id; 0 would mean the placement failed, and the case
        // stops there.
        oid = co_await h.placeResting("h1", 2, 99);
        CO_ASSERT_TRUE(oid != 0);
        // Kept to check afterwards that the client id of the placement still leads to the same
        // record.
        oldCloid = h.om->tracker().byOrderID(oid)->cloid;
      }
      if (c.arrange) c.arrange(h, oid);
      // The placement's own log lines are dropped so only those of the command are compared.
      logs.clear();
      // Requests before this index belong to the arrangement; only the later ones are compared
      // with c.requests.
      const size_t from = h.exch->requestCount();

      co_await h.handle(c.topic, c.payload);
      // take waits up to 5s for the expected count; the short sleep and drain then collect any
      // surplus, so an extra envelope fails the size check below.
      auto got = co_await h.take(c.envelopes.size(), 5s);
      co_await sleepFor(h.root, 5ms);
      auto late = drain(h.out);
      got.insert(got.end(), late.begin(), late.end());

      // The client id comes from the first envelope's "cloid" meta when there is one (the relaying
      // of a place or replace) and fills {CLOID}; it stays empty when the key is absent or does
      // not decode.
      std::string cloid;
      if (!got.empty()) {
        auto p = payloadOf(got[0]);
        if (auto it = p.Meta.find("cloid"); it != p.Meta.end()) (void)json::decodeRaw(it->second, cloid);
      }
      // Meta compares against the JSON-escaped text, while the log lines below are filled with
      // c.err as it is.
      const std::string err = jsonText(c.err);
      // Stops the case before the loop would index c.envelopes past its end.
      CO_ASSERT_TRUE(got.size() == c.envelopes.size());
      for (size_t i = 0; i < got.size(); ++i) {
        auto p = payloadOf(got[i]);
        EXPECT_EQ(got[i].Topic + " [" + p.Status + "]", c.envelopes[i].topic) << i;
        EXPECT_EQ(metaOf(got[i]), fill(c.envelopes[i].meta, oid, err, cloid)) << i;
        EXPECT_EQ(p.Qty, c.envelopes[i].qty) << i;
        EXPECT_EQ(p.AccountID, kAccount);
      }
      std::vector<std::string> wantLogs;
      for (const auto& l : c.logs) wantLogs.push_back(fill(l, oid, c.err, cloid));
      EXPECT_EQ(logs.lines, wantLogs);

      std::vector<std::string> methods;
      auto rs = h.exch->requests();
      // Only requests on the order path count; any other path the run calls is left out of the
      // comparison.
      for (size_t i = from; i < rs.size(); ++i)
        if (rs[i].path == "/fapi/v3/order") methods.push_back(rs[i].method);
      EXPECT_EQ(methods, c.requests);

      switch (c.after) {
        case After::untracked:
          EXPECT_TRUE(h.untracked());
          break;
        // Tracked: one record, reachable by hub id, exchange id and the old client id, still with
        // h1's placed qty 2 and not leased, and the tracker's own invariant check returns no
        // message.
        case After::tracked: {
          // Exactly the order placed before, as it was.
          const OrderTracker& t = h.om->tracker();
          EXPECT_EQ(t.size(), 1u);
          EXPECT_EQ(t.orderIDOf("h1"), oid);
          auto rec = t.byOrderID(oid);
          CO_ASSERT_TRUE(rec != nullptr);
          EXPECT_EQ(t.byCloid(oldCloid), rec);
          EXPECT_EQ(rec->orig.Qty, 2);
          EXPECT_FALSE(rec->leased());
          EXPECT_EQ(t.checkInvariants(), "");
          break;
        }
      }
    });
  }
}

// After a replace whose new order failed, the hub order is no longer tracked at all.
TEST(Failures, CancelAfterAFailedReplaceIsNotTracked) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    const int64_t oid = co_await h.placeResting("h1", 2, 99);
    CO_ASSERT_TRUE(oid != 0);
    // Every POST is refused, so the reprice's cancel leg goes through and its new order does not.
    refuse(h, "POST");
    co_await h.handle("order.aster.r1.reprice", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_price":98}})");
    auto got = drain(h.out);
    // The relaying and then the update that ends the hub order after the failed replace.
    CO_ASSERT_TRUE(got.size() == 2);
    auto p = payloadOf(got[1]);
    EXPECT_EQ(p.Price, 99);  // the old order's price and quantity
    EXPECT_EQ(p.LeavesQty, 2);
    EXPECT_EQ(p.FilledQty, 0);
    // The hub order is gone from the tracker, so this cancel produces only one exception envelope
    // with the "not tracked" message.
    co_await h.handle("order.aster.r1.cancel", R"({"order_id":"h1","symbol":"BTC-USDT"})");
    got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(metaOf(got[0]),
              R"({"action":"cancel","message":"order not tracked — may have filled or service restarted","source":"aster"})");
  });
}

// After a refused cancel leg the old order's stream events are handled again.
TEST(Failures, StreamEventsAfterARefusedCancelLeg) {
  LogCapture logs;
  runIo([&](Executor ex) -> asio::awaitable<void> {
    Harness h(ex);
    const int64_t oid = co_await h.placeResting("h1", 2, 99);
    CO_ASSERT_TRUE(oid != 0);
    // The resize stops at its cancel leg, so h1 stays tracked under its old exchange id.
    refuse(h, "DELETE");
    co_await h.handle("order.aster.r1.resize", R"({"order_id":"h1","symbol":"BTC-USDT","meta":{"new_qty":3}})");
    drain(h.out);
    // The fill of the old exchange id is published as h1's fill and ends its tracking.
    co_await h.om->processOrderTradeUpdate(h.root, tradeEvent(oid, "", "FILLED", "2", "99"));
    auto got = drain(h.out);
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(got[0].Topic, "order.aster.r1.filled");
    EXPECT_TRUE(h.untracked());
  });
}

}  // namespace
}  // namespace aster
