#include "localhub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <map>
#include <optional>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "localhub/store.hpp"
#include "net/server.hpp"

namespace aster::localhub {

namespace {

// What a client sends: {"cmd":"sub"|"unsub","topic":…} or {"cmd":"pub","body":{envelope}}.
struct Frame {
  std::string cmd;
  std::string topic;
  json::RawJSON body;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cmd", &Frame::cmd), json::field("topic", &Frame::topic),
                      json::field("body", &Frame::body)};
  }
};

struct ReplayRequest {
  std::string direction;
  int64_t limit = 0;
  std::string topic;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("direction", &ReplayRequest::direction), json::field("limit", &ReplayRequest::limit),
                      json::field("topic", &ReplayRequest::topic)};
  }
};

struct OpenOrdersRequest {
  std::string topic;
  static constexpr auto jsonFields() { return std::tuple{json::field("topic", &OpenOrdersRequest::topic)}; }
};

struct OrderReplayRequest {
  std::string order_id;
  static constexpr auto jsonFields() { return std::tuple{json::field("order_id", &OrderReplayRequest::order_id)}; }
};

struct FaultsRequest {
  std::optional<std::string> ack_mode;
  std::optional<int> refuse_next_dial;
  std::optional<int64_t> http_delay_ms;
  std::optional<int> http_fail_status;
  std::optional<std::string> drop;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ack_mode", &FaultsRequest::ack_mode),
                      json::field("refuse_next_dial", &FaultsRequest::refuse_next_dial),
                      json::field("http_delay_ms", &FaultsRequest::http_delay_ms),
                      json::field("http_fail_status", &FaultsRequest::http_fail_status),
                      json::field("drop", &FaultsRequest::drop)};
  }
};

net::HttpServerResponse answer(int status, std::string body, std::string_view contentType = "text/plain; charset=utf-8") {
  net::HttpServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return r;
}

net::HttpServerResponse jsonAnswer(std::string body) { return answer(200, std::move(body), "application/json"); }

std::string ndjson(const std::vector<StoredPtr>& items) {
  std::string out;
  for (const auto& e : items) {
    out += e->text;
    out += '\n';
  }
  return out;
}

// Error texts quote what the client sent; keep them short.
std::string clip(std::string_view s) { return quote(s.size() > 64 ? s.substr(0, 64) : s); }

}  // namespace

Result<AckMode> parseAckMode(std::string_view name) {
  static const std::pair<std::string_view, AckMode> modes[] = {
      {"normal", AckMode::normal},           {"withhold", AckMode::withhold},
      {"garble", AckMode::garble},           {"wrongType", AckMode::wrongType},
      {"noAckMember", AckMode::noAckMember}, {"emptyReason", AckMode::emptyReason}};
  for (const auto& [n, m] : modes)
    if (n == name) return m;
  return Error("unknown ack mode " + quote(name));
}

struct Conn {
  uint64_t id = 0;
  std::string name;
  std::string cid;
  net::HttpHeaders headers;
  std::vector<std::string> subs;
  std::shared_ptr<net::WsConn> ws;
  std::deque<std::shared_ptr<const std::string>> out;  // bounded by maxOutboundQueue
  Waker wake;
  Context ctx;
  bool closed = false;
  bool silent = false;  // after its first message: neither read nor written
  uint64_t pings = 0;
};

