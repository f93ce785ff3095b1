// The aster-hubctl program against an in-process local hub: what it publishes, what it prints,
// and its exit codes. The hub runs on its own thread; the test thread runs the program.
#include "binary_support.hpp"

using namespace aster;
using namespace aster::hubctl_testing;
using namespace std::chrono_literals;

// The place command with an explicit -id and -route prints one confirmation line on stdout, naming
// the order id and the topic built from order.aster and the route, here order.aster.r1.
TEST(HubctlBinary, PlacePublishesTheExactCommandEnvelope) {
  HubThread h;
  auto r = run(withHub(h, {"-name", "tool-1", "place", "-symbol", "BTC-USDT", "-side", "sell", "-qty", "0.5", "-price",
                           "101.5", "-reduce-only", "-account", "acc1", "-id", "h-1", "-route", "r1"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "place: order_id=h-1 topic=order.aster.r1\n");

  // published() is read inside call() because the hub lives on its own thread; exactly one
  // envelope must have gone through, and it must come from the connection named by -name.
  auto published = h.call([&] { return h.hub().published(); });
  ASSERT_EQ(published.size(), 1u);
  const Envelope& e = published[0].env;
  EXPECT_EQ(published[0].from, "tool-1");
  EXPECT_EQ(e.Type, "order");
  EXPECT_EQ(e.Topic, "order.aster.r1");
  EXPECT_EQ(e.Source, "tool-1");
  EXPECT_EQ(e.Version, "1.1");
  EXPECT_TRUE(e.Durable);
  // ID is checked only by its length of 20 and TS only for being positive, since both change on
  // every run; the payload is compared as exact text, so key order, number form and the bare
  // -reduce-only flag becoming true all matter.
  EXPECT_EQ(e.ID.size(), 20u);
  EXPECT_GT(e.TS, 0);
  EXPECT_EQ(e.Payload.text,
            R"({"order_id":"h-1","account_id":"acc1","symbol":"BTC-USDT","side":"sell","qty":0.5,"price":101.5,"reduce_only":true,"status":"new"})");
  // The hub now lists the order as open under its route's order topic.
  EXPECT_EQ(h.call([&] { return h.hub().openOrders("order.aster.r1"); }), std::vector<std::string>{"h-1"});
}

// Each later command names an existing order by -id; its topic gets the command name as a suffix,
// and options such as -price, -qty and -cloid land in meta.
TEST(HubctlBinary, CommandsOnExistingOrdersUseTheirTopicsAndMeta) {
  HubThread h;
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::string topic;
    std::string payload;
  };
  // With no -route the topic base is order.aster.demo; -topic replaces the base, and -venue given
  // before the command turns expire's topic into expiry.v2.r3; only sync has the type order.sync.
  // The symbol is BTC-USDT, side is empty and qty is 0 in every payload.
  std::vector<Case> cases = {
      {{"cancel", "-id", "h1"}, "order", "order.aster.demo.cancel",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"cancel"})"},
      {{"reprice", "-id", "h1", "-price", "99.5", "-topic", "order.aster.alpha"}, "order", "order.aster.alpha.reprice",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"reprice","meta":{"new_price":99.5}})"},
      {{"resize", "-id", "h1", "-qty", "3", "-account", "a2"}, "order", "order.aster.demo.resize",
       R"({"order_id":"h1","account_id":"a2","symbol":"BTC-USDT","side":"","qty":0,"status":"resize","meta":{"new_qty":3}})"},
      {{"sync", "-id", "h1", "-cloid", "c-7"}, "order.sync", "order.aster.demo.sync",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"sync","meta":{"cloid":"c-7"}})"},
      {{"-venue", "v2", "expire", "-id", "h1", "-route", "r3"}, "order", "expiry.v2.r3",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"expire"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // One hub serves every case, so the count before the run lets each case check that it added
    // exactly one envelope.
    size_t before = h.call([&] { return h.hub().publishedCount(); });
    auto r = run(withHub(h, c.args));
    EXPECT_EQ(r.code, 0) << r.err;
    // The confirmation starts with the command name, which is at index 2 when the args begin with
    // "-venue v2" and at index 0 otherwise.
    EXPECT_EQ(r.out, c.args[c.args[0] == "-venue" ? 2 : 0] + ": order_id=h1 topic=" + c.topic + "\n");
    auto published = h.call([&] { return h.hub().published(); });
    ASSERT_EQ(published.size(), before + 1);
    const Envelope& e = published.back().env;
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Topic, c.topic);
    EXPECT_EQ(e.Payload.text, c.payload);
    // Without -name the sender's name must start with "hubctl-"; rfind at position 0 is a prefix
    // test.
    EXPECT_EQ(published.back().from.rfind("hubctl-", 0), 0u) << published.back().from;
  }
}

