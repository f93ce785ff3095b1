// The command line and the envelopes of the order commands, without a hub.
#include <gtest/gtest.h>

#include "hubctl/args.hpp"
#include "hubctl/commands.hpp"

using namespace aster;
using namespace aster::hubctl;

namespace {

// Splits on single spaces and drops empty pieces, so doubled spaces give no empty arguments;
// quotes are not interpreted, which is why the sync case below passes a literal quote character
// inside -cloid.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// A usage error gives exit code 2 with its message and a pointer to the help command in the
// output; only substrings of the output are checked.
TEST(Args, UsageErrorsExitWithTwo) {
  struct Case {
    std::string args;
    std::string message;
  };
  // Each case breaks one rule: a required flag missing or out of range for its command, a flag or
  // positional argument the command does not take, a malformed order topic or watch pattern, a bad
  // count, timeout, hub URL or venue, or broken flag syntax.
  std::vector<Case> cases = {
      {"", "no command given"},
      {"frobnicate", "unknown command \"frobnicate\""},
      {"place -side buy -qty 1", "place needs -symbol"},
      {"place -symbol BTC-USDT -side hold -qty 1", "place needs -side buy or -side sell"},
      {"place -symbol BTC-USDT -side buy", "place needs -qty greater than 0"},
      {"place -symbol BTC-USDT -side buy -qty -1", "place needs -qty greater than 0"},
      {"place -symbol BTC-USDT -side buy -qty 1 -price -5", "-price must not be negative"},
      {"place -symbol BTC-USDT -side buy -qty abc", "invalid value \"abc\" for flag -qty"},
      {"place -symbol BTC-USDT -side buy -qty 1 -topic market.aster.x", "must begin with \"order.\""},
      {"place -symbol BTC-USDT -side buy -qty 1 -topic order.aster..x", "has an empty element"},
      {"place -symbol BTC-USDT -side buy -qty 1 -topic order.aster.>", "has a wildcard"},
      {"place -symbol BTC-USDT -side buy -qty 1 -topic order.aster.demo.cancel", "ends with a command element"},
      {"place -symbol BTC-USDT -side buy -qty 1 -n 3", "flag -n does not apply to place"},
      {"place -symbol BTC-USDT -side buy -qty 1 extra", "place takes no argument \"extra\""},
      {"cancel", "cancel needs -id"},
      {"cancel -id h1 -side buy", "flag -side does not apply to cancel"},
      {"reprice -id h1", "reprice needs -price greater than 0"},
      {"resize -id h1 -qty 0", "resize needs -qty greater than 0"},
      {"sync -id h1 -wait-for done", "unknown status \"done\" in -wait-for"},
      {"expire -id h1 -topic order", "order topic \"order\" must begin with \"order.\""},
      {"watch -bogus", "flag provided but not defined: -bogus"},
      {"watch a..b", "invalid topic pattern \"a..b\""},
      {"watch a.>.b", "invalid topic pattern \"a.>.b\""},
      {"watch -n -1", "invalid value \"-1\" for flag -n"},
      {"watch -timeout soon", "invalid value \"soon\" for flag -timeout"},
      {"watch -timeout 0s", "invalid value \"0s\" for flag -timeout"},
      {"watch -hub http://127.0.0.1:1/ws", "-hub wants a ws:// or wss:// URL"},
      {"watch -venue a.b", "invalid -venue a.b"},
      {"quote", "quote needs -symbol"},
      {"watch -timeout", "flag needs an argument: -timeout"},
      {"watch -json=maybe", "invalid value \"maybe\" for flag -json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The second argument is the API key taken from the environment, empty here.
    auto r = parseArgs(split(c.args), "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("aster-hubctl help"), std::string::npos);
  }
}

TEST(Args, HelpExitsWithZero) {
  // Help at the top level or after a command prints the same usage text and exits 0.
  for (const char* a : {"help", "-h", "--help", "place -h"}) {
    auto r = parseArgs(split(a), "");
    EXPECT_EQ(r.exitCode, 0) << a;
    EXPECT_EQ(r.output, usageText());
  }
}

TEST(Args, FlagsAnywhereInEitherForm) {
  // Flags may come before or after the command, with one or two dashes, with = or a separate
  // value, or bare for booleans; --side SELL is lower-cased to sell.
  auto r = parseArgs(split("--hub=ws://127.0.0.1:9/ws -name me place -symbol ETH-USDT --side SELL -qty=0.5 "
                           "-price 101.25 -post-only -reduce-only=true -account a1 -id h1 -route r2 -timeout 1.5s "
                           "-no-color -wait-for open,filled"),
                     "envkey");
  // Exit code -1 means parsing succeeded and the command is to be run.
  ASSERT_EQ(r.exitCode, -1) << r.output;
  const Options& o = r.opts;
  EXPECT_EQ(o.command, Command::place);
  EXPECT_EQ(o.hubURL, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(o.name, "me");
  // envkey fills apiKey because no -api-key flag is given.
  EXPECT_EQ(o.apiKey, "envkey");
  EXPECT_EQ(o.symbol, "ETH-USDT");
  EXPECT_EQ(o.side, "sell");
  EXPECT_EQ(o.qty, 0.5);
  EXPECT_EQ(o.price, 101.25);
  EXPECT_TRUE(o.postOnly);
  EXPECT_TRUE(o.reduceOnly);
  EXPECT_EQ(o.accountID, "a1");
  EXPECT_EQ(o.orderID, "h1");
  // -route r2 replaces the route element of the default order base topic.
  EXPECT_EQ(orderBaseTopic(o), "order.aster.r2");
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500));
  // color is optional: -no-color sets it to false, while leaving it out keeps it unset, as the
  // watch case below shows.
  EXPECT_EQ(o.color, false);
  // Giving -wait-for turns waiting on and splits its value on commas.
  EXPECT_TRUE(o.wait);
  EXPECT_EQ(o.waitFor, (std::vector<std::string>{"open", "filled"}));
}

TEST(Args, DefaultsForWatchAndCommandsOnExistingOrders) {
  auto w = parseArgs(split("watch -api-key k -venue v -n 5 -json"), "envkey");
  ASSERT_EQ(w.exitCode, -1) << w.output;
  // An explicit -api-key takes precedence over the key from the environment.
  EXPECT_EQ(w.opts.apiKey, "k");
  EXPECT_EQ(w.opts.hubURL, "ws://127.0.0.1:18080/ws");
  EXPECT_EQ(w.opts.count, 5u);
  EXPECT_TRUE(w.opts.json);
  EXPECT_FALSE(w.opts.timeout.has_value());
  EXPECT_FALSE(w.opts.color.has_value());
  // The default patterns cover the order, market, position, account and service change topics of
  // the chosen venue, each ending in the > wildcard.
  EXPECT_EQ(defaultWatchPatterns(w.opts.venue),
            (std::vector<std::string>{"order.v.>", "market.v.>", "position.v.>", "account.v.>", "changes.service.v.>"}));

  auto c = parseArgs(split("cancel -id h1"), "");
  ASSERT_EQ(c.exitCode, -1) << c.output;
  // Commands on an existing order fall back to symbol BTC-USDT and the demo route on venue aster,
  // and they do not wait unless asked.
  EXPECT_EQ(c.opts.symbol, "BTC-USDT");
  EXPECT_EQ(orderBaseTopic(c.opts), "order.aster.demo");
  EXPECT_FALSE(c.opts.wait);
}

TEST(Args, Durations) {
  // A bare number counts as seconds and ms, s, m and h suffixes are accepted; an empty string, a
  // unit alone, a negative value and a day unit all fail.
  EXPECT_EQ(parseDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(parseDuration("2"), std::chrono::milliseconds(2000));
  EXPECT_EQ(parseDuration("2m"), std::chrono::milliseconds(120000));
  EXPECT_EQ(parseDuration("1h"), std::chrono::milliseconds(3600000));
  EXPECT_FALSE(parseDuration("").has_value());
  EXPECT_FALSE(parseDuration("s").has_value());
  EXPECT_FALSE(parseDuration("-1s").has_value());
  EXPECT_FALSE(parseDuration("1d").has_value());
}

TEST(CommandEnvelope, EachCommandHasItsTopicTypeStatusAndMeta) {
  struct Case {
    std::string args;
    std::string type;
    std::string topic;
    std::string payload;
  };
  // Each command puts its status in the payload, and every command but place and expire appends a
  // command element to the base topic. Only sync has type order.sync, and expire goes to an expiry
  // topic built from venue and route. In every case here side and qty are written even when empty
  // or zero, while account_id, price and the booleans appear only when given.
  std::vector<Case> cases = {
      {"place -symbol BTC-USDT -side buy -qty 0.01 -price 50000 -post-only -account a1 -id h1", "order",
       "order.aster.demo",
       R"({"order_id":"h1","account_id":"a1","symbol":"BTC-USDT","side":"buy","qty":0.01,"price":50000,"post_only":true,"status":"new"})"},
      {"place -symbol BTC-USDT -side sell -qty 2 -reduce-only -id h2 -topic order.aster.alpha.x", "order",
       "order.aster.alpha.x",
       R"({"order_id":"h2","symbol":"BTC-USDT","side":"sell","qty":2,"reduce_only":true,"status":"new"})"},
      {"cancel -id h1 -account a1", "order", "order.aster.demo.cancel",
       R"({"order_id":"h1","account_id":"a1","symbol":"BTC-USDT","side":"","qty":0,"status":"cancel"})"},
      {"reprice -id h1 -price 51000.5 -route r9", "order", "order.aster.r9.reprice",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"reprice","meta":{"new_price":51000.5}})"},
      {"resize -id h1 -qty 0.003 -symbol ETH-USDT", "order", "order.aster.demo.resize",
       R"({"order_id":"h1","symbol":"ETH-USDT","side":"","qty":0,"status":"resize","meta":{"new_qty":0.003}})"},
      {"sync -id h1 -cloid c\"1", "order.sync", "order.aster.demo.sync",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"sync","meta":{"cloid":"c\"1"}})"},
      {"sync -id h1", "order.sync", "order.aster.demo.sync",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"sync"})"},
      {"expire -id h1 -venue v -route r", "order", "expiry.v.r",
       R"({"order_id":"h1","symbol":"BTC-USDT","side":"","qty":0,"status":"expire"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = parseArgs(split(c.args), "");
    ASSERT_EQ(r.exitCode, -1) << r.output;
    auto ce = buildCommandEnvelope(r.opts, "hubctl-1");
    EXPECT_EQ(ce.env.Type, c.type);
    EXPECT_EQ(ce.env.Topic, c.topic);
    EXPECT_EQ(ce.env.Payload.text, c.payload);
    EXPECT_EQ(ce.env.Source, "hubctl-1");
    EXPECT_EQ(ce.env.Version, "1.1");
    EXPECT_TRUE(ce.env.Durable);
    EXPECT_EQ(ce.env.ID.size(), 20u);
    // The orderID returned with the envelope is the one written first in the payload.
    EXPECT_EQ(c.payload.rfind("{\"order_id\":\"" + ce.orderID + "\"", 0), 0u);
    // The service answers on the base topic: the topic without its command element, or the
    // order topic of an expiry.
    std::string base = c.topic.starts_with("expiry.") ? "order." + c.topic.substr(7) : c.topic;
    if (c.type == "order.sync" || ce.env.Topic.ends_with(".cancel") || ce.env.Topic.ends_with(".reprice") ||
        ce.env.Topic.ends_with(".resize"))
      base = base.substr(0, base.rfind('.'));
    EXPECT_EQ(ce.baseTopic, base);
  }
}

TEST(CommandEnvelope, PlaceWithoutIdGetsAFreshOne) {
  auto r = parseArgs(split("place -symbol BTC-USDT -side buy -qty 1"), "");
  ASSERT_EQ(r.exitCode, -1) << r.output;
  // Two builds from the same options give different generated IDs, so an ID is made on each build
  // and not at parse time.
  auto a = buildCommandEnvelope(r.opts, "s");
  auto b = buildCommandEnvelope(r.opts, "s");
  EXPECT_EQ(a.orderID.size(), 20u);
  EXPECT_NE(a.orderID, b.orderID);
  EXPECT_NE(a.env.Payload.text.find("\"order_id\":\"" + a.orderID + "\""), std::string::npos);
  EXPECT_EQ(a.baseTopic, "order.aster.demo");
  // The default service name starts with hubctl-.
  EXPECT_EQ(defaultServiceName().rfind("hubctl-", 0), 0u);
}

TEST(Args, CommandsThatLookAtTheService) {
  struct Bad {
    std::string args;
    std::string message;
  };
  // orders accepts only a route or order topic, positions a non-zero -window and status a -health
  // given as host:port with a non-zero port. A bare IPv6 host or a URL is refused, and flags meant
  // for other commands are rejected.
  const std::vector<Bad> bad = {
      {"orders -topic market.aster.x", "order topic \"market.aster.x\" must begin with \"order.\""},
      {"orders -topic order.aster.demo.cancel", "ends with a command element"},
      {"orders -id h1", "flag -id does not apply to orders"},
      {"orders extra", "orders takes no argument \"extra\""},
      {"positions -window 0s", "invalid value \"0s\" for flag -window"},
      {"positions -route demo", "flag -route does not apply to positions"},
      {"status -window 1s", "flag -window does not apply to status"},
      {"status -health nope", "-health wants the service's metrics_addr as host:port, got \"nope\""},
      {"status -health 127.0.0.1:0", "got \"127.0.0.1:0\""},
      {"status -health ::1:9464", "got \"::1:9464\""},
      {"status -health http://127.0.0.1:9464", "got \"http://127.0.0.1:9464\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args);
    auto r = parseArgs(split(c.args), "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }

  auto o = parseArgs(split("orders -route alpha -json"), "");
  ASSERT_EQ(o.exitCode, -1) << o.output;
  EXPECT_EQ(o.opts.command, Command::orders);
  EXPECT_EQ(orderBaseTopic(o.opts), "order.aster.alpha");
  EXPECT_TRUE(o.opts.json);

  auto p = parseArgs(split("positions"), "");
  ASSERT_EQ(p.exitCode, -1) << p.output;
  // positions listens for 3000 ms unless -window says otherwise.
  EXPECT_EQ(p.opts.window, std::chrono::milliseconds(3000));
  EXPECT_EQ(parseArgs(split("positions -window 500ms"), "").opts.window, std::chrono::milliseconds(500));

  // Accepted -health values are kept exactly as typed, including a bracketed IPv6 host and a host
  // name.
  for (const char* health : {"127.0.0.1:9464", "[::1]:9464", "metrics.internal:80"}) {
    auto s = parseArgs(split(std::string("status -health ") + health), "");
    ASSERT_EQ(s.exitCode, -1) << s.output;
    EXPECT_EQ(s.opts.health, health);
  }
}
