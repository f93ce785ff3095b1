#include "hubctl/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "hubctl/format.hpp"
#include "json/json.hpp"
#include "net/websocket.hpp"

namespace aster::hubctl {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kAckTimeout = std::chrono::seconds(5);

json::RawJSON rawNumber(double v) { return json::RawJSON(formatJSONNumber(v)); }

json::RawJSON rawString(std::string_view s) {
  std::string out;
  {
    json::Writer w(out);
    w.string(s);
  }
  return json::RawJSON(std::move(out));
}

// One connection to the hub, closed when the command's context ends so a pending read returns.
class Session {
 public:
  struct Message {
    std::string text;
    Envelope env;
  };

  static asio::awaitable<Result<std::unique_ptr<Session>>> open(const Context& ctx, const Options& o,
                                                                const std::string& name) {
    net::WsDialOptions dial;
    dial.handshakeTimeout = kHandshakeTimeout;
    if (!o.apiKey.empty()) dial.headers.emplace_back("Authorization", "Bearer " + o.apiKey);
    dial.headers.emplace_back("X-Service-Name", name);
    dial.headers.emplace_back("X-Protocol-Version", std::string(kProtocolVersion));
    auto ws = co_await net::WsConn::dial(ctx, o.hubURL, std::move(dial));
    if (!ws.ok()) {
      const Error& e = ws.error();
      if (e.status == 401)
        co_return Error("the hub refused the connection (HTTP 401): check -api-key or ZENTORY_API_KEY");
      if (e.status == 409)
        co_return Error("the hub refused the connection (HTTP 409): a client named " + quote(name) +
                        " is already connected; pick another -name");
      if (ctx.done()) co_return ctx.err();
      co_return wrap("cannot connect to " + o.hubURL, e);
    }
    auto s = std::unique_ptr<Session>(new Session(ws.value(), ctx));
    ws.value()->setReadDeadline(Clock::now() + kAckTimeout);
    auto first = co_await ws.value()->read();
    ws.value()->setReadDeadline(std::nullopt);
    if (!first.ok()) {
      if (ctx.done()) co_return ctx.err();
      co_return wrap("no control.ack from the hub", first.error());
    }
    auto env = decodeEnvelope(first.value());
    if (!env.ok() || env->Type != "control.ack") {
      std::string type = env.ok() ? env->Type : "";
      std::string detail = env.ok() && env->Type == "control.error" ? ": " + env->Payload.text : "";
      co_return Error("expected control.ack, got type=" + quote(type) + detail);
    }
    if (env->Ack) s->cid = env->Ack->Reason;
    co_return std::move(s);
  }

  asio::awaitable<Status> subscribe(const std::string& pattern) {
    auto st = co_await ws_->write(encodeSubFrame(pattern), Clock::now() + kHandshakeTimeout);
    if (!st.ok()) co_return wrap("subscribe " + pattern, st.error());
    co_return Status{};
  }

  asio::awaitable<Status> publish(const Envelope& env) {
    auto st = co_await ws_->write(encodePubFrame(env), Clock::now() + kHandshakeTimeout);
    if (!st.ok()) co_return wrap("publish on " + env.Topic, st.error());
    co_return Status{};
  }

  // The next envelope; messages that do not decode are skipped.
  asio::awaitable<Result<Message>> next() {
    for (;;) {
      auto text = co_await ws_->read();
      if (!text.ok()) co_return text.error();
      auto env = decodeEnvelope(text.value());
      if (!env.ok()) continue;
      co_return Message{std::move(text.value()), std::move(env.value())};
    }
  }

  std::string cid;

 private:
  Session(std::shared_ptr<net::WsConn> ws, const Context& ctx)
      : ws_(std::move(ws)), closer_(ctx.onDone([raw = ws_.get()] { raw->close(); })) {}

  std::shared_ptr<net::WsConn> ws_;
  Registration closer_;
};

struct TickerQuote {
  std::string symbol;
  double price = 0;
  double bestBid = 0;
  double bestAsk = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &TickerQuote::symbol), json::field("price", &TickerQuote::price),
                      json::field("best_bid", &TickerQuote::bestBid), json::field("best_ask", &TickerQuote::bestAsk)};
  }
};