// The test plays the service: it answers the command with the envelopes of the order's life.
TEST(HubctlBinary, PlaceWaitPrintsTheFlowUntilTheOrderEnds) {
  // answers are published in order by the test; lastStatus must appear in the last output line,
  // and errText, when not empty, on stderr.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // topic suffix, payload
    int code;
    std::string lastStatus;
    std::string errText;
  };
  const std::string rel = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,"price":100,"status":"relaying","meta":{"action":"place","cloid":"c1"}})";
  const std::string open = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,"price":100,"status":"open","meta":{"cloid":"c1"}})";
  const std::string filled = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,"filled_qty":1,"price":100,"status":"filled"})";
  // This answer belongs to another order id: though its status is filled, it must neither be
  // printed nor end the wait.
  const std::string other = R"({"order_id":"other","symbol":"BTC-USDT","side":"buy","qty":1,"status":"filled"})";
  const std::string exc = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,"price":100,"status":"exception","meta":{"action":"place","message":"insufficient margin","source":"aster"}})";
  // The filled case ends with code 0 only after the real fill, not the other order's; the
  // exception case ends with code 1 and the meta message on stderr.
  std::vector<Case> cases = {
      {"filled", {{".relaying", rel}, {".filled", other}, {".open", open}, {".filled", filled}}, 0, "filled", ""},
      {"exception", {{".relaying", rel}, {".exception", exc}}, 1, "exception",
       "order h1 ended in an exception: insufficient margin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hub per case keeps publishedOn limited to this case's single command.
    HubThread h;
    std::vector<Envelope> sent;
    Child child(withHub(h, {"-name", "w", "place", "-symbol", "BTC-USDT", "-side", "buy", "-qty", "1", "-price", "100",
                            "-id", "h1", "-wait"}));
    // Answers go out only after the command is seen on the base topic, so they follow it in the
    // order the expected output requires.
    ASSERT_TRUE(h.waitFor([](const Envelope& e) { return e.Topic == "order.aster.demo"; }));
    for (const auto& [suffix, payload] : c.answers) {
      // serviceUpdate marks each answer Durable and gives it the source "aster"; sent keeps them
      // to build the expected lines.
      sent.push_back(serviceUpdate("order.aster.demo" + suffix, payload));
      ASSERT_TRUE(h.call([&] { return h.hub().publish(sent.back()); }).ok());
    }
    // The child must exit by itself once the order reaches its end; past the 30s bound the code
    // would be -1.
    auto r = child.finish();
    EXPECT_EQ(r.code, c.code) << r.err;
    auto out = lines(r.out);
    // The confirmation, the command itself, then every answer about this order (not the other).
    std::vector<std::string> want = {"place: order_id=h1 topic=order.aster.demo"};
    auto cmd = h.call([&] { return h.hub().publishedOn("order.aster.demo"); });
    ASSERT_EQ(cmd.size(), 1u);
    // Each printed envelope must equal formatEnvelopeLine with a default LineStyle, applied to the
    // command as the hub recorded it.
    want.push_back(hubctl::formatEnvelopeLine(cmd[0], {}));
    for (const auto& e : sent)
      if (e.Payload.text.find("\"other\"") == std::string::npos) want.push_back(hubctl::formatEnvelopeLine(e, {}));
    EXPECT_EQ(out, want);
    EXPECT_NE(out.back().find(c.lastStatus), std::string::npos);
    if (!c.errText.empty()) EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
  }
}