struct LocalHub::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, LocalHubOptions o)
      : ex(e),
        opts(std::move(o)),
        life(Context::background(e)),
        server(e, net::HttpServerOptions{std::nullopt, 64u * 1024 * 1024, opts.maxFrameBytes}),
        store(opts.maxDurablePerTopic, opts.maxDurableTotal),
        orders(opts.maxOrders, opts.maxPerOrder) {}

  struct NameHolder {
    uint64_t connectionId = 0;
    Clock::time_point since;
    bool live = false;  // false between the upgrade check and the session's start
  };

  Executor ex;
  LocalHubOptions opts;
  Context life;
  net::HttpServer server;
  DurableStore store;
  OrderTracker orders;
  RouteTable routes;
  Status initStatus;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::string, NameHolder, std::less<>> names;
  std::vector<Published> record;
  std::function<void(const Published&)> onPub;
  Waker changed;
  uint64_t serial = 0;
  bool stopped = false;

  std::optional<int> refuseNext;
  AckMode ack = AckMode::normal;
  std::optional<std::string> ackReason;
  bool silentAfterAck = false;
  Clock::duration delay{};
  int failStatus = 0;
  std::string failBody = "injected failure\n";

  int64_t now() const { return opts.clock ? opts.clock() : nowUnixNano(); }

  bool authorized(const net::HttpServerRequest& req) const {
    return opts.apiKey.empty() || req.header("Authorization") == "Bearer " + opts.apiKey;
  }

  // ---- connections

  std::optional<net::HttpServerResponse> checkUpgrade(const net::HttpServerRequest& req) {
    auto refuse = [&](int status, std::string why) {
      if (opts.logConnections) log::printf("localhub: refused {} ({}): {}", req.path, status, why);
      return std::optional<net::HttpServerResponse>(answer(status, why + "\n"));
    };
    if (stopped) return refuse(503, "hub stopping");
    if (refuseNext) {
      int st = *refuseNext;
      refuseNext.reset();
      return refuse(st, "refused by fault switch");
    }
    if (req.path != "/ws") return refuse(404, "no websocket here");
    if (!authorized(req)) return refuse(401, "unauthorized");
    std::string name = req.header("X-Service-Name");
    if (!name.empty()) {
      auto it = names.find(name);
      // A holder that never became live (its upgrade failed after the check) expires.
      if (it != names.end() && (it->second.live || Clock::now() - it->second.since < std::chrono::seconds(10)))
        return refuse(409, "service " + quote(name) + " is already connected");
      names[name] = NameHolder{req.connectionId, Clock::now(), false};
    }
    return std::nullopt;
  }

  std::optional<std::string> firstMessage(const Conn& c) const {
    std::string payload;
    {
      json::Writer w(payload);
      w.beginObject().field("cid", c.cid).field("service", c.name).endObject();
    }
    Envelope env = newEnvelope(opts.name, "control.ack", "control.ack", payload);
    switch (ack) {
      case AckMode::withhold:
        return std::nullopt;
      case AckMode::garble:
        return std::string("\x01garbled{control.ack");
      case AckMode::wrongType:
        env.Type = "control.error";
        env.Topic = "control.error";
        env.Payload = json::RawJSON(R"({"error":"handshake refused by fault switch"})");
        break;
      case AckMode::noAckMember:
        break;
      case AckMode::emptyReason:
        env.Ack = AckMeta{"", "ok", ""};
        break;
      case AckMode::normal:
        env.Ack = AckMeta{"", "ok", ackReason ? *ackReason : c.cid};
        break;
    }
    return encodeEnvelope(env);
  }

  // False when the connection's queue is full: the caller drops it.
  bool enqueue(Conn& c, std::shared_ptr<const std::string> text) {
    if (c.closed) return true;
    if (c.out.size() >= opts.maxOutboundQueue) return false;
    c.out.push_back(std::move(text));
    c.wake.notify();
    return true;
  }

  void sendError(const std::shared_ptr<Conn>& c, std::string_view message) {
    std::string payload;
    {
      json::Writer w(payload);
      w.beginObject().field("error", message).endObject();
    }
    auto text = std::make_shared<const std::string>(
        encodeEnvelope(newEnvelope(opts.name, "control.error", "control.error", std::move(payload))));
    if (!enqueue(*c, std::move(text))) closeConn(c, "outbound queue full");
  }

  void releaseName(const Conn& c) {
    if (c.name.empty()) return;
    auto it = names.find(c.name);
    if (it != names.end() && it->second.connectionId == c.id) names.erase(it);
  }

  void closeConn(const std::shared_ptr<Conn>& c, std::string_view reason) {
    if (c->closed) return;
    c->closed = true;
    conns.erase(c->id);
    releaseName(*c);
    c->out.clear();
    c->ws->close();
    c->ctx.cancel();
    if (opts.logConnections)
      log::printf("localhub: disconnected name={} cid={}: {}", quote(c->name), c->cid, reason);
    changed.notify();
  }

  asio::awaitable<void> session(std::shared_ptr<net::WsConn> ws, net::HttpServerRequest req) {
    auto self = shared_from_this();
    auto c = std::make_shared<Conn>();
    c->id = req.connectionId;
    c->name = req.header("X-Service-Name");
    c->cid = req.header("X-Service-Cid");
    if (c->cid.empty()) c->cid = newID();
    c->headers = std::move(req.headers);
    c->ws = ws;
    c->ctx = life.withCancel();
    if (!c->name.empty()) {
      auto it = names.find(c->name);
      if (it == names.end() || it->second.connectionId != c->id) {  // its hold expired and was taken
        ws->close();
        co_return;
      }
      it->second.live = true;
    }
    conns[c->id] = c;
    if (stopped) {
      closeConn(c, "hub stopping");
      co_return;
    }
    if (opts.logConnections) log::printf("localhub: connected name={} cid={}", quote(c->name), c->cid);
    ws->setPingHandler([c = c.get()](std::string_view) { ++c->pings; });
    // The first message goes through the queue like every other, so the writer stays the
    // connection's only writer and nothing can overtake it.
    if (auto first = firstMessage(*c)) enqueue(*c, std::make_shared<const std::string>(std::move(*first)));
    if (silentAfterAck) {
      c->silent = true;
      releaseName(*c);
    }
    asio::co_spawn(ex, writer(self, c), asio::detached);
    changed.notify();
    if (c->silent) {
      // Not even read: a read would answer the client's pings.
      co_await c->ctx.wait();
      closeConn(c, "closed");
      co_return;
    }

    std::string reason = "closed";
    while (!c->closed) {
      auto msg = co_await ws->read();
      if (!msg.ok()) {
        reason = "read: " + msg.error().text;
        break;
      }
      handleFrame(c, msg.value());
    }
    closeConn(c, reason);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    for (;;) {
      while (!c->closed && !c->out.empty()) {
        auto m = std::move(c->out.front());
        c->out.pop_front();
        auto st = co_await c->ws->write(*m, Clock::now() + self->opts.writeTimeout);
        if (!st.ok()) {
          self->closeConn(c, "write: " + st.error().text);
          co_return;
        }
        if (c->silent) co_return;  // the first message was its last
      }
      if (c->closed) co_return;
      if (co_await c->wake.wait(c->ctx) == Waker::Wake::done) co_return;
    }
  }

  void handleFrame(const std::shared_ptr<Conn>& c, const std::string& text) {
    Frame f;
    if (auto st = json::decode(std::string_view(text), f); !st.ok()) {
      sendError(c, "bad frame: " + st.error().text);
      return;
    }
    if (f.cmd == "sub" || f.cmd == "unsub") {
      if (!validPattern(f.topic)) {
        sendError(c, "bad topic pattern " + clip(f.topic));
        return;
      }
      auto it = std::find(c->subs.begin(), c->subs.end(), f.topic);
      if (f.cmd == "sub" && it == c->subs.end()) c->subs.push_back(f.topic);
      if (f.cmd == "unsub" && it != c->subs.end()) c->subs.erase(it);
      changed.notify();
      return;
    }
    if (f.cmd == "pub") {
      if (!f.body.isObject()) {
        sendError(c, "pub without an envelope body");
        return;
      }
      auto env = decodeEnvelope(f.body.text);
      if (!env.ok()) {
        sendError(c, "bad envelope: " + env.error().text);
        return;
      }
      if (auto st = publishFrom(std::move(env.value()), c->name, c->id); !st.ok()) sendError(c, st.error().text);
      return;
    }
    sendError(c, "unknown cmd " + clip(f.cmd));
  }

  // ---- publishing

  Status publishFrom(Envelope env, std::string_view from, uint64_t connectionId) {
    if (stopped) return Error("hub stopped");
    if (!validTopic(env.Topic)) return Error("invalid topic " + clip(env.Topic));
    auto s = std::make_shared<StoredEnvelope>();
    s->env = std::move(env);
    s->text = encodeEnvelope(s->env);
    s->receivedAt = now();
    s->serial = ++serial;
    StoredPtr stored = s;
    const Envelope& e = stored->env;
    if (opts.logEnvelopes)
      log::printf("localhub: pub from={} topic={} type={} id={}", quote(from), e.Topic, e.Type, e.ID);

    if (keepsEnvelope(e)) store.add(stored);
    if (isOrderTopic(e.Topic)) orders.add(stored);

    std::shared_ptr<const std::string> text(stored, &stored->text);
    std::vector<std::shared_ptr<Conn>> targets;
    for (auto& [id, c] : conns) {
      for (const auto& p : c->subs) {
        if (topicMatches(p, e.Topic)) {
          targets.push_back(c);
          break;
        }
      }
    }
    for (auto& c : targets) {
      if (!enqueue(*c, text)) {
        if (opts.logConnections) log::printf("localhub: dropping slow subscriber name={}", quote(c->name));
        closeConn(c, "outbound queue full");
      }
    }

    Published p{e, std::string(from), connectionId};
    if (opts.recordPublished) record.push_back(p);
    changed.notify();
    if (onPub) onPub(p);
    return {};
  }

  Status publishChanges(const Route& r, bool deleted) {
    return publishFrom(newEnvelope(opts.name, "changes", changesTopicFor(r), changesPayloadFor(r, deleted)), "", 0);
  }

  Status upsertRoute(std::string_view text) {
    auto r = parseRoute(text);
    if (!r.ok()) return r.error();
    if (r->venue.empty()) return Error("route " + quote(r->id) + " has no venue");
    if (!validTopic(changesTopicFor(*r))) return Error("route id " + clip(r->id) + " cannot be part of a topic");
    routes.upsert(r.value());
    return publishChanges(r.value(), false);
  }

  bool deleteRoute(std::string_view id) {
    auto r = routes.remove(id);
    if (!r) return false;
    // A route without a venue reaches no service, so there is nobody to tell.
    if (!r->venue.empty() && validTopic(changesTopicFor(*r))) (void)publishChanges(*r, true);
    return true;
  }

  size_t dropConnections(std::string_view name) {
    std::vector<std::shared_ptr<Conn>> victims;
    for (auto& [id, c] : conns)
      if (name.empty() || c->name == name) victims.push_back(c);
    for (auto& c : victims) closeConn(c, "dropped by fault switch");
    return victims.size();
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [id, c] : conns) all.push_back(c);
    for (auto& c : all) closeConn(c, "hub stopping");
    server.stop();
    life.cancel();
  }

  // ---- HTTP

  asio::awaitable<net::HttpServerResponse> handle(const net::HttpServerRequest& req) {
    auto self = shared_from_this();
    if (!authorized(req)) co_return answer(401, "unauthorized\n");
    if (req.path.rfind("/admin/", 0) == 0) co_return admin(req);

    const bool known = req.path == "/routes" || req.path == "/replay" || req.path == "/orders/open" ||
                       req.path == "/orders/replay";
    if (!known) co_return answer(404, "not found\n");
    const bool wantGet = req.path == "/routes";
    if (req.method != (wantGet ? "GET" : "POST")) co_return answer(405, "method not allowed\n");

    if (delay > Clock::duration::zero()) {
      if (!co_await sleepFor(life, delay)) co_return answer(503, "hub stopping\n");
    }
    if (failStatus != 0) co_return answer(failStatus, failBody);

    if (req.path == "/routes") co_return jsonAnswer(routes.json());

    if (req.path == "/replay") {
      auto r = json::decodeAs<ReplayRequest>(req.body);
      if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
      if (r->topic.empty()) co_return answer(400, "bad request: topic is required\n");
      if (!r->direction.empty() && r->direction != "desc" && r->direction != "asc")
        co_return answer(400, "bad request: direction must be \"desc\" or \"asc\"\n");
      size_t limit = r->limit > 0 ? static_cast<size_t>(r->limit) : 0;
      co_return answer(200, ndjson(store.replay(r->topic, limit, r->direction != "asc", now())), "application/x-ndjson");
    }

    if (req.path == "/orders/open") {
      auto r = json::decodeAs<OpenOrdersRequest>(req.body);
      if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
      if (r->topic.empty()) co_return answer(400, "bad request: topic is required\n");
      co_return jsonAnswer(json::encode(orders.open(r->topic)));
    }

    auto r = json::decodeAs<OrderReplayRequest>(req.body);
    if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
    if (r->order_id.empty()) co_return answer(400, "bad request: order_id is required\n");
    co_return answer(200, ndjson(orders.history(r->order_id)), "application/x-ndjson");
  }

  // Tools' control API: publish, route changes, connections and fault switches. Never
  // delayed or failed by the switches, so a tool can always turn them off again.
  net::HttpServerResponse admin(const net::HttpServerRequest& req) {
    const std::string& p = req.path;
    if (p == "/admin/publish" && req.method == "POST") {
      auto env = decodeEnvelope(req.body);
      if (!env.ok()) return answer(400, "bad envelope: " + env.error().text + "\n");
      Envelope& e = env.value();
      if (e.Type.empty()) return answer(400, "bad envelope: type is required\n");
      if (e.ID.empty()) e.ID = newID();
      if (e.Version.empty()) e.Version = std::string(kProtocolVersion);
      if (e.TS == 0) e.TS = nowUnixNano();
      if (e.Source.empty()) e.Source = opts.name;
      std::string id = e.ID;
      if (auto st = publishFrom(std::move(e), "", 0); !st.ok()) return answer(400, st.error().text + "\n");
      std::string body;
      {
        json::Writer w(body);
        w.beginObject().field("id", id).endObject();
      }
      return jsonAnswer(std::move(body));
    }
    if (p == "/admin/routes" && (req.method == "POST" || req.method == "PUT")) {
      if (auto st = upsertRoute(req.body); !st.ok()) return answer(400, st.error().text + "\n");
      return jsonAnswer(routes.json());
    }
    if (p.rfind("/admin/routes/", 0) == 0 && req.method == "DELETE") {
      std::string id = p.substr(std::string_view("/admin/routes/").size());
      if (!deleteRoute(id)) return answer(404, "no route " + quote(id) + "\n");
      return jsonAnswer(routes.json());
    }
    if (p == "/admin/connections" && req.method == "GET") {
      std::string body;
      {
        json::Writer w(body);
        w.beginArray();
        for (auto& [id, c] : conns) {
          w.beginObject().field("id", c->id).field("name", c->name).field("cid", c->cid).field("subscriptions", c->subs);
          w.endObject();
        }
        w.endArray();
      }
      return jsonAnswer(std::move(body));
    }
    if (p == "/admin/faults" && req.method == "POST") {
      auto f = json::decodeAs<FaultsRequest>(req.body);
      if (!f.ok()) return answer(400, "bad request: " + f.error().text + "\n");
      if (f->ack_mode) {
        auto m = parseAckMode(*f->ack_mode);
        if (!m.ok()) return answer(400, m.error().text + "\n");
        ack = m.value();
      }
      if (f->refuse_next_dial) {
        if (*f->refuse_next_dial == 0) refuseNext.reset();
        else refuseNext = *f->refuse_next_dial;
      }
      if (f->http_delay_ms) delay = std::chrono::milliseconds(std::max<int64_t>(0, *f->http_delay_ms));
      if (f->http_fail_status) failStatus = *f->http_fail_status;
      size_t dropped = f->drop ? dropConnections(*f->drop) : 0;
      std::string body;
      {
        json::Writer w(body);
        w.beginObject().field("dropped", dropped).endObject();
      }
      return jsonAnswer(std::move(body));
    }
    return answer(404, "not found\n");
  }
};