class Runner {
 public:
  Runner(const Context& root, const Options& o, Streams io) : root_(root), o_(o), io_(io) {
    style_.color = io.color;
    name_ = o.name.empty() ? defaultServiceName() : o.name;
    if (o.timeout) ctx_ = root.withTimeout(*o.timeout);
    else if (o.command == Command::watch) ctx_ = root.withCancel();
    else ctx_ = root.withTimeout(kDefaultTimeout);
  }

  asio::awaitable<int> run() {
    auto s = co_await Session::open(ctx_, o_, name_);
    if (!s.ok()) co_return fail(s.error().text);
    session_ = std::move(s.value());
    switch (o_.command) {
      case Command::watch: co_return co_await watch();
      case Command::quote: co_return co_await quoteCmd();
      default: co_return co_await orderCommand();
    }
  }

 private:
  int fail(std::string_view msg) {
    if (root_.done() && !ctx_.deadlineExceeded()) {
      io_.err << "aster-hubctl: interrupted\n" << std::flush;
      return 1;
    }
    io_.err << "aster-hubctl: " << msg << "\n" << std::flush;
    return 1;
  }

  // Why a read ended: the deadline, an interruption, or a broken connection.
  int readFailed(const Error& e, std::string_view timeoutMsg) {
    if (ctx_.deadlineExceeded()) return fail(timeoutMsg);
    return fail("connection to the hub lost: " + e.text);
  }

  void printLine(const Session::Message& m) {
    if (o_.json) io_.out << m.text << "\n";
    else io_.out << formatEnvelopeLine(m.env, style_) << "\n";
    io_.out.flush();
  }

  int hubError(const Envelope& env) {
    std::string msg = env.Payload.text;
    struct E {
      std::string error;
      static constexpr auto jsonFields() { return std::tuple{json::field("error", &E::error)}; }
    } e;
    if (json::decodeRaw(env.Payload, e).ok() && !e.error.empty()) msg = e.error;
    return fail("hub error: " + msg);
  }

  asio::awaitable<int> watch() {
    std::vector<std::string> patterns = o_.patterns.empty() ? defaultWatchPatterns(o_.venue) : o_.patterns;
    for (const auto& p : patterns) {
      if (auto st = co_await session_->subscribe(p); !st.ok()) co_return fail(st.error().text);
    }
    io_.err << "aster-hubctl: watching " << formatList(patterns) << " on " << o_.hubURL << " as " << quote(name_)
            << "\n"
            << std::flush;
    uint64_t seen = 0;
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) {
        if (root_.done() && !ctx_.deadlineExceeded()) co_return 0;  // Ctrl-C ends a watch
        if (ctx_.deadlineExceeded()) {
          if (o_.count > 0 && seen < o_.count)
            co_return fail("timed out after " + std::to_string(seen) + " of " + std::to_string(o_.count) +
                           " envelopes");
          co_return 0;
        }
        co_return fail("connection to the hub lost: " + m.error().text);
      }
      if (m->env.Type == "control.error") co_return hubError(m->env);
      printLine(m.value());
      if (o_.count > 0 && ++seen >= o_.count) co_return 0;
    }
  }

  asio::awaitable<int> quoteCmd() {
    const std::string topic = "market." + o_.venue + "." + o_.symbol;
    if (auto st = co_await session_->subscribe(topic); !st.ok()) co_return fail(st.error().text);
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) co_return readFailed(m.error(), "no ticker on " + topic + " in time (is the service running?)");
      if (m->env.Type == "control.error") co_return hubError(m->env);
      if (m->env.Type != "ticker") continue;
      TickerQuote q;
      if (!json::decodeRaw(m->env.Payload, q).ok() || !(q.bestBid > 0) || !(q.bestAsk > 0)) continue;
      if (o_.json) io_.out << m->text << "\n";
      else io_.out << "bid=" << num(q.bestBid) << " ask=" << num(q.bestAsk) << " mid=" << num(q.price) << "\n";
      io_.out.flush();
      co_return 0;
    }
  }

  asio::awaitable<int> orderCommand() {
    CommandEnvelope ce = buildCommandEnvelope(o_, name_);
    std::vector<std::string> until = o_.waitFor.empty() ? defaultWaitStatuses(o_.command) : o_.waitFor;
    // The hub relays the command back on its own topic: that echo confirms the hub took it.
    if (auto st = co_await session_->subscribe(ce.env.Topic); !st.ok()) co_return fail(st.error().text);
    if (o_.wait) {
      if (auto st = co_await session_->subscribe(ce.baseTopic + ".>"); !st.ok()) co_return fail(st.error().text);
    }
    if (auto st = co_await session_->publish(ce.env); !st.ok()) co_return fail(st.error().text);

    bool confirmed = false;
    const std::string prefix = ce.baseTopic + ".";
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) {
        if (!confirmed) co_return readFailed(m.error(), "the hub did not relay the command in time");
        co_return readFailed(m.error(), "timed out waiting for order " + ce.orderID + " to reach " +
                                            formatList(until) + " (is the service running?)");
      }
      const Envelope& env = m->env;
      if (env.Type == "control.error") co_return hubError(env);
      if (env.ID == ce.env.ID) {
        if (confirmed) continue;
        confirmed = true;
        if (o_.json) {
          io_.out << m->text << "\n";
        } else {
          io_.out << commandName(o_.command) << ": order_id=" << ce.orderID << " topic=" << env.Topic << "\n";
          if (o_.wait) io_.out << formatEnvelopeLine(env, style_) << "\n";
        }
        io_.out.flush();
        if (!o_.wait) co_return 0;
        continue;
      }
      if (!o_.wait || !env.Topic.starts_with(prefix) || env.Type != "order") continue;
      OrderPayload p;
      if (!json::decodeRaw(env.Payload, p).ok() || p.OrderID != ce.orderID) continue;
      printLine(m.value());
      if (std::find(until.begin(), until.end(), p.Status) == until.end()) continue;
      if (p.Status == "exception") {
        std::string message;
        if (auto it = p.Meta.find(std::string_view("message")); it != p.Meta.end()) {
          if (!json::decodeRaw(it->second, message).ok()) message = it->second.text;
        }
        co_return fail("order " + ce.orderID + " ended in an exception: " + message);
      }
      co_return 0;
    }
  }

  Context root_;
  Context ctx_;
  const Options& o_;
  Streams io_;
  LineStyle style_;
  std::string name_;
  std::unique_ptr<Session> session_;
};

}  // namespace

