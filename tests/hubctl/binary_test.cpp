// The aster-hubctl program against an in-process local hub: what it publishes, what it prints,
// and its exit codes. The hub runs on its own thread; the test thread runs the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.hpp"
#include "hubctl/format.hpp"
#include "localhub/hub.hpp"
#include "net/server.hpp"

using namespace aster;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

const std::string kBinary = std::string(ASTER_BINARY_DIR) + "/bin/aster-hubctl";

// The hub on a thread of its own; every call to it is posted there.
class HubThread {
 public:
  explicit HubThread(localhub::LocalHubOptions opts = {}) : guard_(io_.get_executor()) {
    hub_.emplace(io_.get_executor(), std::move(opts));
    auto port = hub_->listen(0);
    if (!port.ok()) throw std::runtime_error(port.error().text);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HubThread() {
    call([this] { hub_->stop(); });
    guard_.reset();
    io_.stop();
    thread_.join();
    hub_.reset();
  }

  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // Waits on the hub's thread until cond() holds there.
  bool waitUntil(std::function<bool(localhub::LocalHub&)> cond, Clock::duration timeout = 20s) {
    auto fut = asio::co_spawn(
        io_, [this, cond, timeout]() { return hub_->waitUntil([this, cond] { return cond(*hub_); }, timeout); },
        asio::use_future);
    return fut.get();
  }

  // True once an envelope matching pred went through the hub.
  bool waitFor(std::function<bool(const Envelope&)> pred, Clock::duration timeout = 20s) {
    auto fut = asio::co_spawn(
        io_,
        [this, pred, timeout]() -> asio::awaitable<bool> { co_return (co_await hub_->waitFor(pred, timeout)).ok(); },
        asio::use_future);
    return fut.get();
  }

  std::string url() const { return hub_->wsURL(); }
  localhub::LocalHub& hub() { return *hub_; }  // only inside call()

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<localhub::LocalHub> hub_;
  std::thread thread_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The program as a child with both output streams captured.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      unsetenv("ZENTORY_API_KEY");
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBinary.c_str(), argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  // Reads both streams to their end and reaps the child; code -1 when it outlives the bound.
  RunResult finish(std::chrono::milliseconds bound = 30s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return res_;
      pollfd p[2];
      int n = 0;
      for (int i = 0; i < 2; ++i)
        if (fds_[i] >= 0) p[n++] = pollfd{fds_[i], POLLIN, 0};
      if (poll(p, n, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        int which = p[i].fd == fds_[0] ? 0 : 1;
        if (got <= 0) {
          close(fds_[which]);
          fds_[which] = -1;
        } else {
          (which == 0 ? res_.out : res_.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    done_ = true;
    res_.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res_;
  }

  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool done_ = false;
  RunResult res_;
};

RunResult run(const std::vector<std::string>& args) { return Child(args).finish(); }

std::vector<std::string> withHub(const HubThread& h, std::vector<std::string> args) {
  args.insert(args.begin(), {"-hub", h.url()});
  return args;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool subscribed(localhub::LocalHub& hub, const std::string& name, size_t n) {
  for (const auto& c : hub.connections())
    if (c.name == name && c.subscriptions.size() >= n) return true;
  return false;
}

Envelope serviceUpdate(const std::string& topic, const std::string& payload) {
  Envelope e = newEnvelope("aster", "order", topic, payload);
  e.Durable = true;
  return e;
}

}  // namespace

TEST(HubctlBinary, PlacePublishesTheExactCommandEnvelope) {
  HubThread h;
  auto r = run(withHub(h, {"-name", "tool-1", "place", "-symbol", "BTC-USDT", "-side", "sell", "-qty", "0.5", "-price",
                           "101.5", "-reduce-only", "-account", "acc1", "-id", "h-1", "-route", "r1"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "place: order_id=h-1 topic=order.aster.r1\n");

  auto published = h.call([&] { return h.hub().published(); });
  ASSERT_EQ(published.size(), 1u);
  const Envelope& e = published[0].env;
  EXPECT_EQ(published[0].from, "tool-1");
  EXPECT_EQ(e.Type, "order");
  EXPECT_EQ(e.Topic, "order.aster.r1");
  EXPECT_EQ(e.Source, "tool-1");
  EXPECT_EQ(e.Version, "1.1");
  EXPECT_TRUE(e.Durable);
  EXPECT_EQ(e.ID.size(), 20u);
  EXPECT_GT(e.TS, 0);
  EXPECT_EQ(e.Payload.text,
            R"({"order_id":"h-1","account_id":"acc1","symbol":"BTC-USDT","side":"sell","qty":0.5,"price":101.5,"reduce_only":true,"status":"new"})");
  // The hub now lists the order as open under its route's order topic.
  EXPECT_EQ(h.call([&] { return h.hub().openOrders("order.aster.r1"); }), std::vector<std::string>{"h-1"});
}

TEST(HubctlBinary, CommandsOnExistingOrdersUseTheirTopicsAndMeta) {
  HubThread h;
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::string topic;
    std::string payload;
  };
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
    size_t before = h.call([&] { return h.hub().publishedCount(); });
    auto r = run(withHub(h, c.args));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.args[c.args[0] == "-venue" ? 2 : 0] + ": order_id=h1 topic=" + c.topic + "\n");
    auto published = h.call([&] { return h.hub().published(); });
    ASSERT_EQ(published.size(), before + 1);
    const Envelope& e = published.back().env;
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Topic, c.topic);
    EXPECT_EQ(e.Payload.text, c.payload);
    EXPECT_EQ(published.back().from.rfind("hubctl-", 0), 0u) << published.back().from;
  }
}

// The test plays the service: it answers the command with the envelopes of the order's life.
TEST(HubctlBinary, PlaceWaitPrintsTheFlowUntilTheOrderEnds) {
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
  const std::string other = R"({"order_id":"other","symbol":"BTC-USDT","side":"buy","qty":1,"status":"filled"})";
  const std::string exc = R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","orig_qty":1,"qty":1,"price":100,"status":"exception","meta":{"action":"place","message":"insufficient margin","source":"aster"}})";
  std::vector<Case> cases = {
      {"filled", {{".relaying", rel}, {".filled", other}, {".open", open}, {".filled", filled}}, 0, "filled", ""},
      {"exception", {{".relaying", rel}, {".exception", exc}}, 1, "exception",
       "order h1 ended in an exception: insufficient margin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubThread h;
    std::vector<Envelope> sent;
    Child child(withHub(h, {"-name", "w", "place", "-symbol", "BTC-USDT", "-side", "buy", "-qty", "1", "-price", "100",
                            "-id", "h1", "-wait"}));
    ASSERT_TRUE(h.waitFor([](const Envelope& e) { return e.Topic == "order.aster.demo"; }));
    for (const auto& [suffix, payload] : c.answers) {
      sent.push_back(serviceUpdate("order.aster.demo" + suffix, payload));
      ASSERT_TRUE(h.call([&] { return h.hub().publish(sent.back()); }).ok());
    }
    auto r = child.finish();
    EXPECT_EQ(r.code, c.code) << r.err;
    auto out = lines(r.out);
    // The confirmation, the command itself, then every answer about this order (not the other).
    std::vector<std::string> want = {"place: order_id=h1 topic=order.aster.demo"};
    auto cmd = h.call([&] { return h.hub().publishedOn("order.aster.demo"); });
    ASSERT_EQ(cmd.size(), 1u);
    want.push_back(hubctl::formatEnvelopeLine(cmd[0], {}));
    for (const auto& e : sent)
      if (e.Payload.text.find("\"other\"") == std::string::npos) want.push_back(hubctl::formatEnvelopeLine(e, {}));
    EXPECT_EQ(out, want);
    EXPECT_NE(out.back().find(c.lastStatus), std::string::npos);
    if (!c.errText.empty()) EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
  }
}

TEST(HubctlBinary, WatchPrintsLinesForSubscribedEnvelopes) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "json" : "lines");
    HubThread h;
    std::vector<std::string> args = {"-name", "watcher", "watch", "-n", "3", "order.aster.>", "market.aster.>"};
    if (raw) args.push_back("-json");
    Child child(withHub(h, args));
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
    for (size_t i : {0u, 2u, 3u}) want.push_back(raw ? encodeEnvelope(envs[i]) : hubctl::formatEnvelopeLine(envs[i], {}));
    EXPECT_EQ(lines(r.out), want);
    EXPECT_NE(r.err.find("watching [order.aster.> market.aster.>]"), std::string::npos) << r.err;
  }
}

TEST(HubctlBinary, WatchEndsOnInterruptOrTimeout) {
  HubThread h;
  {
    Child child(withHub(h, {"-name", "i", "watch"}));
    ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "i", 5); }));
    auto conns = h.call([&] { return h.hub().connections(); });
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].subscriptions, (std::vector<std::string>{"order.aster.>", "market.aster.>", "position.aster.>",
                                                                 "account.aster.>", "changes.service.aster.>"}));
    child.signal(SIGINT);
    auto r = child.finish();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  auto quiet = run(withHub(h, {"watch", "-timeout", "200ms", "nothing.here"}));
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  auto short_ = run(withHub(h, {"watch", "-n", "2", "-timeout", "200ms", "nothing.here"}));
  EXPECT_EQ(short_.code, 1);
  EXPECT_NE(short_.err.find("timed out after 0 of 2 envelopes"), std::string::npos) << short_.err;
}

