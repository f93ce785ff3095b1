/*
 * Runs one parsed hubctl command against the hub. Runner chooses the command's context, a timeout
 * or plain cancellation. For most commands it opens a Session on the hub WebSocket, then hands
 * over to a per-command coroutine that subscribes, publishes and reads envelopes until its goal, a
 * read deadline or an interruption. orders and state skip the socket and use the hub's HTTP
 * queries or the service's /healthz instead. Each coroutine returns the exit status, and fail
 * writes the message to the error stream, or "interrupted" when the root context ended first.
 */
#include "hubctl/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "hub/hubhttp.hpp"
#include "hubctl/format.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace aster::hubctl {

namespace {

// The overall limit when no -timeout is given, except for watch and status.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
// Bounds the WebSocket handshake, and also every subscribe and publish write.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Bounds the wait for the hub's first frame after the handshake.
constexpr auto kAckTimeout = std::chrono::seconds(5);
// The service republishes its venue status every 10 s.
constexpr auto kStatusWait = std::chrono::seconds(12);
constexpr auto kHealthTimeout = std::chrono::seconds(5);

// "3s", "1500ms".
std::string formatDuration(std::chrono::milliseconds d) {
  // Whole seconds print as seconds, anything else as milliseconds: 3000 gives "3s" and 1500 gives
  // "1500ms".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// One connection to the hub, closed when the command's context ends so a pending read returns.
class Session {
 public:
  // The raw text is kept next to the decoded envelope so -json can print exactly what the hub
  // sent.
  struct Message {
    std::string text;
    Envelope env;
  };

  // Dials the hub, then requires control.ack as the first frame. Any other first frame, including
  // control.error, fails the open.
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
      // Refusals with HTTP 401 and 409 are turned into hints about the key and the client name.
      if (e.status == 401)
        co_return Error("the hub refused the connection (HTTP 401): check -api-key or ZENTORY_API_KEY");
      if (e.status == 409)
        co_return Error("the hub refused the connection (HTTP 409): a client named " + quote(name) +
                        " is already connected; pick another -name");
      // When the context has already ended, its own error is returned instead of the dial error it
      // caused.
      if (ctx.done()) co_return ctx.err();
      co_return wrap("cannot connect to " + o.hubURL, e);
    }
    // The Session is created before the ack is read, so the context's closer is already registered
    // and an interruption during that read closes the socket.
    auto s = std::unique_ptr<Session>(new Session(ws.value(), ctx));
    // The deadline covers only the ack and is lifted afterwards. Later reads wait without limit
    // unless a command sets its own deadline.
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

  // Returns once the frame is written; it does not wait for a reply from the hub.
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

  // Reads after this time fail; nullopt lifts the deadline.
  void setReadDeadline(std::optional<Clock::time_point> tp) { ws_->setReadDeadline(tp); }

  // The next envelope; messages that do not decode are skipped.
  asio::awaitable<Result<Message>> next() {
    // Returns only a decoded envelope or a read error; a deadline or the close on context end both
    // surface as read errors.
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
  // ws_ is declared before closer_, so it is already set when the lambda captures ws_.get();
  // swapping the two fields would capture a null pointer.
  Session(std::shared_ptr<net::WsConn> ws, const Context& ctx)
      : ws_(std::move(ws)), closer_(ctx.onDone([raw = ws_.get()] { raw->close(); })) {}

  std::shared_ptr<net::WsConn> ws_;
  Registration closer_;
};

// The ticker fields quoteCmd decodes; bid and ask must both be positive for the quote to be used.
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
  // -timeout bounds the whole command, except for status. Without it, watch runs until cancelled
  // and the other commands get 30 s.
  Runner(const Context& root, const Options& o, Streams io) : root_(root), o_(o), io_(io) {
    style_.color = io.color;
    name_ = o.name.empty() ? defaultServiceName() : o.name;
    // status bounds each of its steps itself: -timeout is its wait for the venue status alone.
    if (o.command == Command::status) ctx_ = root.withCancel();
    else if (o.timeout) ctx_ = root.withTimeout(*o.timeout);
    else if (o.command == Command::watch) ctx_ = root.withCancel();
    else ctx_ = root.withTimeout(kDefaultTimeout);
  }

  asio::awaitable<int> run() {
    // The open orders come from the hub's HTTP queries alone, the states from the service's
    // /healthz or the hub's replay.
    if (o_.command == Command::orders) co_return co_await ordersCmd();
    if (o_.command == Command::state) co_return co_await stateCmd();
    // Opened under ctx_, so the command's timeout also bounds connecting and the ack.
    auto s = co_await Session::open(ctx_, o_, name_);
    if (!s.ok()) co_return fail(s.error().text);
    session_ = std::move(s.value());
    switch (o_.command) {
      case Command::watch: co_return co_await watch();
      case Command::quote: co_return co_await quoteCmd();
      case Command::positions: co_return co_await positionsCmd();
      case Command::status: co_return co_await statusCmd();
      case Command::halt:
      case Command::reduce:
      case Command::resume:
      case Command::cancelAll: co_return co_await tradingCmd();
      default: co_return co_await orderCommand();
    }
  }

 private:
  // When the root context ended but the command's own deadline did not, the user interrupted, and
  // that is reported instead of msg.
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

  // Prefers the "error" field of a JSON payload, and falls back to the raw payload text.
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
        // On a deadline, a watch with -n fails only when it saw fewer than N envelopes; without
        // -n, the deadline is a normal end.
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
      // Only printed envelopes count toward -n; a control.error has already ended the watch.
      if (o_.count > 0 && ++seen >= o_.count) co_return 0;
    }
  }

  // Waits under ctx_ for the first usable ticker. Other types, and tickers without a positive bid
  // and ask, are skipped. The mid printed is the payload's price field.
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

  // The hub's open orders under the base topic, each with the latest envelope of its history.
  asio::awaitable<int> ordersCmd() {
    const std::string base = orderBaseTopic(o_);
    auto ids = co_await fetchOpenOrderIDs(ctx_, o_.hubURL, o_.apiKey, base);
    if (!ids.ok()) co_return fail("asking the hub for the open orders: " + ids.error().text);
    if (ids->empty()) {
      if (!o_.json) io_.out << "no open orders under " << base << "\n" << std::flush;
      co_return 0;
    }
    if (!o_.json) io_.out << ids->size() << (ids->size() == 1 ? " open order" : " open orders") << " under " << base << ":\n";
    for (const auto& id : ids.value()) {
      auto history = co_await fetchOrderHistory(ctx_, o_.hubURL, o_.apiKey, id);
      // An empty history that came with an error fails the whole command. An empty history without
      // one only gets a note, which -json leaves out.
      if (history.envelopes.empty()) {
        if (!history.ok()) co_return fail("asking the hub for order " + id + ": " + history.err->text);
        if (!o_.json) io_.out << id << "  (the hub holds no history of it)\n";
        continue;
      }
      // As the service reconciles: the last envelope of the history is the order's state.
      const Envelope& latest = history.envelopes.back();
      // With -json the envelope is re-encoded, since the history holds decoded envelopes rather
      // than raw text.
      io_.out << (o_.json ? encodeEnvelope(latest) : formatEnvelopeLine(latest, style_)) << "\n";
    }
    io_.out.flush();
    co_return 0;
  }

  // Everything heard on the venue's position and account topics for a while; the latest
  // envelope of each topic is printed, positions first, each kind in topic order.
  asio::awaitable<int> positionsCmd() {
    const std::vector<std::string> patterns = {"position." + o_.venue + ".>", "account." + o_.venue + ".>"};
    for (const auto& p : patterns) {
      if (auto st = co_await session_->subscribe(p); !st.ok()) co_return fail(st.error().text);
    }
    io_.err << "aster-hubctl: listening on " << formatList(patterns) << " for " << formatDuration(o_.window) << "\n"
            << std::flush;
    // Keyed by topic, so a later envelope replaces an earlier one, and std::map prints the topics
    // in sorted order.
    std::map<std::string, Session::Message> positions, accounts;
    const auto until = Clock::now() + o_.window;
    // The read deadline ends the listening window. The read that fails at that point is the normal
    // way out of the loop below.
    session_->setReadDeadline(until);
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) {
        // Reaching the window end or the command deadline is a normal stop. Any other read failure
        // is a lost connection or an interruption.
        if (Clock::now() >= until || ctx_.deadlineExceeded()) break;
        co_return readFailed(m.error(), "");
      }
      if (m->env.Type == "control.error") co_return hubError(m->env);
      if (m->env.Type == "position") positions.insert_or_assign(m->env.Topic, std::move(m.value()));
      else if (m->env.Type == "account") accounts.insert_or_assign(m->env.Topic, std::move(m.value()));
    }
    if (positions.empty() && accounts.empty())
      co_return fail("no position or account envelopes within " + formatDuration(o_.window) +
                     " (is the service running?)");
    for (const auto* kind : {&positions, &accounts})
      for (const auto& [topic, m] : *kind) printLine(m);
    co_return 0;
  }

  // The venue status from the hub, and the service's own view of its links from /healthz.
  asio::awaitable<int> statusCmd() {
    const std::string topic = "changes.service." + o_.venue + ".venue_status";
    if (auto st = co_await session_->subscribe(topic); !st.ok()) co_return fail(st.error().text);
    // Here -timeout is only this wait, because the constructor gave status no overall timeout.
    const std::chrono::milliseconds wait = o_.timeout.value_or(kStatusWait);
    const auto until = Clock::now() + wait;
    session_->setReadDeadline(until);
    int code = 0;
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) {
        if (root_.done() && !ctx_.deadlineExceeded()) co_return fail("interrupted");
        if (Clock::now() >= until || ctx_.deadlineExceeded()) {
          io_.err << "aster-hubctl: no venue status on " << topic << " within " << formatDuration(wait)
                  << " (is the service running?)\n";
        } else {
          io_.err << "aster-hubctl: connection to the hub lost: " << m.error().text << "\n";
        }
        io_.err.flush();
        code = 1;
        break;
      }
      if (m->env.Type == "control.error") co_return hubError(m->env);
      // Anything except a "changes" envelope on the exact topic is skipped. formatVenueStatus
      // returning an empty line also keeps the wait going.
      if (m->env.Topic != topic || m->env.Type != "changes") continue;
      std::string line = formatVenueStatus(m->env, o_.venue, style_.utc);
      if (line.empty()) continue;
      io_.out << (o_.json ? m->text : line) << "\n" << std::flush;
      break;
    }
    // The service's own answer is worth having even when the hub said nothing.
    if (!o_.health.empty() && (co_await healthCmd()) != 0) code = 1;
    co_return code;
  }

  std::string healthURL() const { return "http://" + o_.health + "/healthz"; }

  // The service's /healthz at -health.
  asio::awaitable<Result<net::HttpResponse>> fetchHealth() {
    net::HttpClient client(ctx_.executor());
    net::HttpRequest req;
    req.url = healthURL();
    req.timeout = kHealthTimeout;
    co_return co_await client.request(ctx_, std::move(req));
  }

  // Prints the raw body with -json, ensuring one trailing newline, and the formatted lines
  // otherwise. The exit status follows HealthReport's up.
  asio::awaitable<int> healthCmd() {
    const std::string url = healthURL();
    auto res = co_await fetchHealth();
    if (!res.ok()) {
      io_.err << "aster-hubctl: service health " << url << ": " << res.error().text << "\n" << std::flush;
      co_return 1;
    }
    HealthReport h = formatHealth(url, res->status, res->body);
    if (o_.json) {
      io_.out << res->body << (res->body.ends_with('\n') ? "" : "\n");
    } else {
      for (const auto& l : h.lines) io_.out << l << "\n";
    }
    io_.out.flush();
    co_return h.up ? 0 : 1;
  }

  // Publishes the control and prints what the service answers for the request: each account's
  // state, and for cancel-all each account's report. One account: its answer ends the wait;
  // every account: a quiet spell after the last answer does (reports of a cancel-all come as
  // each account's run ends).
  asio::awaitable<int> tradingCmd() {
    // Both patterns are subscribed before publishing, so no answer can arrive unheard.
    TradingEnvelope te = buildTradingEnvelope(o_, name_);
    // The single account without an ID speaks on trading.{venue} itself, which ".>" does not
    // match (it stands for one element or more).
    for (const std::string& pattern : {"trading." + o_.venue, "trading." + o_.venue + ".>"})
      if (auto st = co_await session_->subscribe(pattern); !st.ok()) co_return fail(st.error().text);
    if (auto st = co_await session_->publish(te.env); !st.ok()) co_return fail(st.error().text);
    // A cancel-all counts only the reports ending in ".cancel_all", and waits 3 s of quiet after
    // each; the other controls count the state answers, with 1 s of quiet.
    const bool reports = o_.command == Command::cancelAll;
    const auto quiet = reports ? std::chrono::seconds(3) : std::chrono::seconds(1);
    size_t answers = 0, failed = 0;
    struct Req {
      std::string requestID;
      static constexpr auto jsonFields() { return std::tuple{json::field("request_id", &Req::requestID)}; }
    };
    for (;;) {
      auto m = co_await session_->next();
      if (!m.ok()) {
        // Once an answer has been counted, a read that fails without the command deadline or an
        // interruption is taken as the quiet deadline passing, and ends the wait.
        if (answers > 0 && !ctx_.deadlineExceeded() && !root_.done()) break;  // the quiet spell passed
        co_return readFailed(m.error(), std::string("no answer from the service to ") +
                                            std::string(commandName(o_.command)) + " in time (is the service running?)");
      }
      const Envelope& env = m->env;
      if (env.Type == "control.error") co_return hubError(env);
      // Skips the hub's echo of our own control, and only answers carrying our request_id are
      // printed.
      if (env.Type != "trading" || env.Source == name_) continue;
      Req r;
      if (!json::decodeRaw(env.Payload, r).ok() || r.requestID != te.requestID) continue;
      const bool isReport = env.Topic.ends_with(".cancel_all");
      if (o_.json) {
        io_.out << m->text << "\n";
      } else {
        for (const auto& l : formatTradingEnvelope(env, &failed)) io_.out << l << "\n";
      }
      io_.out.flush();
      // Envelopes of the other kind are printed but not counted, so they neither end the wait nor
      // extend it.
      if (isReport != reports) continue;
      ++answers;
      if (!o_.accountID.empty()) break;
      // Each counted answer pushes the quiet deadline forward; answers keep coming until the
      // accounts fall silent.
      session_->setReadDeadline(Clock::now() + quiet);
    }
    // formatTradingEnvelope adds each report's still-open orders to failed, which turns a finished
    // cancel-all into exit 1.
    if (failed > 0) co_return fail(std::to_string(failed) + (failed == 1 ? " order" : " orders") + " still open");
    co_return 0;
  }

  // Every account's state from the service's /healthz, or one account's latest state envelope
  // from the hub.
  asio::awaitable<int> stateCmd() {
    if (!o_.health.empty()) {
      const std::string url = healthURL();
      auto res = co_await fetchHealth();
      if (!res.ok()) co_return fail("service health " + url + ": " + res.error().text);
      struct States {
        std::map<std::string, std::string> trading;
        static constexpr auto jsonFields() { return std::tuple{json::field("trading_states", &States::trading)}; }
      } st;
      // The answer must carry a non-empty trading_states map keyed by account. With -account, an
      // account not in the map prints nothing, and the exit status stays 0.
      if (!json::decode(res->body, st).ok() || st.trading.empty())
        co_return fail("service health " + url + ": no trading states in the answer (HTTP " +
                       std::to_string(res->status) + ")");
      for (const auto& [account, state] : st.trading) {
        if (!o_.accountID.empty() && account != o_.accountID) continue;
        // The single account without an ID is keyed by the empty string and printed as "".
        io_.out << (account.empty() ? "\"\"" : account) << ": " << state << "\n";
      }
      io_.out.flush();
      co_return 0;
    }
    const std::string topic = "trading." + o_.venue + "." + o_.accountID;
    // Asks the hub's replay for one envelope of the account's topic and prints the first one
    // returned.
    auto got = co_await replayTopic(ctx_, o_.hubURL, o_.apiKey, topic, 1);
    if (!got.ok()) co_return fail("asking the hub for " + topic + ": " + got.err->text);
    if (got.envelopes.empty()) co_return fail("the hub holds no state of account " + quote(o_.accountID) + " on " + topic);
    const Envelope& env = got.envelopes.front();
    if (o_.json) {
      io_.out << encodeEnvelope(env) << "\n";
    } else {
      for (const auto& l : formatTradingEnvelope(env)) io_.out << l << "\n";
    }
    io_.out.flush();
    co_return 0;
  }

  asio::awaitable<int> orderCommand() {
    CommandEnvelope ce = buildCommandEnvelope(o_, name_);
    std::vector<std::string> until = o_.waitFor.empty() ? defaultWaitStatuses(o_.command) : o_.waitFor;
    // The hub relays the command back on its own topic: that echo confirms the hub took it.
    if (auto st = co_await session_->subscribe(ce.env.Topic); !st.ok()) co_return fail(st.error().text);
    if (o_.wait) {
      // With -wait, everything under the base topic is subscribed as well, so the service's
      // answers are heard.
      if (auto st = co_await session_->subscribe(ce.baseTopic + ".>"); !st.ok()) co_return fail(st.error().text);
    }
    // Published only after subscribing, so neither the echo nor a fast answer can be missed.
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
      // The echo is recognised by our envelope ID; repeats are ignored. Without -wait, the echo
      // alone finishes the command with 0.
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
      // Follow-ups must be "order" envelopes under the base topic whose payload names our order
      // id; each one is printed, and only the statuses in until end the wait.
      if (!o_.wait || !env.Topic.starts_with(prefix) || env.Type != "order") continue;
      OrderPayload p;
      if (!json::decodeRaw(env.Payload, p).ok() || p.OrderID != ce.orderID) continue;
      printLine(m.value());
      if (std::find(until.begin(), until.end(), p.Status) == until.end()) continue;
      // An exception ends with exit 1. The message is taken from meta "message", decoded as a JSON
      // string when possible and kept as raw text otherwise.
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

// The process id keeps concurrent runs on one host apart, so the hub does not refuse a second
// client with the same name (HTTP 409).
std::string defaultServiceName() { return "hubctl-" + std::to_string(::getpid()); }

// reprice and resize wait for the replacement's open, and sync stops at its first update, partial
// included; the other commands wait for the order to end.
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

asio::awaitable<int> runCommand(const Context& ctx, const Options& o, Streams io) {
  Runner r(ctx, o, io);
  co_return co_await r.run();
}

}  // namespace aster::hubctl
