// One envelope as one line: every envelope type, plain and coloured.
#include <gtest/gtest.h>

#include <regex>

#include "hubctl/format.hpp"

using namespace aster;
using namespace aster::hubctl;

namespace {

// The value is in nanoseconds: the venue-status case's since, 5678000000 less, prints as
// 03:04:00.000.
constexpr int64_t kTS = 1704164645678000000;  // 2024-01-02 03:04:05.678 UTC

// Fixes ID, version and source so lines differ only by type, topic, payload and time; the payload
// text goes into RawJSON as given, even when empty.
Envelope env(std::string type, std::string topic, std::string payload, int64_t ts = kTS) {
  Envelope e;
  e.ID = "id1";
  e.Type = std::move(type);
  e.Version = "1.1";
  e.TS = ts;
  e.Source = "aster";
  e.Topic = std::move(topic);
  e.Payload = json::RawJSON(std::move(payload));
  return e;
}

// One formatting case: a name for the trace, the envelope, and its whole expected uncoloured line.
struct LineCase {
  const char* name;
  Envelope env;
  // The other types follow the expected lines: a snapshot shows the first bid and first ask, "-"
  // for a missing side and a level count with singular or plural; an account lists positions or
  // says "no positions"; a venue status prints its since as a time; other changes data and unknown
  // types are shown as raw JSON.
  std::string plain;
};

// Each line is the time with milliseconds, the type padded to 8 columns plus a space (longer types
// such as order.sync get one space), the topic, two spaces, then the body; an order's status is
// padded to 9 columns.
std::vector<LineCase> lineCases() {
  // The ack's body is printed as "cid=c9" from its Ack meta.
  Envelope ack = env("control.ack", "control.ack", R"({"cid":"c9"})");
  ack.Ack = AckMeta{"", "ok", "c9"};
  // In orders, qty shows as qty/orig_qty only when they differ (0.004/0.01), a missing price shows
  // "@ mkt", and meta prints as key=value with messages quoted and inner quotes escaped. A message
  // starting with "limit" becomes "refused by limit", the limit's name and a colon, then the rest.
  // An empty side and zero qty are left out, as in the reprice case.
  return {
      {"new order with flags and account",
       env("order", "order.aster.demo",
           R"({"order_id":"h1","account_id":"acc","symbol":"BTC-USDT","side":"buy","qty":0.01,"price":50000,"post_only":true,"reduce_only":true,"status":"new"})"),
       "03:04:05.678 order    order.aster.demo  new       buy 0.01 BTC-USDT @ 50000 post-only reduce-only id=h1 "
       "account=acc"},
      {"relaying with meta",
       env("order", "order.aster.demo.relaying",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":0.01,"qty":0.01,"price":50000,"status":"relaying","meta":{"action":"place","cloid":"c1"}})"),
       "03:04:05.678 order    order.aster.demo.relaying  relaying  buy 0.01 BTC-USDT @ 50000 action=place cloid=c1 id=h1"},
      {"partial fill with fee",
       env("order", "order.aster.demo.filled",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"sell","orig_qty":0.01,"qty":0.004,"filled_qty":0.004,"leaves_qty":0.006,"price":50010.5,"fee":0.08,"fee_asset":"USDT","status":"partial"})"),
       "03:04:05.678 order    order.aster.demo.filled  partial   sell 0.004/0.01 BTC-USDT @ 50010.5 filled=0.004 "
       "leaves=0.006 fee=0.08 USDT id=h1"},
      {"exception of a market order",
       env("order", "order.aster.demo.exception",
           R"({"order_id":"h2","symbol":"BTC-USDT","side":"buy","qty":1,"status":"exception","meta":{"action":"cancel","message":"order not tracked — may have \"filled\"","source":"aster"}})"),
       "03:04:05.678 order    order.aster.demo.exception  exception buy 1 BTC-USDT @ mkt action=cancel "
       "message=\"order not tracked — may have \\\"filled\\\"\" id=h2"},
      {"refusal by a limit",
       env("order", "order.aster.demo.exception",
           R"({"order_id":"h3","symbol":"BTC-USDT","side":"buy","qty":1.5,"price":40823,"status":"exception","meta":{"action":"place","message":"limit max_order_notional 50000 exceeded: order notional 61234.5","source":"aster"}})"),
       "03:04:05.678 order    order.aster.demo.exception  exception buy 1.5 BTC-USDT @ 40823 action=place "
       "refused by limit max_order_notional: 50000 exceeded: order notional 61234.5 id=h3"},
      {"cancel relaying of the hub's request",
       env("order", "order.aster.demo.relaying",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":2,"price":100,"status":"relaying","meta":{"action":"cancel","requested_by":"user","venue_oid":77}})"),
       "03:04:05.678 order    order.aster.demo.relaying  relaying  buy 2 BTC-USDT @ 100 action=cancel requested_by=user "
       "venue_oid=77 id=h1"},
      {"reprice command",
       env("order", "order.aster.demo.reprice",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"reprice","meta":{"new_price":51000}})"),
       "03:04:05.678 order    order.aster.demo.reprice  reprice   BTC-USDT new_price=51000 id=h1"},
      {"sync command",
       env("order.sync", "order.aster.demo.sync", R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"sync"})"),
       "03:04:05.678 order.sync order.aster.demo.sync  sync      BTC-USDT id=h1"},
      {"snapshot",
       env("snapshot", "market.aster.BTC-USDT",
           R"({"symbol":"BTC-USDT","book":[{"price":100.5,"size":2,"side":"bid"},{"price":100.4,"size":1,"side":"bid"},{"price":100.7,"size":3,"side":"ask"}]})"),
       "03:04:05.678 snapshot market.aster.BTC-USDT  BTC-USDT bid 100.5 x 2  ask 100.7 x 3  (3 levels)"},
      {"snapshot with bids only",
       env("snapshot", "market.aster.BTC-USDT", R"({"symbol":"BTC-USDT","book":[{"price":100.5,"size":2,"side":"bid"}]})"),
       "03:04:05.678 snapshot market.aster.BTC-USDT  BTC-USDT bid 100.5 x 2  ask -  (1 level)"},
      {"ticker",
       env("ticker", "market.aster.BTC-USDT",
           R"({"symbol":"BTC-USDT","price":100.6,"best_bid":100.5,"best_ask":100.7,"last_size":0,"side":"","volume_24h":0})"),
       "03:04:05.678 ticker   market.aster.BTC-USDT  BTC-USDT bid=100.5 ask=100.7 mid=100.6"},
      {"trade",
       env("trade", "market.aster.BTC-USDT", R"({"symbol":"BTC-USDT","price":100.6,"size":0.25,"trade_id":"123456789"})"),
       "03:04:05.678 trade    market.aster.BTC-USDT  BTC-USDT 0.25 @ 100.6 id=123456789"},
      {"long position",
       env("position", "position.aster.demo.BTC-USDT",
           R"({"symbol":"BTC-USDT","side":"long","size":0.01,"entry_price":50000,"mark_price":50100,"unrealized_pnl":1,"funding":-0.02,"fee":0.2,"fee_percent":0.05})"),
       "03:04:05.678 position position.aster.demo.BTC-USDT  BTC-USDT long size=0.01 entry=50000 mark=50100 upnl=1 "
       "fee=0.2 funding=-0.02"},
      {"flat position keeps its size",
       env("position", "position.aster.demo.BTC-USDT", R"({"symbol":"BTC-USDT","side":"flat","size":0})"),
       "03:04:05.678 position position.aster.demo.BTC-USDT  BTC-USDT flat size=0"},
      {"account with positions",
       env("account", "account.aster.account-1",
           R"({"account_id":"account-1","venue":"aster","wallet":"0xabc","equity":10001,"balance":10000,"available_balance":9990,"unrealized_pnl":1,"positions":[{"symbol":"BTC-USDT","side":"long","size":0.01},{"symbol":"ETH-USDT","side":"short","size":2}],"total_fee":0.2})"),
       "03:04:05.678 account  account.aster.account-1  account-1 equity=10001 balance=10000 available=9990 upnl=1 "
       "fee=0.2 positions: BTC-USDT long 0.01, ETH-USDT short 2"},
      {"account before balances are known",
       env("account", "account.aster.account-1", R"({"account_id":"account-1","venue":"aster"})"),
       "03:04:05.678 account  account.aster.account-1  account-1 no positions"},
      {"venue status",
       env("changes", "changes.service.aster.venue_status",
           R"({"data":{"status":"reconnecting","since":1704164640000000000}})"),
       "03:04:05.678 changes  changes.service.aster.venue_status  venue reconnecting since 03:04:00.000"},
      {"route deleted",
       env("changes", "changes.aster.route.demo",
           R"({"deleted":true,"data":{"route_id":"demo","venue":"aster","symbol":"BTC-USDT","topics":{"order":"order.aster.demo"}}})"),
       "03:04:05.678 changes  changes.aster.route.demo  route demo deleted symbol=BTC-USDT venue=aster "
       "order=order.aster.demo"},
      {"other changes data", env("changes", "changes.aster.misc", R"({"data":[1,2]})"),
       "03:04:05.678 changes  changes.aster.misc  [1,2]"},
      {"control.ack", ack, "03:04:05.678 control.ack control.ack  cid=c9"},
      {"control.error", env("control.error", "control.error", R"({"error":"bad topic pattern \"a..b\""})"),
       "03:04:05.678 control.error control.error  bad topic pattern \"a..b\""},
      {"order payload of the wrong shape is shown raw",
       env("order", "order.aster.demo", R"({"order_id":5,"status":"new"})"),
       "03:04:05.678 order    order.aster.demo  {\"order_id\":5,\"status\":\"new\"}"},
      {"unknown type", env("heartbeat", "misc.x", R"({"x":1})"), "03:04:05.678 heartbeat misc.x  {\"x\":1}"},
      {"no time, no payload", env("ticker", "market.aster.X", "", 0), "--:--:--.--- ticker   market.aster.X  null"},
  };
}