TEST(HubctlBinary, ErrorsExitWithOneAndUsageWithTwo) {
  localhub::LocalHubOptions opts;
  opts.apiKey = "secret";
  HubThread h(opts);

  auto usage = run(withHub(h, {"place", "-symbol", "BTC-USDT"}));
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("place needs -side"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.out, "");

  auto help = run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: aster-hubctl"), std::string::npos);

  auto unauthorized = run(withHub(h, {"-api-key", "wrong", "cancel", "-id", "h1"}));
  EXPECT_EQ(unauthorized.code, 1);
  EXPECT_NE(unauthorized.err.find("HTTP 401"), std::string::npos) << unauthorized.err;

  // The key from the environment is used when -api-key is not given.
  auto fromEnv = Child(withHub(h, {"cancel", "-id", "h1"}), {{"ZENTORY_API_KEY", "secret"}}).finish();
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;

  // A name that is already connected is refused by the hub.
  Child holder(withHub(h, {"-api-key", "secret", "-name", "dup", "watch"}));
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "dup", 1); }));
  auto clash = run(withHub(h, {"-api-key", "secret", "-name", "dup", "cancel", "-id", "h1"}));
  EXPECT_EQ(clash.code, 1);
  EXPECT_NE(clash.err.find("HTTP 409"), std::string::npos) << clash.err;
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.finish().code, 0);

  // Nobody answers the order: the wait runs out.
  auto waited = run(withHub(h, {"-api-key", "secret", "cancel", "-id", "h1", "-wait", "-timeout", "300ms"}));
  EXPECT_EQ(waited.code, 1);
  EXPECT_NE(waited.err.find("timed out waiting for order h1 to reach [filled cancelled exception]"), std::string::npos)
      << waited.err;

  // A subscription the hub refuses (a DEL byte) is answered with control.error.
  auto bad = run(withHub(h, {"-api-key", "secret", "watch", "a.\x7f"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("hub error: "), std::string::npos) << bad.err;

  auto noHub = run({"-hub", "ws://127.0.0.1:1/ws", "watch"});
  EXPECT_EQ(noHub.code, 1);
  EXPECT_NE(noHub.err.find("cannot connect to ws://127.0.0.1:1/ws"), std::string::npos) << noHub.err;
}

TEST(HubctlBinary, QuotePrintsTheFirstTicker) {
  HubThread h;
  Child child(withHub(h, {"-name", "q", "quote", "-symbol", "BTC-USDT"}));
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "q", 1); }));
  for (const char* p : {R"({"symbol":"BTC-USDT","book":[]})", R"({"symbol":"BTC-USDT","price":0,"best_bid":100,"best_ask":0})",
                        R"({"symbol":"BTC-USDT","price":100.5,"best_bid":100,"best_ask":101})"}) {
    std::string type = std::string(p).find("book") != std::string::npos ? "snapshot" : "ticker";
    ASSERT_TRUE(h.call([&] { return h.hub().publish(newEnvelope("aster", type, "market.aster.BTC-USDT", p)); }).ok());
  }
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "bid=100 ask=101 mid=100.5\n");
}

