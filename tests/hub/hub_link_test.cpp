/*
 * Table-driven unit tests for HubLink's pure parts, run with no socket or event loop: the
 * opening-request headers built from key, name and cid, the routing of an order envelope to an
 * account queue by its payload's account_id, full-queue drops, the filtering of the service's own
 * echoed order updates, the one-time decoding of an order payload, cid acceptance and the
 * clear-text key warning. Routing cases build a fresh HubLink, register queues with
 * addAccountRoute, then feed either routeOrder or takeFrame with an encoded envelope and inspect
 * the queues and the captured log lines. Each case makes its own LogCapture and HubLink.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "hub/hub_link.hpp"
#include "support/logs.hpp"

namespace aster {
namespace {

using aster::testing::LogCapture;

// --- connection headers ---------------------------------------------------------------

TEST(HubLinkHeaders, Table) {
  struct Case {
    std::string key, name, cid;
    net::HttpHeaders want;
  };
  std::vector<Case> cases = {
      {"", "", "", {}},
      {"k", "", "", {{"Authorization", "Bearer k"}}},
      {"", "svc", "", {{"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}}},
      {"", "", "c1", {{"X-Service-Cid", "c1"}}},
      {"k",
       "svc",
       "c1",
       {{"Authorization", "Bearer k"}, {"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}, {"X-Service-Cid", "c1"}}},
  };
  // Each header appears only when its input is non-empty; a name brings both X-Service-Name and
  // X-Protocol-Version, and the last row expects all four together.
  for (const auto& c : cases) EXPECT_EQ(ConnectHeaders(c.key, c.name, c.cid), c.want) << c.key << c.name << c.cid;
  EXPECT_EQ(APIKeyHeader("abc"), "Bearer abc");
}

// --- order routing -----------------------------------------------------------------------

TEST(HubLinkRouting, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    std::string payload;
    std::string wantQueue;  // account ID that receives it; "-" for none
    std::string wantLog;    // "" for no line
  };
  // The same ambiguous line is expected whether account_id is missing or fails to decode (the
  // number 7), whenever two named accounts are registered.
  const std::string ambiguous = "zentory: order on order.aster.x has no account_id — ambiguous across 2 accounts, discarded";
  // Rows with account "" register a route under the empty ID; such a route takes the envelope even
  // when the payload has no account_id or does not decode, while an account_id that matches no
  // route goes nowhere ("-") and is logged.
  std::vector<Case> cases = {
      {"single, no account_id", {""}, R"({"order_id":"o","status":"new"})", "", ""},
      {"single, undecodable payload", {""}, R"({"order_id":5})", "", ""},
      {"single, payload not an object", {""}, R"("text")", "", ""},
      {"single, unknown account", {""}, R"({"account_id":"Z"})", "-",
       "zentory: no account for account_id=Z — check accounts config"},
      {"one named, no account_id", {"A"}, R"({"order_id":"o"})", "A", ""},
      {"one named, undecodable", {"A"}, R"({"qty":"x"})", "A", ""},
      {"one named, its id", {"A"}, R"({"account_id":"A"})", "A", ""},
      {"two, named", {"A", "B"}, R"({"account_id":"B","qty":1})", "B", ""},
      {"two, no account_id", {"A", "B"}, R"({"order_id":"o"})", "-", ambiguous},
      {"two, undecodable", {"A", "B"}, R"({"account_id":7})", "-", ambiguous},
      {"two, unknown account", {"A", "B"}, R"({"account_id":"C"})", "-",
       "zentory: no account for account_id=C — check accounts config"},
      {"single plus named, no account_id", {"", "A"}, R"({})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    HubLink conn;
    std::map<std::string, std::shared_ptr<EnvelopeQueue>> qs;
    for (const auto& a : c.accounts) {
      qs[a] = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
      conn.addAccountRoute(a, qs[a]);
    }
    Envelope env;
    env.ID = "e1";
    env.Type = "order";
    env.Topic = "order.aster.x";
    env.Payload = json::RawJSON(c.payload);
    conn.routeOrder(env);
    // Every registered queue is checked, so the envelope must land in exactly the wanted one, with
    // its ID and payload text unchanged.
    for (auto& [a, q] : qs) {
      if (a == c.wantQueue) {
        ASSERT_EQ(q->size(), 1u) << "account " << a;
        auto got = q->tryPop();
        EXPECT_EQ(got->ID, "e1");
        EXPECT_EQ(got->Payload.text, c.payload);  // the envelope, untouched
      } else {
        EXPECT_TRUE(q->empty()) << "account " << a;
      }
    }
    if (c.wantLog.empty()) {
      EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
    } else {
      EXPECT_EQ(logs.lines, std::vector<std::string>{c.wantLog});
    }
  }
}

TEST(HubLinkRouting, FullQueueDropsWithALogLine) {
  LogCapture logs;
  HubLink conn;
  auto q = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
  conn.addAccountRoute("A", q);
  // With capacity plus 5 envelopes the first kAccountQueueCapacity fill the queue and each of the
  // remaining 5 is dropped with one log line; the head staying "0" shows the newest are dropped,
  // not the oldest.
  for (size_t i = 0; i < kAccountQueueCapacity + 5; ++i) {
    Envelope env;
    env.ID = std::to_string(i);
    env.Payload = json::RawJSON(R"({"account_id":"A"})");
    conn.routeOrder(std::move(env));
  }
  EXPECT_EQ(q->size(), kAccountQueueCapacity);
  EXPECT_EQ(q->tryPop()->ID, "0");
  ASSERT_EQ(logs.lines.size(), 5u);
  // Type and Topic are left empty, which gives the double spaces; the first dropped ID equals
  // kAccountQueueCapacity, so 256 here.
  EXPECT_EQ(logs.lines[0], "zentory: orders queue full — dropped  on  (id 256)");
}

// The account's overflow callback gets each dropped command, in order, from the reader itself;
// an account without one only logs; a queue with room never calls it.
TEST(HubLinkRouting, FullQueueHandsTheDroppedCommandToTheOverflowCallback) {
  LogCapture logs;
  HubLink conn;
  auto qa = std::make_shared<EnvelopeQueue>(2);
  auto qb = std::make_shared<EnvelopeQueue>(2);
  std::vector<std::string> dropped;
  conn.addAccountRoute("A", qa, [&](Envelope env) { dropped.push_back(env.ID); });
  conn.addAccountRoute("B", qb);
  // Alternating A and B into queues of 2: A0 and A1 fit, A2 and A3 go to A's callback, while B2
  // and B3 have no callback and are only logged, making four lines with A's two.
  for (int i = 0; i < 4; ++i) {
    for (const char* acct : {"A", "B"}) {
      Envelope env;
      env.ID = std::string(acct) + std::to_string(i);
      env.Payload = json::RawJSON(std::string(R"({"account_id":")") + acct + R"("})");
      conn.routeOrder(std::move(env));
    }
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"A2", "A3"}));
  EXPECT_EQ(qa->size(), 2u);
  EXPECT_EQ(qb->size(), 2u);
  EXPECT_EQ(logs.lines.size(), 4u);  // every drop is logged, answered or not
}

// The hub echoes the service's own order updates through its "order.{venue}.>" subscription:
// they never reach the account queue, where they would take the slots of commands. A command,
// or an envelope of another source, still does.
TEST(HubLinkRouting, OwnOrderUpdatesStayOutOfTheAccountQueue) {
  struct Case {
    std::string source;
    std::string type;
    std::string topic;
    std::string status;
    bool routed;
  };
  // Only envelopes whose source equals the name given to serviceName and whose status is an update
  // are kept out; status "new" from the service itself, and any envelope from another source,
  // still reach the queue.
  const std::vector<Case> cases = {
      {"aster-svc", "order", "order.aster.r1.relaying", "relaying", false},
      {"aster-svc", "order", "order.aster.r1.open", "open", false},
      {"aster-svc", "order", "order.aster.r1.filled", "partial", false},
      {"aster-svc", "order", "order.aster.r1.filled", "filled", false},
      {"aster-svc", "order", "order.aster.r1.cancelled", "cancelled", false},
      {"aster-svc", "order", "order.aster.r1.exception", "exception", false},
      // Commands, whoever sent them.
      {"strategy", "order", "order.aster.r1", "new", true},
      {"aster-svc", "order", "order.aster.r1", "new", true},
      {"strategy", "order", "order.aster.r1.cancel", "cancel", true},
      {"strategy", "order.sync", "order.aster.r1.sync", "sync", true},
      // Another service's updates: as before, the manager decides.
      {"other-svc", "order", "order.aster.r1.open", "open", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.topic + " " + c.status);
    HubLink conn;
    conn.serviceName("aster-svc");
    auto q = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    conn.addAccountRoute("A", q);
    Envelope env = newEnvelope(c.source, c.type, c.topic,
                               R"({"order_id":"h1","account_id":"A","status":")" + c.status + R"("})");
    // takeFrame gets the wire text, so each case goes through decoding and dispatch as a frame
    // read from the hub would.
    conn.takeFrame(encodeEnvelope(env));
    EXPECT_EQ(q->size(), c.routed ? 1u : 0u);
  }
}

// An order command is decoded once, by the link that routes it: the envelope in the account
// queue carries the payload as read. One that does not decode whole still goes (to the only
// account), without it, for the manager to answer from what it can read.
TEST(HubLinkRouting, CommandCarriesItsDecodedPayload) {
  HubLink conn;
  auto q = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
  conn.addAccountRoute("A", q);
  const std::string whole =
      R"({"order_id":"h1","account_id":"A","symbol":"BTC-USDT","side":"buy","qty":2,"price":99,)"
      R"("status":"new","meta":{"k":"v"}})";
  // "qty":"two" stops the payload decoding whole, so this envelope is routed with an empty Order
  // but its raw payload text intact.
  const std::string broken = R"({"order_id":"h2","account_id":"A","qty":"two","status":"new"})";
  conn.takeFrame(encodeEnvelope(newEnvelope("strategy", "order", "order.aster.r1", whole)));
  conn.takeFrame(encodeEnvelope(newEnvelope("strategy", "order", "order.aster.r2", broken)));
  ASSERT_EQ(q->size(), 2u);

  auto first = q->tryPop();
  // Order is optional; it is set only when the whole payload decoded.
  ASSERT_TRUE(first && first->Order);
  const OrderPayload& p = *first->Order;
  EXPECT_EQ(p.OrderID, "h1");
  EXPECT_EQ(p.AccountID, "A");
  EXPECT_EQ(p.Symbol, "BTC-USDT");
  EXPECT_EQ(p.Side, "buy");
  EXPECT_EQ(p.Qty, 2);
  EXPECT_EQ(p.Price, 99);
  EXPECT_EQ(p.Status, "new");
  // Meta stays a map read through metaText, here the single "k" entry.
  EXPECT_EQ(metaText(p.Meta, "k"), "v");
  EXPECT_EQ(first->Payload.text, whole);

  auto second = q->tryPop();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Order);
  EXPECT_EQ(second->Payload.text, broken);
}

TEST(HubLinkCid, UsableCidTable) {
  struct Case {
    std::string cid;
    bool want;
  };
  // Accepted: 1 to 128 printable ASCII characters, an inner space included; rejected: empty, 129
  // characters, any control byte (CR, LF, NUL, tab, DEL), non-ASCII text, and a leading or
  // trailing space.
  const std::vector<Case> cases = {
      {"c", true},
      {"0123456789abcdefghij", true},
      {std::string(128, 'x'), true},
      {"a b", true},
      {"~!@#$%^&*()_+{}|:<>?", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"caf\u00e9", false},
      {" lead", false},
      {"trail ", false},
      {"del\x7f", false},
  };
  // quote makes control bytes readable in the failure message.
  for (const auto& c : cases) EXPECT_EQ(usableCid(c.cid), c.want) << quote(c.cid);
}

TEST(HubLinkWarning, PlainTextKeyToARemoteHub) {
  struct Case {
    std::string url, key;
    bool warns;
  };
  // A warning needs a non-empty key, the ws scheme in any case and a host that is not loopback
  // (any 127.x.x.x, localhost or ::1); a string that does not parse as a URL gives none.
  const std::vector<Case> cases = {
      {"ws://hub.example.com:8080/ws", "k", true},
      {"WS://10.1.2.3/ws", "k", true},
      {"ws://[2001:db8::1]:8080/ws", "k", true},
      {"ws://hub.example.com/ws", "", false},  // no key, nothing to leak
      {"wss://hub.example.com/ws", "k", false},
      {"ws://127.0.0.1:8080/ws", "k", false},
      {"ws://127.8.9.10/ws", "k", false},
      {"ws://localhost:8080/ws", "k", false},
      {"ws://[::1]:8080/ws", "k", false},
      {"not a url", "k", false},
  };
  for (const auto& c : cases) {
    // An empty string means no warning; the test reads only whether it is empty.
    std::string w = plainTextKeyWarning(c.url, c.key);
    EXPECT_EQ(!w.empty(), c.warns) << c.url << ": " << w;
  }
  // The message names the host and the scheme but never contains the key itself.
  EXPECT_EQ(plainTextKeyWarning("ws://hub.example.com:8080/ws", "supersecretkey"),
            "zentory: WARNING — the hub API key is sent in clear text to hub.example.com (plain ws://); use wss:// "
            "for a hub that is not on this machine");
}

}  // namespace
}  // namespace aster