std::string defaultServiceName() { return "hubctl-" + std::to_string(::getpid()); }

std::vector<std::string> defaultWaitStatuses(Command c) {
  switch (c) {
    case Command::reprice:
    case Command::resize:
      return {"open", "cancelled", "filled", "exception"};
    case Command::sync:
      return {"open", "partial", "filled", "cancelled", "exception"};
    default:
      return {"filled", "cancelled", "exception"};
  }
}

CommandEnvelope buildCommandEnvelope(const Options& o, std::string_view source) {
  CommandEnvelope ce;
  ce.baseTopic = orderBaseTopic(o);
  ce.orderID = o.orderID.empty() ? newID() : o.orderID;

  OrderPayload p;
  p.OrderID = ce.orderID;
  p.AccountID = o.accountID;
  p.Symbol = o.symbol;
  std::string topic;
  std::string type = "order";
  switch (o.command) {
    case Command::place:
      topic = ce.baseTopic;
      p.Side = o.side;
      p.Qty = o.qty;
      p.Price = o.price;
      p.PostOnly = o.postOnly;
      p.ReduceOnly = o.reduceOnly;
      p.Status = "new";
      break;
    case Command::cancel:
      topic = ce.baseTopic + ".cancel";
      p.Status = "cancel";
      break;
    case Command::reprice:
      topic = ce.baseTopic + ".reprice";
      p.Status = "reprice";
      p.Meta["new_price"] = rawNumber(o.price);
      break;
    case Command::resize:
      topic = ce.baseTopic + ".resize";
      p.Status = "resize";
      p.Meta["new_qty"] = rawNumber(o.qty);
      break;
    case Command::sync:
      topic = ce.baseTopic + ".sync";
      type = "order.sync";
      p.Status = "sync";
      if (!o.cloid.empty()) p.Meta["cloid"] = rawString(o.cloid);
      break;
    case Command::expire:
      // The hub announces a lapsed time to live on expiry.{rest}; the service answers on order.{rest}.
      topic = "expiry." + ce.baseTopic.substr(std::string_view("order.").size());
      p.Status = "expire";
      break;
    default:
      topic = ce.baseTopic;
      break;
  }
  ce.env = newEnvelope(source, type, topic, json::encode(p));
  ce.env.Durable = true;
  return ce;
}

asio::awaitable<int> runCommand(const Context& ctx, const Options& o, Streams io) {
  Runner r(ctx, o, io);
  co_return co_await r.run();
}

}  // namespace aster::hubctl