namespace {

// The server keeps these callbacks; they hold the hub weakly so that the hub and the server
// do not keep each other alive, and each call holds it for its own duration.
asio::awaitable<net::HttpServerResponse> handleEntry(std::weak_ptr<LocalHub::Impl> w, const net::HttpServerRequest& req) {
  auto self = w.lock();
  if (!self) co_return answer(503, "hub stopped\n");
  co_return co_await self->handle(req);
}

asio::awaitable<void> sessionEntry(std::weak_ptr<LocalHub::Impl> w, std::shared_ptr<net::WsConn> ws,
                                   net::HttpServerRequest req) {
  auto self = w.lock();
  if (!self) co_return;
  co_await self->session(std::move(ws), std::move(req));
}

}  // namespace

LocalHub::LocalHub(Executor ex, LocalHubOptions opts) : impl_(std::make_shared<Impl>(ex, std::move(opts))) {
  std::weak_ptr<Impl> w = impl_;
  impl_->server.setHandler([w](const net::HttpServerRequest& req) { return handleEntry(w, req); });
  impl_->server.setWebSocketHandler(
      [w](const net::HttpServerRequest& req) -> std::optional<net::HttpServerResponse> {
        auto self = w.lock();
        if (!self) return answer(503, "hub stopped\n");
        return self->checkUpgrade(req);
      },
      [w](std::shared_ptr<net::WsConn> ws, net::HttpServerRequest req) {
        return sessionEntry(w, std::move(ws), std::move(req));
      });
  impl_->initStatus = setRoutes(impl_->opts.routes);
}