namespace {

// The service's /healthz on loopback, from a thread of its own, with the answer the test sets.
class HealthServer {
 public:
  HealthServer() : server_(io_.get_executor()) {
    server_.setHandler([this](const net::HttpServerRequest& req) -> asio::awaitable<net::HttpServerResponse> {
      net::HttpServerResponse r;
      if (req.path != "/healthz") {
        r.status = 404;
        co_return r;
      }
      std::lock_guard lock(mu_);
      r.status = status_;
      r.body = body_;
      r.headers.emplace_back("Content-Type", "application/json");
      co_return r;
    });
    port_ = server_.listen(0).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HealthServer() {
    asio::post(io_, [this] { server_.stop(); work_.reset(); });
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  net::HttpServer server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::thread thread_;
};

Envelope command(const std::string& topic, const std::string& id) {
  Envelope e = newEnvelope("strategy", "order", topic,
                           R"({"order_id":")" + id + R"(","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"new"})");
  e.Durable = true;
  return e;
}

}  // namespace

// The hub's open orders of a route, each shown by the last envelope of its history; closed
// orders and other routes' orders are not listed.
TEST(HubctlBinary, OrdersListsTheRoutesOpenOrdersWithTheirLatestState) {
  HubThread h;
  const std::vector<Envelope> envs = {
      command("order.aster.demo", "h1"),
      serviceUpdate("order.aster.demo.relaying",
                    R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"relaying","meta":{"action":"place"}})"),
      command("order.aster.demo", "h2"),
      command("order.aster.demo", "h3"),
      serviceUpdate("order.aster.demo.filled",
                    R"({"order_id":"h3","symbol":"BTC-USDT","side":"buy","qty":1,"filled_qty":1,"price":100,"status":"filled"})"),
      serviceUpdate("order.aster.demo.open",
                    R"({"order_id":"h1","symbol":"BTC-USDT","side":"buy","qty":1,"price":100,"status":"open","meta":{"cloid":"c1"}})"),
      command("order.aster.other", "h4"),
  };
  for (const auto& e : envs) ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());

  auto r = run(withHub(h, {"orders"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"2 open orders under order.aster.demo:",
                                                     hubctl::formatEnvelopeLine(envs[5], {}),
                                                     hubctl::formatEnvelopeLine(envs[2], {})}));

  auto raw = run(withHub(h, {"orders", "-route", "other", "-json"}));
  EXPECT_EQ(raw.code, 0) << raw.err;
  auto history = h.call([&] { return h.hub().orderHistory("h4"); });
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(raw.out, encodeEnvelope(history[0]) + "\n");

  auto none = run(withHub(h, {"orders", "-topic", "order.aster.quiet"}));
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "no open orders under order.aster.quiet\n");
}