// Removes SGR escape sequences (ESC, "[", digits and semicolons, "m") so a coloured line can be
// compared with the plain one.
std::string stripAnsi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

}  // namespace

// Only the first LineStyle field differs between the two calls; with it false no escape byte may
// appear, and with it true stripping the codes must give back the same text.
TEST(FormatLine, EveryTypePlainAndColouredCarryTheSameText) {
  for (const auto& c : lineCases()) {
    SCOPED_TRACE(c.name);
    std::string plain = formatEnvelopeLine(c.env, LineStyle{false, true});
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    std::string coloured = formatEnvelopeLine(c.env, LineStyle{true, true});
    // The coloured line must begin with the first 12 characters, the time, wrapped in dim and
    // reset codes, then a space.
    EXPECT_EQ(coloured.rfind("\x1b[2m" + plain.substr(0, 12) + "\x1b[0m ", 0), 0u) << coloured;
    EXPECT_EQ(stripAnsi(coloured), plain);
  }
}

// Padding sits inside the colour codes, so widths match the plain form. The order type is cyan,
// ticker blue, position magenta, changes yellow; filled, buy, bid and connected are green; sell,
// ask, short and the message are red; exception is bold red.
TEST(FormatLine, ColoursFollowStatusSideAndVenueState) {
  struct Case {
    Envelope env;
    std::string coloured;
  };
  // The dimmed time prefix shared by every expected line.
  const std::string t = "\x1b[2m03:04:05.678\x1b[0m ";
  std::vector<Case> cases = {
      {env("order", "order.aster.demo.filled",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":0.01,"qty":0.01,"filled_qty":0.01,"price":50000,"status":"filled"})"),
       t + "\x1b[36morder   \x1b[0m order.aster.demo.filled  \x1b[32mfilled   \x1b[0m \x1b[32mbuy\x1b[0m 0.01 BTC-USDT @ "
           "50000 filled=0.01 id=h1"},
      {env("order", "order.aster.demo.exception",
           R"({"order_id":"h1","symbol":"BTC-USDT","side":"sell","qty":1,"status":"exception","meta":{"message":"no"}})"),
       t + "\x1b[36morder   \x1b[0m order.aster.demo.exception  \x1b[1;31mexception\x1b[0m \x1b[31msell\x1b[0m 1 "
           "BTC-USDT @ mkt message=\x1b[31m\"no\"\x1b[0m id=h1"},
      {env("ticker", "market.aster.BTC-USDT", R"({"symbol":"BTC-USDT","price":2,"best_bid":1,"best_ask":3})"),
       t + "\x1b[34mticker  \x1b[0m market.aster.BTC-USDT  BTC-USDT bid=\x1b[32m1\x1b[0m ask=\x1b[31m3\x1b[0m mid=2"},
      {env("position", "position.aster.demo.BTC-USDT", R"({"symbol":"BTC-USDT","side":"short","size":1})"),
       t + "\x1b[35mposition\x1b[0m position.aster.demo.BTC-USDT  BTC-USDT \x1b[31mshort\x1b[0m size=1"},
      {env("changes", "changes.service.aster.venue_status", R"({"data":{"status":"connected","since":1704164645678000000}})"),
       t + "\x1b[33mchanges \x1b[0m changes.service.aster.venue_status  venue \x1b[32mconnected\x1b[0m since "
           "03:04:05.678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.Type);
    EXPECT_EQ(formatEnvelopeLine(c.env, LineStyle{true, true}), c.coloured);
  }
}

// num keeps at most ten significant digits, drops trailing zeros and never uses an exponent:
// 9999.719379470002 keeps 4 + 6 digits as 9999.719379, and 1e6 prints as 1000000.
TEST(FormatLine, NumbersHaveTenSignificantDigitsInPlainForm) {
  EXPECT_EQ(num(0.1 + 0.2), "0.3");
  EXPECT_EQ(num(-0.00010000000002037268), "-0.0001");
  EXPECT_EQ(num(9999.719379470002), "9999.719379");
  EXPECT_EQ(num(50000.08), "50000.08");
  EXPECT_EQ(num(1e6), "1000000");
  EXPECT_EQ(num(0.00001), "0.00001");
  EXPECT_EQ(num(-2.5), "-2.5");
}

// The status line carries the full date and time and the quoted source, unlike the time-only form
// in envelope lines.
TEST(FormatStatus, VenueStatusLine) {
  EXPECT_EQ(formatVenueStatus(env("changes", "changes.service.aster.venue_status",
                                  R"({"data":{"status":"connected","since":1704164645678000000}})"),
                              "aster", true),
            "venue aster: connected since 2024-01-02 03:04:05.678 (from \"aster\")");
  // Route changes and payloads of another shape are not a venue status.
  EXPECT_EQ(formatVenueStatus(env("changes", "changes.service.aster.venue_status", R"({"data":{"route_id":"r"}})"),
                              "aster", true),
            "");
  // A payload that is not an object also gives an empty string.
  EXPECT_EQ(formatVenueStatus(env("changes", "changes.service.aster.venue_status", "[]"), "aster", true), "");
  // A zero time prints as "-" here, while envelope lines show --:--:--.--- instead.
  EXPECT_EQ(formatDateTime(0, true), "-");
}

// up holds only for HTTP 200 with a body whose status is up; the 500 case still prints "up" but
// reports false. User streams are listed sorted by id (acc-1 first, though the body has acc-2
// first), an empty id is quoted, and a body that is not JSON is quoted with escapes.
TEST(FormatStatus, HealthAnswers) {
  const std::string url = "http://127.0.0.1:9464/healthz";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool up;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"all up", 200,
       R"({"status":"up","hub":{"up":true,"since":"2026-12-16T10:00:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
       R"("user_streams":{"acc-2":{"up":true,"since":"2026-12-16T10:00:03Z"},"acc-1":{"up":true,"since":"2026-12-16T10:00:02Z"}},)"
       R"("venue_status":{"status":"connected","since":"2026-12-16T10:00:03Z"}})",
       true,
       {"service health http://127.0.0.1:9464/healthz: up (HTTP 200)", "  hub: up since 2026-12-16T10:00:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"acc-1\": up since 2026-12-16T10:00:02Z",
        "  user stream \"acc-2\": up since 2026-12-16T10:00:03Z",
        "  venue status: connected since 2026-12-16T10:00:03Z"}},
      {"a user stream down", 503,
       R"({"status":"down","hub":{"up":true,"since":"2026-12-16T10:00:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
       R"("user_streams":{"":{"up":false,"since":"2026-12-16T10:05:00Z"}},"venue_status":{"status":"reconnecting","since":"2026-12-16T10:05:00Z"}})",
       false,
       {"service health http://127.0.0.1:9464/healthz: down (HTTP 503)", "  hub: up since 2026-12-16T10:00:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"\": down since 2026-12-16T10:05:00Z",
        "  venue status: reconnecting since 2026-12-16T10:05:00Z"}},
      {"not a health answer", 404, "404 page not found\n", false,
       {"service health http://127.0.0.1:9464/healthz: HTTP 404, not a health answer: \"404 page not found\\n\""}},
      {"a health shape with the wrong HTTP status", 500, R"({"status":"up"})", false,
       {"service health http://127.0.0.1:9464/healthz: up (HTTP 500)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // formatHealth gets the URL, the HTTP status and the body text, and returns the up flag and
    // the lines to print.
    HealthReport h = formatHealth(url, c.status, c.body);
    EXPECT_EQ(h.up, c.up);
    EXPECT_EQ(h.lines, c.lines);
  }
}
