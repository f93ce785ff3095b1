// The local hub's WebSocket side: the upgrade check (faults, bearer key, one live connection
// per service name), the first message, each connection's reader and writer, sub/unsub/pub.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "localhub/hub_state.hpp"

namespace aster::localhub {

namespace {

// What a client sends: {"cmd":"sub"|"unsub","topic":…} or {"cmd":"pub","body":{envelope}}.
struct Frame {
  std::string cmd;
  std::string topic;
  // Kept as raw JSON text and decoded as an envelope only for pub.
  json::RawJSON body;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cmd", &Frame::cmd), json::field("topic", &Frame::topic),
                      json::field("body", &Frame::body)};
  }
};

}  // namespace

// Runs before the WebSocket upgrade: nullopt lets it go ahead, and any response refuses it.
// Stopping and the fault switches are checked before path and key, so a switch refuses even a
// misrouted or unauthorized dial. A named client reserves its name here, before session() runs.
std::optional<net::HttpServerResponse> LocalHub::Impl::checkUpgrade(const net::HttpServerRequest& req) {
  auto refuse = [&](int status, std::string why) {
    if (opts.logConnections) log::printf("localhub: refused {} ({}): {}", req.path, status, why);
    return std::optional<net::HttpServerResponse>(answer(status, why + "\n"));
  };
  if (stopped) return refuse(503, "hub stopping");
  if (refuseAll != 0) return refuse(refuseAll, "refused by fault switch");
  // refuseNext is used up by the one dial it refuses, while refuseAll stays until it is changed.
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
    // The reservation starts out not live, and session() makes it live only if the same connection
    // id still holds it. For example, a holder reserved at t=0 that never connected blocks the
    // name until t=10s, after which a new dial overwrites it.
    names[name] = NameHolder{req.connectionId, Clock::now(), false};
  }
  return std::nullopt;
}