TEST(HubctlBinary, OrdersReportsAHubThatRefuses) {
  localhub::LocalHubOptions opts;
  opts.apiKey = "secret";
  HubThread h(opts);
  auto r = run(withHub(h, {"-api-key", "wrong", "orders"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("aster-hubctl: asking the hub for the open orders: orders/open order.aster.demo: status 401"),
            std::string::npos)
      << r.err;
  auto ok = run(withHub(h, {"-api-key", "secret", "orders"}));
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// The latest envelope of each position and account topic of the venue, positions first.
TEST(HubctlBinary, PositionsPrintsTheLatestOfEachTopic) {
  HubThread h;
  Child child(withHub(h, {"-name", "p", "positions", "-window", "3s"}));
  ASSERT_TRUE(h.waitUntil([](localhub::LocalHub& hub) { return subscribed(hub, "p", 2); }));
  auto position = [](const std::string& symbol, double size) {
    return newEnvelope("aster", "position", "position.aster.r1." + symbol,
                       R"({"symbol":")" + symbol + R"(","side":"long","size":)" + formatJSONNumber(size) + "}");
  };
  auto account = [](double balance) {
    return newEnvelope("aster", "account", "account.aster.acc-1",
                       R"({"account_id":"acc-1","venue":"aster","balance":)" + formatJSONNumber(balance) + "}");
  };
  const std::vector<Envelope> envs = {
      account(100),
      position("ETH-USDT", 2),
      position("BTC-USDT", 1),
      newEnvelope("aster", "position", "position.other.r1.BTC-USDT", R"({"symbol":"BTC-USDT","side":"long","size":9})"),
      newEnvelope("aster", "ticker", "market.aster.BTC-USDT", R"({"symbol":"BTC-USDT","price":1,"best_bid":1,"best_ask":1})"),
      position("BTC-USDT", 1.5),
      account(101),
  };
  for (const auto& e : envs) ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());
  auto r = child.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{hubctl::formatEnvelopeLine(envs[5], {}),
                                                     hubctl::formatEnvelopeLine(envs[1], {}),
                                                     hubctl::formatEnvelopeLine(envs[6], {})}));
  EXPECT_NE(r.err.find("listening on [position.aster.> account.aster.>] for 3s"), std::string::npos) << r.err;

  auto quiet = run(withHub(h, {"positions", "-window", "200ms"}));
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(quiet.err.find("no position or account envelopes within 200ms (is the service running?)"),
            std::string::npos)
      << quiet.err;
}

