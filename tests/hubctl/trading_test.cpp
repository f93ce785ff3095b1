// aster-hubctl's trading controls: the command envelopes, the usage rules, and the program
// against the local hub with the test playing the service's answers.
#include "binary_support.hpp"
#include "hubctl/args.hpp"
#include "hubctl/commands.hpp"
#include "json/reader.hpp"

using namespace aster;
using namespace aster::hubctl_testing;
using namespace std::chrono_literals;

namespace {

// Runs the parser with an empty second argument and expects exitCode -1, the value these tests
// treat as parsed with nothing to print. If there is a usage error, the parser's output becomes
// the failure message, and the options are returned anyway.
hubctl::Options parsed(std::vector<std::string> args) {
  auto a = hubctl::parseArgs(args, "");
  EXPECT_EQ(a.exitCode, -1) << a.output;
  return a.opts;
}

// Decodes only the request_id member of an envelope's payload into a local record; the reader
// ignores other keys. If decoding fails, the test is marked failed and whatever the record holds
// is returned.
std::string requestOf(const Envelope& e) {
  struct R {
    std::string id;
    static constexpr auto jsonFields() { return std::tuple{json::field("request_id", &R::id)}; }
  } r;
  EXPECT_TRUE(json::decodeRaw(e.Payload, r).ok());
  return r.id;
}

// Builds an envelope the way the trading service's answer would look, marked Durable.
// StateOfOneAccountFromTheHub relies on the hub holding such an envelope after it is published,
// with no child running.
Envelope serviceTrading(const std::string& topic, const std::string& payload) {
  Envelope e = newEnvelope("aster", "trading", topic, payload);
  e.Durable = true;
  return e;
}

}  // namespace

// Each argument list must produce exactly one payload text. The payload is compared byte for byte,
// so member order counts: command, account_id, reason, halt, request_id. A member is absent when
// its flag is not given. The cancel-all verb is sent as cancel_all.
TEST(HubctlTrading, CommandEnvelopes) {
  struct Case {
    std::vector<std::string> args;
    std::string payload;  // {RID}: the fresh request id
  };
  const std::vector<Case> cases = {
      {{"halt"}, R"({"command":"halt","request_id":"{RID}"})"},
      {{"reduce", "-account", "desk-a", "-reason", "risk"},
       R"({"command":"reduce","account_id":"desk-a","reason":"risk","request_id":"{RID}"})"},
      {{"resume", "-account", "desk-a"}, R"({"command":"resume","account_id":"desk-a","request_id":"{RID}"})"},
      {{"cancel-all"}, R"({"command":"cancel_all","request_id":"{RID}"})"},
      {{"cancel-all", "-halt", "-account", "desk-b"},
       R"({"command":"cancel_all","account_id":"desk-b","halt":true,"request_id":"{RID}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto te = hubctl::buildTradingEnvelope(parsed(c.args), "tool");
    std::string want = c.payload;
    // Every case has exactly one {RID}, and 5 is its length. The placeholder is swapped for the id
    // the builder generated, so the comparison does not depend on how ids are made.
    want.replace(want.find("{RID}"), 5, te.requestID);
    EXPECT_EQ(te.env.Payload.text, want);
    EXPECT_EQ(te.env.Type, "trading");
    EXPECT_EQ(te.env.Topic, "order.aster.trading");
    EXPECT_TRUE(te.env.Durable);
  }
}

// Every case must be refused with exit code 2. The output is the error prefixed with
// "aster-hubctl: " and followed by the help hint line.
TEST(HubctlTrading, UsageRules) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"halt", "-halt"}, "flag -halt does not apply to halt"},
      {{"state"}, "state needs -health HOST:PORT or -account ID"},
      {{"state", "-health", "nohost"}, "-health wants the service's metrics_addr as host:port, got \"nohost\""},
      {{"resume", "-account", "a.b"}, "invalid -account \"a.b\""},
      {{"watch", "-reason", "x"}, "flag -reason does not apply to watch"},
  };
  for (const auto& c : cases) {
    auto a = hubctl::parseArgs(c.args, "");
    EXPECT_EQ(a.exitCode, 2);
    EXPECT_EQ(a.output, "aster-hubctl: " + c.error + "\nRun 'aster-hubctl help' for usage.\n");
  }
}