// Runs twice: formatted lines, then -json, where each line must equal encodeEnvelope of the
// envelope.
TEST(HubctlBinary, WatchPrintsLinesForSubscribedEnvelopes) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "json" : "lines");
    HubThread h;
    std::vector<std::string> args = {"-name", "watcher", "watch", "-n", "3", "order.aster.>", "market.aster.>"};
    if (raw) args.push_back("-json");
    Child child(withHub(h, args));
    // Publishing starts only once both patterns are subscribed, so the child cannot miss the first
    // envelopes and fall short of its count of 3.
    ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "watcher", 2); }));
    std::vector<Envelope> envs = {
        serviceUpdate("order.aster.demo.open",
                      R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"open"})"),
        newEnvelope("aster", "position", "position.aster.demo.BTC-USDT", R"({"symbol":"BTC-USDT","side":"flat","size":0})"),
        newEnvelope("aster", "ticker", "market.aster.BTC-USDT",
                    R"({"symbol":"BTC-USDT","price":100.6,"best_bid":100.5,"best_ask":100.7})"),
        newEnvelope("aster", "trade", "market.aster.BTC-USDT",
                    R"({"symbol":"BTC-USDT","price":100.6,"size":0.25,"trade_id":"9"})"),
        newEnvelope("aster", "trade", "market.aster.BTC-USDT",
                    R"({"symbol":"BTC-USDT","price":100.7,"size":1,"trade_id":"10"})"),
    };
    for (const auto& e : envs) ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());
    auto r = child.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    // The position is not subscribed; -n 3 stops before the last trade.
    std::vector<std::string> want;
    // Indexes 0, 2 and 3 are the order, the ticker and the first trade; index 1 is on
    // position.aster, which neither pattern matches, and index 4 comes after -n 3 is reached.
    for (size_t i : {0u, 2u, 3u}) want.push_back(raw ? encodeEnvelope(envs[i]) : hubctl::formatEnvelopeLine(envs[i], {}));
    EXPECT_EQ(lines(r.out), want);
    // The list of patterns goes to stderr, keeping stdout for envelopes only.
    EXPECT_NE(r.err.find("watching [order.aster.> market.aster.>]"), std::string::npos) << r.err;
  }
}

TEST(HubctlBinary, WatchEndsOnInterruptOrTimeout) {
  HubThread h;
  {
    Child child(withHub(h, {"-name", "i", "watch"}));
    // Five subscriptions means the default pattern list is in place; the check below also shows
    // this child is the hub's only connection.
    ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "i", 5); }));
    auto conns = h.call([&] { return h.hub().connections(); });
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].subscriptions, (std::vector<std::string>{"order.aster.>", "market.aster.>", "position.aster.>",
                                                                 "account.aster.>", "changes.service.aster.>"}));
    // SIGINT ends an unbounded watch with code 0.
    child.signal(SIGINT);
    auto r = child.finish();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // Nothing is published on nothing.here, so the run reaches its 200ms timeout; without -n that is
  // a normal end with code 0.
  auto quiet = run(withHub(h, {"watch", "-timeout", "200ms", "nothing.here"}));
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  // With -n 2 the same timeout is a failure, and stderr reports how many of the asked envelopes
  // arrived, here 0 of 2.
  auto short_ = run(withHub(h, {"watch", "-n", "2", "-timeout", "200ms", "nothing.here"}));
  EXPECT_EQ(short_.code, 1);
  EXPECT_NE(short_.err.find("timed out after 0 of 2 envelopes"), std::string::npos) << short_.err;
}