// Builds the control.ack each connection receives first, bent by the ack switch. withhold sends
// nothing, garble sends text that is not an envelope, wrongType sends a control.error, and
// noAckMember leaves Ack out. emptyReason sends an empty reason, and normal uses ackReason when it
// is set, otherwise the cid.
std::optional<std::string> LocalHub::Impl::firstMessage(const Conn& c) const {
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
bool LocalHub::Impl::enqueue(Conn& c, std::shared_ptr<const std::string> text) {
  // A closed connection accepts and discards the message, so callers never treat it as overflow.
  if (c.closed) return true;
  // With maxOutboundQueue 2 and two messages waiting, a third returns false.
  if (c.out.size() >= opts.maxOutboundQueue) return false;
  c.out.push_back(std::move(text));
  // Wakes the writer coroutine, which is the only code that drains out.
  c.wake.notify();
  return true;
}

void LocalHub::Impl::sendError(const std::shared_ptr<Conn>& c, std::string_view message) {
  std::string payload;
  {
    json::Writer w(payload);
    w.beginObject().field("error", message).endObject();
  }
  auto text = std::make_shared<const std::string>(
      encodeEnvelope(newEnvelope(opts.name, "control.error", "control.error", std::move(payload))));
  // An error that cannot be queued ends the connection.
  if (!enqueue(*c, std::move(text))) closeConn(c, "outbound queue full");
}

void LocalHub::Impl::releaseName(const Conn& c) {
  if (c.name.empty()) return;
  auto it = names.find(c.name);
  // The entry is erased only when this connection holds it, so a later client that took over an
  // expired reservation keeps the name.
  if (it != names.end() && it->second.connectionId == c.id) names.erase(it);
}

void LocalHub::Impl::closeConn(const std::shared_ptr<Conn>& c, std::string_view reason) {
  // Repeat calls do nothing, so the reader, the writer and sendError can all end the same
  // connection.
  if (c->closed) return;
  c->closed = true;
  conns.erase(c->id);
  releaseName(*c);
  c->out.clear();
  c->ws->close();
  // Cancelling ctx ends the writer's wait, any stall sleep and the silent wait, so no coroutine of
  // this connection keeps running.
  c->ctx.cancel();
  if (opts.logConnections)
    log::printf("localhub: disconnected name={} cid={}: {}", quote(c->name), c->cid, reason);
  changed.notify();
}

// Runs one upgraded connection: it registers the connection, queues the first message, starts the
// writer, then reads frames until the connection closes. Every path ends in closeConn except the
// early return when the name reservation was lost.
asio::awaitable<void> LocalHub::Impl::session(std::shared_ptr<net::WsConn> ws, net::HttpServerRequest req) {
  auto self = shared_from_this();
  auto c = std::make_shared<Conn>();
  c->id = req.connectionId;
  c->name = req.header("X-Service-Name");
  c->cid = req.header("X-Service-Cid");
  // A client without X-Service-Cid gets a generated cid, which the normal ack then reports back.
  if (c->cid.empty()) c->cid = newID();
  c->headers = std::move(req.headers);
  c->ws = ws;
  // Taken from the hub's life context, so cancelling life reaches every connection.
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
  // Checked after the connection is registered, so closeConn finds the entry in conns to erase.
  if (stopped) {
    closeConn(c, "hub stopping");
    co_return;
  }
  if (opts.logConnections) log::printf("localhub: connected name={} cid={}", quote(c->name), c->cid);
  ws->setPingHandler([c = c.get()](std::string_view) { ++c->pings; });
  // The first message goes through the queue like every other, so the writer stays the
  // connection's only writer and nothing can overtake it.
  if (auto first = firstMessage(*c)) enqueue(*c, std::make_shared<const std::string>(std::move(*first)));
  // In silent mode the connection gets only its first message and gives up its name at once, so
  // the same service can dial again while this one hangs.
  if (silentAfterAck) {
    c->silent = true;
    releaseName(*c);
  }
  // The writer holds its own shared_ptr to the Impl and to the connection, so both outlive this
  // coroutine if it returns first.
  asio::co_spawn(ex, writer(self, c), asio::detached);
  changed.notify();
  if (c->silent) {
    // Not even read: a read would answer the client's pings.
    co_await c->ctx.wait();
    closeConn(c, "closed");
    co_return;
  }

  std::string reason = "closed";
  // A stall holds back the frame a read already waiting returns as well, so nothing sent after
  // the stall began is taken before it ends; a stall may be lengthened while it lasts.
  auto waitStall = [](Conn& conn) -> asio::awaitable<void> {
    // Loops because stalledUntil may move later during the sleep; a false from sleepUntil means
    // ctx was cancelled.
    while (!conn.closed && Clock::now() < conn.stalledUntil)
      if (!co_await sleepUntil(conn.ctx, conn.stalledUntil)) co_return;
  };
  while (!c->closed) {
    co_await waitStall(*c);
    if (c->closed) break;
    auto msg = co_await ws->read();
    if (!msg.ok()) {
      reason = "read: " + msg.error().text;
      break;
    }
    // Checked again after the read, so a frame that arrived during a stall is handled only once
    // the stall ends.
    co_await waitStall(*c);
    if (c->closed) break;
    handleFrame(c, msg.value());
  }
  closeConn(c, reason);
}

// The socket's only writer: it sends out in order, gives each write until writeTimeout, then
// sleeps on wake until enqueue notifies it or ctx is cancelled. A failed write closes the
// connection.
asio::awaitable<void> LocalHub::Impl::writer(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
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

// Every mistake in a client frame is answered with a control.error on the same connection, and the
// connection stays open.
void LocalHub::Impl::handleFrame(const std::shared_ptr<Conn>& c, const std::string& text) {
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
    // Topics are matched as exact strings, so subscribing twice, or unsubscribing from a topic
    // never subscribed, changes nothing.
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
    // The sender's name and connection id go with the envelope, and a refused publish comes back
    // to the sender as an error.
    if (auto st = publishFrom(std::move(env.value()), c->name, c->id); !st.ok()) sendError(c, st.error().text);
    return;
  }
  sendError(c, "unknown cmd " + clip(f.cmd));
}

}  // namespace aster::localhub