// halt for every account: each account's state is printed; the wait ends a quiet second after.
TEST(HubctlTrading, HaltPrintsEachAccountsState) {
  HubThread h;
  Child child(withHub(h, {"-name", "t", "halt", "-reason", "drill"}));
  Envelope cmd;
  // Waits for the first envelope on the command topic and keeps a copy of it. Anything else the
  // hub carries is skipped.
  ASSERT_TRUE(h.waitFor([&](const Envelope& e) {
    if (e.Topic != "order.aster.trading") return false;
    cmd = e;
    return true;
  }));
  // Both answers echo this request id, as the service would, so they can be tied to this command.
  const std::string rid = requestOf(cmd);
  for (const char* a : {"desk-a", "desk-b"}) {
    auto env = serviceTrading(std::string("trading.aster.") + a,
                              std::string(R"({"account_id":")") + a +
                                  R"(","state":"halted","previous":"active","by":"hub","reason":"drill","request_id":")" +
                                  rid + R"("})");
    // The publish runs through h.call, and its status must be ok before the child is awaited.
    ASSERT_TRUE(h.call([&] { return h.hub().publish(env); }).ok());
  }
  // finish collects the child's exit code and output. Per the test's comment, the wait ends one
  // quiet second after the last answer.
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"desk-a: active -> halted (by hub: drill)",
                                                    "desk-b: active -> halted (by hub: drill)"}));
}

// The single account without an ID answers on trading.{venue} itself, outside "trading.aster.>".
TEST(HubctlTrading, ResumeHearsTheAccountWithoutAnID) {
  HubThread h;
  Child child(withHub(h, {"-name", "t", "resume"}));
  Envelope cmd;
  ASSERT_TRUE(h.waitFor([&](const Envelope& e) {
    if (e.Topic != "order.aster.trading") return false;
    cmd = e;
    return true;
  }));
  // The account id is empty and the topic is plain trading.aster, with no account suffix.
  auto env = serviceTrading("trading.aster", R"({"account_id":"","state":"active","previous":"halted","by":"hub","request_id":")" +
                                                 requestOf(cmd) + R"("})");
  ASSERT_TRUE(h.call([&] { return h.hub().publish(env); }).ok());
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // An empty account id is printed as "" so the line still has a visible name.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"\"\": halted -> active (by hub)"}));
}

// cancel-all -halt for one account: the state, then the report; orders left open fail the run.
TEST(HubctlTrading, KillSwitchWaitsForTheReport) {
  HubThread h;
  Child child(withHub(h, {"-name", "t", "cancel-all", "-halt", "-account", "desk-a"}));
  Envelope cmd;
  ASSERT_TRUE(h.waitFor([&](const Envelope& e) {
    if (e.Topic != "order.aster.trading") return false;
    cmd = e;
    return true;
  }));
  const std::string rid = requestOf(cmd);
  // The state answer comes first, then the cancel report on the account topic plus .cancel_all.
  // The printed lines keep this order.
  for (auto env : {serviceTrading("trading.aster.desk-a",
                                  R"({"account_id":"desk-a","state":"halted","previous":"active","by":"hub","request_id":")" +
                                      rid + R"("})"),
                   serviceTrading("trading.aster.desk-a.cancel_all",
                                  R"({"account_id":"desk-a","request_id":")" + rid +
                                      R"(","by":"hub","halt":true,"cancelled":2,"already_gone":1,"failed":1,)"
                                      R"("still_open":[{"symbol":"BTC-USDT","venue_oid":77,"cloid":"c7","order_id":"h7"}]})")})
    ASSERT_TRUE(h.call([&] { return h.hub().publish(env); }).ok());
  auto r = child.finish();
  // One entry in still_open makes the run fail with exit code 1 and a count on stderr, even though
  // the report arrived.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "desk-a: active -> halted (by hub)",
                              "desk-a: cancel-all (halted first) cancelled=2 already_gone=1 failed=1",
                              "  still open: BTC-USDT venue_oid=77 cloid=c7 order_id=h7"}));
  EXPECT_EQ(r.err, "aster-hubctl: 1 order still open\n");
}

// state -account: the latest durable state envelope the hub holds for the account.
TEST(HubctlTrading, StateOfOneAccountFromTheHub) {
  HubThread h;
  auto env = serviceTrading("trading.aster.desk-a",
                            R"({"account_id":"desk-a","state":"reducing","previous":"active","by":"hub_loss","reason":"hub link down for 5.0s"})");
  // Published before the program starts. The state command finds it only because the hub holds it.
  ASSERT_TRUE(h.call([&] { return h.hub().publish(env); }).ok());
  auto r = run(withHub(h, {"state", "-account", "desk-a"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "desk-a: active -> reducing (by hub_loss: hub link down for 5.0s)\n");
  // An account the hub holds nothing for exits with 1, and the message names the topic that was
  // looked up.
  auto none = run(withHub(h, {"state", "-account", "desk-z"}));
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "aster-hubctl: the hub holds no state of account \"desk-z\" on trading.aster.desk-z\n");
}