TEST(HubctlBinary, ErrorsExitWithOneAndUsageWithTwo) {
  localhub::LocalHubOptions opts;
  opts.apiKey = "secret";
  // The hub requires the key "secret"; Child removes the hub key variable from each child's
  // environment, so only -api-key or the env map given to Child supplies it.
  HubThread h(opts);

  // A missing option is a usage error with code 2 and empty stdout; the message names -side
  // although -qty is missing too.
  auto usage = run(withHub(h, {"place", "-symbol", "BTC-USDT"}));
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("place needs -side"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.out, "");

  // help needs no hub and prints its usage text on stdout with code 0.
  auto help = run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: aster-hubctl"), std::string::npos);

  // A wrong key is refused by the hub, and the HTTP 401 status reaches stderr with code 1.
  auto unauthorized = run(withHub(h, {"-api-key", "wrong", "cancel", "-id", "h1"}));
  EXPECT_EQ(unauthorized.code, 1);
  EXPECT_NE(unauthorized.err.find("HTTP 401"), std::string::npos) << unauthorized.err;

  // The key from the environment is used when -api-key is not given.
  auto fromEnv = Child(withHub(h, {"cancel", "-id", "h1"}), {{"ZENTORY_API_KEY", "secret"}}).finish();
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;

  // A name that is already connected is refused by the hub.
  Child holder(withHub(h, {"-api-key", "secret", "-name", "dup", "watch"}));
  // The holder must be connected as dup, shown by its subscription, before the second client asks
  // for the same name.
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "dup", 1); }));
  auto clash = run(withHub(h, {"-api-key", "secret", "-name", "dup", "cancel", "-id", "h1"}));
  EXPECT_EQ(clash.code, 1);
  EXPECT_NE(clash.err.find("HTTP 409"), std::string::npos) << clash.err;
  // SIGTERM ends a watch with code 0, as SIGINT does.
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.finish().code, 0);

  // Nobody answers the order: the wait runs out.
  auto waited = run(withHub(h, {"-api-key", "secret", "cancel", "-id", "h1", "-wait", "-timeout", "300ms"}));
  // With -wait and nobody answering, the 300ms timeout gives code 1 and lists the statuses that
  // would have ended the wait.
  EXPECT_EQ(waited.code, 1);
  EXPECT_NE(waited.err.find("timed out waiting for order h1 to reach [filled cancelled exception]"), std::string::npos)
      << waited.err;

  // A subscription the hub refuses (a DEL byte) is answered with control.error.
  auto bad = run(withHub(h, {"-api-key", "secret", "watch", "a.\x7f"}));
  // The hub's refusal comes back as an error with code 1 and the "hub error: " prefix.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("hub error: "), std::string::npos) << bad.err;

  // Nothing listens on port 1 of the loopback address, so connecting fails with code 1 and the URL
  // in the message.
  auto noHub = run({"-hub", "ws://127.0.0.1:1/ws", "watch"});
  EXPECT_EQ(noHub.code, 1);
  EXPECT_NE(noHub.err.find("cannot connect to ws://127.0.0.1:1/ws"), std::string::npos) << noHub.err;
}

// The snapshot and the ticker with zero price and ask are passed over; only the third payload
// gives the printed line.
TEST(HubctlBinary, QuotePrintsTheFirstTicker) {
  HubThread h;
  Child child(withHub(h, {"-name", "q", "quote", "-symbol", "BTC-USDT"}));
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "q", 1); }));
  for (const char* p : {R"({"symbol":"BTC-USDT","book":[]})", R"({"symbol":"BTC-USDT","price":0,"best_bid":100,"best_ask":0})",
                        R"({"symbol":"BTC-USDT","price":100.5,"best_bid":100,"best_ask":101})"}) {
    // The payload holding a book is sent as a snapshot, the others as tickers.
    std::string type = std::string(p).find("book") != std::string::npos ? "snapshot" : "ticker";
    ASSERT_TRUE(h.call([&] { return h.hub().publish(newEnvelope("aster", type, "market.aster.BTC-USDT", p)); }).ok());
  }
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "bid=100 ask=101 mid=100.5\n");
}