// The venue status from the hub and the service's /healthz, readably; a health that is not
// HTTP 200 or a status that never comes makes the exit status 1.
TEST(HubctlBinary, StatusPrintsTheVenueStatusAndTheServiceHealth) {
  HubThread h;
  HealthServer health;
  const std::string up =
      R"({"status":"up","hub":{"up":true,"since":"2026-12-16T10:00:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
      R"("user_streams":{"acc-1":{"up":true,"since":"2026-12-16T10:00:02Z"}},"venue_status":{"status":"connected","since":"2026-12-16T10:00:02Z"}})";
  const std::string down =
      R"({"status":"down","hub":{"up":false,"since":"2026-12-16T10:09:00Z"},"market":{"up":true,"since":"2026-12-16T10:00:01Z"},)"
      R"("user_streams":{"acc-1":{"up":true,"since":"2026-12-16T10:00:02Z"}},"venue_status":{"status":"connected","since":"2026-12-16T10:00:02Z"}})";
  struct Case {
    const char* name;
    int httpStatus;
    std::string body;
    int code;
    std::vector<std::string> out;
  };
  const std::string url = "http://" + health.addr() + "/healthz";
  const std::string venue = "venue aster: connected since 2024-01-02 03:04:05.678 (from \"aster\")";
  const std::vector<Case> cases = {
      {"up", 200, up, 0,
       {venue, "service health " + url + ": up (HTTP 200)", "  hub: up since 2026-12-16T10:00:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"acc-1\": up since 2026-12-16T10:00:02Z",
        "  venue status: connected since 2026-12-16T10:00:02Z"}},
      {"hub link down", 503, down, 1,
       {venue, "service health " + url + ": down (HTTP 503)", "  hub: down since 2026-12-16T10:09:00Z",
        "  market: up since 2026-12-16T10:00:01Z", "  user stream \"acc-1\": up since 2026-12-16T10:00:02Z",
        "  venue status: connected since 2026-12-16T10:00:02Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health.answer(c.httpStatus, c.body);
    const std::string name = std::string("s-") + c.name[0];
    Child child(withHub(h, {"-name", name, "status", "-health", health.addr()}), {{"TZ", "UTC"}});
    ASSERT_TRUE(h.waitUntil([&](localhub::LocalHub& hub) { return subscribed(hub, name, 1); }));
    // A route change on the venue's changes topics is not the venue status.
    for (const auto& e : {newEnvelope("aster", "changes", "changes.service.aster.other", R"({"data":{"x":1}})"),
                          newEnvelope("aster", "changes", "changes.service.aster.venue_status",
                                      R"({"data":{"status":"connected","since":1704164645678000000}})")})
      ASSERT_TRUE(h.call([&] { return h.hub().publish(e); }).ok());
    auto r = child.finish();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(lines(r.out), c.out);
  }
}

TEST(HubctlBinary, StatusWithoutAServiceFails) {
  HubThread h;
  // Nothing publishes a venue status and nothing listens where the health is asked for.
  auto r = Child(withHub(h, {"status", "-timeout", "300ms", "-health", "127.0.0.1:1"}), {{"TZ", "UTC"}}).finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("aster-hubctl: no venue status on changes.service.aster.venue_status within 300ms (is the "
                       "service running?)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("aster-hubctl: service health http://127.0.0.1:1/healthz: "), std::string::npos) << r.err;
}