LocalHub::~LocalHub() { impl_->stop(); }

Result<uint16_t> LocalHub::listen(uint16_t port) {
  if (!impl_->initStatus.ok()) return impl_->initStatus.error();
  return impl_->server.listen(port);
}
uint16_t LocalHub::port() const { return impl_->server.port(); }
std::string LocalHub::wsURL() const { return impl_->server.url("ws") + "/ws"; }
std::string LocalHub::httpURL() const { return impl_->server.url("http"); }
void LocalHub::stop() { impl_->stop(); }

Status LocalHub::publish(Envelope env) { return impl_->publishFrom(std::move(env), "", 0); }

void LocalHub::onPublish(std::function<void(const Published&)> fn) { impl_->onPub = std::move(fn); }
std::vector<Published> LocalHub::published() const { return impl_->record; }
std::vector<Envelope> LocalHub::publishedOn(std::string_view topic) const {
  std::vector<Envelope> out;
  for (const auto& p : impl_->record)
    if (p.env.Topic == topic) out.push_back(p.env);
  return out;
}
size_t LocalHub::publishedCount() const { return impl_->record.size(); }

asio::awaitable<Result<Envelope>> LocalHub::waitFor(std::function<bool(const Envelope&)> pred, Clock::duration timeout,
                                                     size_t from) {
  auto self = impl_;
  const auto deadline = Clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < self->record.size(); ++next)
      if (pred(self->record[next].env)) co_return self->record[next].env;
    auto w = co_await self->changed.wait(self->life, deadline);
    if (w == Waker::Wake::timeout) co_return Error("localhub: no matching envelope in time");
    if (w == Waker::Wake::done) co_return Error("localhub: stopped");
  }
}

