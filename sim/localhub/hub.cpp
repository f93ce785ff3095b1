/*
 * Implements the hub's publishing path, route changes, fault switches and the public LocalHub
 * interface, all forwarding to one shared Impl. publishFrom handles every publication, whether
 * from a client, the library API or the hub itself: it encodes the envelope once, stores it when
 * it qualifies, queues the same text to each matching subscriber, and then records it and wakes
 * waiters on `changed`. The constructor gives the server callbacks that reach Impl only through a
 * weak pointer. The destructor and stop() close the connections, stop the server and cancel
 * `life`. waitFor and waitUntil check the record or a condition and sleep on `changed` between
 * checks.
 */
#include "localhub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "localhub/hub_state.hpp"

namespace aster::localhub {

// Looks the name up by exact, case-sensitive match: "garble" gives AckMode::garble, while "Garble"
// or any other unlisted name gives an error that quotes it.
Result<AckMode> parseAckMode(std::string_view name) {
  static const std::pair<std::string_view, AckMode> modes[] = {
      {"normal", AckMode::normal},           {"withhold", AckMode::withhold},
      {"garble", AckMode::garble},           {"wrongType", AckMode::wrongType},
      {"noAckMember", AckMode::noAckMember}, {"emptyReason", AckMode::emptyReason}};
  for (const auto& [n, m] : modes)
    if (n == name) return m;
  return Error("unknown ack mode " + quote(name));
}

// ---- publishing

Status LocalHub::Impl::publishFrom(Envelope env, std::string_view from, uint64_t connectionId) {
  // After stop, every publication is refused, including those from the library API and route
  // changes.
  if (stopped) return Error("hub stopped");
  // A concrete topic may not contain wildcard elements. Only the first 64 characters of a bad
  // topic are quoted.
  if (!validTopic(env.Topic)) return Error("invalid topic " + clip(env.Topic));
  auto s = std::make_shared<StoredEnvelope>();
  s->env = std::move(env);
  s->text = encodeEnvelope(s->env);
  s->receivedAt = now();
  // serial grows by one for each accepted publication. DurableStore relies on later envelopes
  // having higher serials to recognise stale arrival entries.
  s->serial = ++serial;
  StoredPtr stored = s;
  const Envelope& e = stored->env;
  if (opts.logEnvelopes)
    log::printf("localhub: pub from={} topic={} type={} id={}", quote(from), e.Topic, e.Type, e.ID);

  if (keepsEnvelope(e)) store.add(stored);
  if (isOrderTopic(e.Topic)) orders.add(stored);

  // This is an aliasing pointer: each outbound queue shares ownership of the whole StoredEnvelope,
  // so the encoded text needs no second copy.
  std::shared_ptr<const std::string> text(stored, &stored->text);
  // Targets are gathered before any connection is closed, so closing a slow subscriber never
  // happens while conns is being walked.
  std::vector<std::shared_ptr<Conn>> targets;
  for (auto& [id, c] : conns) {
    for (const auto& p : c->subs) {
      if (topicMatches(p, e.Topic)) {
        targets.push_back(c);
        // A connection with several matching patterns still gets the envelope only once.
        break;
      }
    }
  }
  for (auto& c : targets) {
    // enqueue fails when the connection's queue is at maxOutboundQueue. That subscriber is closed
    // instead of holding up the publisher.
    if (!enqueue(*c, text)) {
      if (opts.logConnections) log::printf("localhub: dropping slow subscriber name={}", quote(c->name));
      closeConn(c, "outbound queue full");
    }
  }

  // Recording, waking and the callback come after delivery, so waiters and onPub see an envelope
  // only once it has been queued to every subscriber.
  Published p{e, std::string(from), connectionId};
  if (opts.recordPublished) record.push_back(p);
  changed.notify();
  if (onPub) onPub(p);
  return {};
}

Status LocalHub::Impl::publishChanges(const Route& r, bool deleted) {
  // A route with venue "bx" and id "r1" is announced on "changes.bx.route.r1", with opts.name as
  // its source. The empty `from` and connection id 0 mark it as made by the hub.
  return publishFrom(newEnvelope(opts.name, "changes", changesTopicFor(r), changesPayloadFor(r, deleted)), "", 0);
}

Status LocalHub::Impl::upsertRoute(std::string_view text) {
  auto r = parseRoute(text);
  if (!r.ok()) return r.error();
  // Venue and topic are checked before storing, so a route that could not be announced is never
  // added. For example, an id containing a space fails the topic check.
  if (r->venue.empty()) return Error("route " + quote(r->id) + " has no venue");
  if (!validTopic(changesTopicFor(*r))) return Error("route id " + clip(r->id) + " cannot be part of a topic");
  routes.upsert(r.value());
  // The route is already stored when this publishes, so on a stopped hub the route stays in the
  // table even though an error is returned.
  return publishChanges(r.value(), false);
}

bool LocalHub::Impl::deleteRoute(std::string_view id) {
  auto r = routes.remove(id);
  // This returns false only when no route has this id. The result of the announcement does not
  // affect the return value.
  if (!r) return false;
  // A route without a venue reaches no service, so there is nobody to tell.
  if (!r->venue.empty() && validTopic(changesTopicFor(*r))) (void)publishChanges(*r, true);
  return true;
}

size_t LocalHub::Impl::dropConnections(std::string_view name) {
  std::vector<std::shared_ptr<Conn>> victims;
  // An empty name selects every connection. Victims are collected first and closed afterwards,
  // outside the walk over conns.
  for (auto& [id, c] : conns)
    if (name.empty() || c->name == name) victims.push_back(c);
  for (auto& c : victims) closeConn(c, "dropped by fault switch");
  return victims.size();
}

size_t LocalHub::Impl::stallReading(std::string_view name, Clock::duration d) {
  size_t n = 0;
  for (auto& [id, c] : conns) {
    if (!name.empty() && c->name != name) continue;
    // A later call replaces the deadline, so a zero duration ends an existing stall at once.
    c->stalledUntil = Clock::now() + d;
    ++n;
    if (opts.logConnections)
      log::printf("localhub: not reading name={} cid={} for {} ms", quote(c->name), c->cid,
                  std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  return n;
}

void LocalHub::Impl::stop() {
  // The flag makes any second call do nothing, for example the destructor after an explicit
  // stop().
  if (stopped) return;
  stopped = true;
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [id, c] : conns) all.push_back(c);
  for (auto& c : all) closeConn(c, "hub stopping");
  server.stop();
  // Cancelling `life` last is what lets the waits in waitFor and waitUntil return, with
  // Wake::done.
  life.cancel();
}
namespace {

// The server keeps these callbacks; they hold the hub weakly so that the hub and the server
// do not keep each other alive, and each call holds it for its own duration.
asio::awaitable<net::HttpServerResponse> handleEntry(std::weak_ptr<LocalHub::Impl> w, const net::HttpServerRequest& req) {
  auto self = w.lock();
  // A request that arrives after the hub is gone is answered with 503 instead of touching freed
  // state.
  if (!self) co_return answer(503, "hub stopped\n");
  // `self` keeps Impl alive across the suspension.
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
  // Each callback captures only the weak pointer `w`.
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
  // A bad entry in opts.routes does not throw. Its status is kept and returned later by listen().
  impl_->initStatus = setRoutes(impl_->opts.routes);
}

LocalHub::~LocalHub() { impl_->stop(); }

Result<uint16_t> LocalHub::listen(uint16_t port) {
  // The hub refuses to bind when the constructor's routes failed to parse.
  if (!impl_->initStatus.ok()) return impl_->initStatus.error();
  return impl_->server.listen(port);
}
uint16_t LocalHub::port() const { return impl_->server.port(); }
std::string LocalHub::wsURL() const { return impl_->server.url("ws") + "/ws"; }
std::string LocalHub::httpURL() const { return impl_->server.url("http"); }
void LocalHub::stop() { impl_->stop(); }

Status LocalHub::publish(Envelope env) { return impl_->publishFrom(std::move(env), "", 0); }

void LocalHub::onPublish(std::function<void(const Published&)> fn) { impl_->onPub = std::move(fn); }
// This returns a copy of the whole record. The record is empty when recordPublished is off.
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
  // Holding this shared pointer keeps Impl alive while the coroutine is suspended.
  auto self = impl_;
  // The deadline is fixed once, so repeated wakeups do not extend the total wait.
  const auto deadline = Clock::now() + timeout;
  size_t next = from;
  for (;;) {
    // `next` persists across wakeups, so each recorded envelope is tested only once. Passing from
    // = publishedCount() considers only envelopes published after the call.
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
    // On timeout or stop the condition gets one last check, so a state reached right at the
    // deadline still counts as true.
    if (co_await self->changed.wait(self->life, deadline) != Waker::Wake::notified) co_return cond();
  }
}

Status LocalHub::setRoutes(const std::vector<std::string>& routesJSON) {
  std::vector<Route> parsed;
  // Every entry is parsed before the table is replaced, so one bad entry leaves the old routes in
  // place. Unlike upsertRoute, this checks no venue and announces nothing.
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
  // A limit of 0 means no limit. Envelopes whose TTL has expired are skipped, measured against the
  // hub's clock.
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
void LocalHub::refuseDials(int status) { impl_->refuseAll = status; }

void LocalHub::refuseNextDial(int status) {
  // A status of 0 clears a pending refusal rather than refusing with status 0.
  if (status == 0) impl_->refuseNext.reset();
  else impl_->refuseNext = status;
}
void LocalHub::ackMode(AckMode mode) { impl_->ack = mode; }
void LocalHub::httpDelay(Clock::duration d) { impl_->delay = d; }
void LocalHub::httpFailStatus(int status) { impl_->failStatus = status; }
void LocalHub::httpFailBody(std::string body) { impl_->failBody = std::move(body); }
void LocalHub::ackReason(std::optional<std::string> reason) { impl_->ackReason = std::move(reason); }
void LocalHub::silentAfterAck(bool on) { impl_->silentAfterAck = on; }
size_t LocalHub::stallReading(std::string_view name, Clock::duration d) { return impl_->stallReading(name, d); }

std::vector<ConnectionInfo> LocalHub::connections() const {
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : impl_->conns) out.push_back(ConnectionInfo{c->id, c->name, c->cid, c->headers, c->subs, c->pings, c->silent,
                                 Clock::now() < c->stalledUntil});
  return out;
}

}  // namespace aster::localhub