asio::awaitable<bool> LocalHub::waitUntil(std::function<bool()> cond, Clock::duration timeout) {
  auto self = impl_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) co_return true;
    if (co_await self->changed.wait(self->life, deadline) != Waker::Wake::notified) co_return cond();
  }
}

Status LocalHub::setRoutes(const std::vector<std::string>& routesJSON) {
  std::vector<Route> parsed;
  for (size_t i = 0; i < routesJSON.size(); ++i) {
    auto r = parseRoute(routesJSON[i]);
    if (!r.ok()) return wrap("routes[" + std::to_string(i) + "]", r.error());
    parsed.push_back(std::move(r.value()));
  }
  impl_->routes.setAll(std::move(parsed));
  return {};
}

Status LocalHub::setRoutesJSON(std::string_view arrayJSON) {
  auto r = parseRoutes(arrayJSON);
  if (!r.ok()) return r.error();
  impl_->routes.setAll(std::move(r.value()));
  return {};
}

std::string LocalHub::routesJSON() const { return impl_->routes.json(); }
Status LocalHub::upsertRoute(std::string_view routeJSON) { return impl_->upsertRoute(routeJSON); }
bool LocalHub::deleteRoute(std::string_view routeID) { return impl_->deleteRoute(routeID); }

std::vector<Envelope> LocalHub::replay(std::string_view topic, size_t limit, bool newestFirst) const {
  std::vector<Envelope> out;
  for (const auto& e : impl_->store.replay(topic, limit, newestFirst, impl_->now())) out.push_back(e->env);
  return out;
}
std::vector<std::string> LocalHub::openOrders(std::string_view baseTopic) const { return impl_->orders.open(baseTopic); }
std::vector<Envelope> LocalHub::orderHistory(std::string_view orderID) const {
  std::vector<Envelope> out;
  for (const auto& e : impl_->orders.history(orderID)) out.push_back(e->env);
  return out;
}

size_t LocalHub::dropConnections(std::string_view name) { return impl_->dropConnections(name); }
void LocalHub::refuseNextDial(int status) {
  if (status == 0) impl_->refuseNext.reset();
  else impl_->refuseNext = status;
}
void LocalHub::ackMode(AckMode mode) { impl_->ack = mode; }
void LocalHub::httpDelay(Clock::duration d) { impl_->delay = d; }
void LocalHub::httpFailStatus(int status) { impl_->failStatus = status; }
void LocalHub::httpFailBody(std::string body) { impl_->failBody = std::move(body); }
void LocalHub::ackReason(std::optional<std::string> reason) { impl_->ackReason = std::move(reason); }
void LocalHub::silentAfterAck(bool on) { impl_->silentAfterAck = on; }

std::vector<ConnectionInfo> LocalHub::connections() const {
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : impl_->conns) out.push_back(ConnectionInfo{c->id, c->name, c->cid, c->headers, c->subs, c->pings, c->silent});
  return out;
}

}  // namespace aster::localhub
