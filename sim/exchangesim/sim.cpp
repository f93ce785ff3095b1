/*
 * Ties the simulator together. Impl owns the engine, the HTTP and WebSocket server, and a root
 * context whose cancellation ends the background loops. listen installs server handlers that hold
 * only a weak pointer to Impl and answer 503 once it is gone; the first successful listen also
 * starts the depth, mark and listen-key expiry loops. SimExchange is a thin facade that the
 * program and tests use to read and change engine state, inject faults, and inspect or await
 * recorded requests. stop cancels root, stops the server and closes every session, and the
 * destructor calls it.
 */
#include "exchangesim/sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "exchangesim/connections.hpp"

namespace aster::sim {

namespace {

// These are the awaitables that the server handlers return once Impl no longer exists.
asio::awaitable<HttpServerResponse> gone() { co_return HttpServerResponse{503, {}, "stopped\n"}; }
asio::awaitable<void> noSession() { co_return; }

}  // namespace

SimExchange::Impl::Impl(Executor e, SimOptions o)
    : ex(std::move(e)), engine(std::move(o)), opts(engine.options()), root(Context::background(ex)), server(ex),
      paused(opts.marketPaused) {
  // The engine is given this Impl as its stream sink for the events it produces.
  engine.setStreams(this);
}

void SimExchange::Impl::vlog(std::string_view s) const {
  if (opts.verbose) log::line(s);
}

// ---- timers -----------------------------------------------------------------------------------

asio::awaitable<void> SimExchange::Impl::depthLoop(std::shared_ptr<Impl> self) {
  // Each loop ends when sleepFor returns false, which happens once root is cancelled. While
  // paused, a loop keeps ticking but skips its round. The self pointer keeps Impl alive for as
  // long as the loop runs.
  while (co_await sleepFor(root, opts.depthPeriod))
    if (!paused) engine.depthRound();
}
asio::awaitable<void> SimExchange::Impl::markLoop(std::shared_ptr<Impl> self) {
  while (co_await sleepFor(root, opts.markPeriod))
    if (!paused) engine.markRound();
}
asio::awaitable<void> SimExchange::Impl::keyLoop(std::shared_ptr<Impl> self) {
  // The expiry check runs every quarter of the key validity, clamped to 10 ms..1 s. For example,
  // 60 minutes gives 1 s and 20 ms gives 10 ms.
  auto period = std::clamp<std::chrono::milliseconds>(opts.listenKeyValidity / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(1000));
  while (co_await sleepFor(root, period)) expireKeys();
}

Result<uint16_t> SimExchange::Impl::listen(uint16_t port) {
  // The server is a member of Impl, so a handler holding a shared pointer would keep Impl alive
  // through its own member. The weak pointer avoids that.
  std::weak_ptr<Impl> weak = shared_from_this();
  server.setHandler([weak](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
    auto self = weak.lock();
    if (!self) return gone();
    return self->handleHttp(self, r);
  });
  server.setWebSocketHandler(
      [weak](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
        auto self = weak.lock();
        if (!self) return HttpServerResponse{503, {}, "stopped\n"};
        return self->checkUpgrade(r);
      },
      [weak](std::shared_ptr<net::WsConn> c, HttpServerRequest r) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) return noSession();
        return self->runSession(self, std::move(c), std::move(r));
      });
  // A failed listen returns before the loops start. The listening flag keeps a second listen from
  // starting them twice.
  auto p = server.listen(port);
  if (!p.ok()) return p;
  if (!listening) {
    listening = true;
    auto self = shared_from_this();
    asio::co_spawn(ex, depthLoop(self), asio::detached);
    asio::co_spawn(ex, markLoop(self), asio::detached);
    asio::co_spawn(ex, keyLoop(self), asio::detached);
  }
  return p;
}

void SimExchange::Impl::stop() {
  root.cancel();
  server.stop();
  for (auto& s : sessions) s->conn->close();
}

// ---- SimExchange ------------------------------------------------------------------------------

SimExchange::SimExchange(Executor ex, SimOptions opts) : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}
// Destroying the facade stops the simulator. Coroutines still running hold their own shared
// pointer to Impl.
SimExchange::~SimExchange() { impl_->stop(); }

Result<uint16_t> SimExchange::listen(uint16_t port) { return impl_->listen(port); }
uint16_t SimExchange::port() const { return impl_->server.port(); }
std::string SimExchange::restURL() const { return impl_->server.url("http"); }
std::string SimExchange::wsURL() const { return impl_->server.url("ws"); }
void SimExchange::stop() { impl_->stop(); }

void SimExchange::addInstrument(const InstrumentConfig& ic) { impl_->engine.addInstrument(ic); }

// For an unknown symbol, setters do nothing and getters return 0.
void SimExchange::setPrice(const std::string& symbol, double mid) {
  if (auto* in = impl_->engine.instrument(symbol)) impl_->engine.setPrice(*in, mid);
}
double SimExchange::price(const std::string& symbol) const {
  auto* in = impl_->engine.instrument(symbol);
  return in ? in->mark() : 0;
}
double SimExchange::bestBid(const std::string& symbol) const {
  auto* in = impl_->engine.instrument(symbol);
  return in ? in->px(impl_->engine.bestBidU(*in)) : 0;
}
double SimExchange::bestAsk(const std::string& symbol) const {
  auto* in = impl_->engine.instrument(symbol);
  return in ? in->px(impl_->engine.bestAskU(*in)) : 0;
}
void SimExchange::trade(const std::string& symbol, double price, double qty, bool buyerMaker) {
  auto* in = impl_->engine.instrument(symbol);
  if (!in) return;
  // Price and quantity are converted to integer units at the instrument's precision, so values
  // finer than a unit are lost there.
  impl_->engine.tradeUnits(*in, toUnits(price, in->pp), toUnits(qty, in->qp), buyerMaker);
}
void SimExchange::setFundingRate(const std::string& symbol, double rate) {
  if (auto* in = impl_->engine.instrument(symbol)) in->fundingRate = rate;
}
void SimExchange::settleFunding(const std::string& symbol) {
  if (auto* in = impl_->engine.instrument(symbol)) impl_->engine.settleFunding(*in);
}
int64_t SimExchange::nextFundingTime(const std::string& symbol) const {
  auto* in = impl_->engine.instrument(symbol);
  return in ? in->nextFunding : 0;
}

void SimExchange::pauseMarket(bool paused) { impl_->paused = paused; }
// Runs one depth round and one mark round even while paused, which lets a test drive the market by
// hand.
void SimExchange::stepMarket() {
  impl_->engine.depthRound();
  impl_->engine.markRound();
}
void SimExchange::advanceClock(std::chrono::milliseconds d) {
  impl_->engine.advanceClock(d);
  // Expiry is checked right away, so keys whose validity ended by the new time end at once.
  impl_->expireKeys();
}
int64_t SimExchange::nowMs() const { return impl_->engine.nowMs(); }

void SimExchange::dropMarketConnections() {
  for (auto& s : impl_->sessions)
    if (s->market) s->conn->close();
}
void SimExchange::dropUserStreams(const std::string& listenKey) {
  for (auto& s : impl_->sessions)
    if (!s->market && (listenKey.empty() || s->listenKey == listenKey)) s->conn->close();
}
void SimExchange::refuseNextDials(int n, int status) {
  impl_->refuseDials = n;
  impl_->refuseStatus = status;
}
void SimExchange::delayRest(std::chrono::milliseconds d) { impl_->restDelay = d; }
void SimExchange::overrideRoute(const std::string& method, const std::string& path, int status, std::string body) {
  impl_->overrides[method + " " + path] = {status, std::move(body)};
}
void SimExchange::clearOverrides() { impl_->overrides.clear(); }
void SimExchange::RateLimit(RateLimitFault fault) {
  // A times of zero or less clears the fault instead of setting it.
  if (fault.times > 0) impl_->rateLimitFault = std::move(fault);
  else impl_->rateLimitFault.reset();
}
void SimExchange::sendMalformedMarketEvent(const std::string& text) {
  for (auto& s : impl_->sessions)
    if (s->market) Impl::push(s, text);
}
void SimExchange::sendRawUserEvent(const std::string& listenKey, const std::string& text) {
  for (auto& s : impl_->sessions)
    if (!s->market && (listenKey.empty() || s->listenKey == listenKey)) Impl::push(s, text);
}
void SimExchange::setFaults(const FaultConfig& f) { impl_->engine.setFaults(f); }
FaultConfig SimExchange::faults() const { return impl_->opts.faults; }
FaultCounts SimExchange::faultCounts() const { return impl_->engine.faultCounts(); }
void SimExchange::expireListenKey(const std::string& listenKey) {
  auto it = impl_->keys.find(listenKey);
  if (it == impl_->keys.end()) return;
  // The key's ending is handled at the current engine time before the key is removed. An unknown
  // key is ignored.
  impl_->endListenKey(listenKey, impl_->engine.nowMs());
  impl_->keys.erase(it);
}

std::vector<ReceivedRequest> SimExchange::requests() const {
  return {impl_->received.begin(), impl_->received.end()};
}
// Counts every request handled, including those never recorded or since evicted.
size_t SimExchange::requestCount() const { return impl_->requestTotal; }
void SimExchange::onRequest(std::function<void(const ReceivedRequest&)> fn) { impl_->requestHook = std::move(fn); }

asio::awaitable<Result<ReceivedRequest>> SimExchange::waitForRequest(const Context& ctx,
                                                                     std::function<bool(const ReceivedRequest&)> match,
                                                                     size_t from) {
  // The shared pointer is copied so Impl stays alive while the coroutine is suspended.
  auto impl = impl_;
  for (size_t i = from;;) {
    // from is an absolute index over all recorded requests. With 5 evicted and 3 kept, indexes
    // 5..7 map to entries 0..2, and a from below 5 starts at 5.
    i = std::max(i, impl->receivedDropped);
    for (; i < impl->receivedDropped + impl->received.size(); ++i)
      if (const auto& r = impl->received[i - impl->receivedDropped]; match(r)) co_return r;
    // Sleeps until the next recorded request, then rescans from where it stopped. When the waker
    // reports done, the context's error is returned.
    if (co_await impl->receivedWaker.wait(ctx) == Waker::Wake::done) co_return ctx.err();
  }
}
asio::awaitable<Result<ReceivedRequest>> SimExchange::waitForRequest(const Context& ctx, std::string method,
                                                                     std::string path, size_t from) {
  co_return co_await waitForRequest(
      ctx, [method, path](const ReceivedRequest& r) { return r.method == method && r.path == path; }, from);
}

std::vector<std::string> SimExchange::listenKeys(const std::string& user) const {
  std::vector<std::string> out;
  for (auto& [k, lk] : impl_->keys)
    if (lk.user == lowerASCII(user)) out.push_back(k);
  return out;
}
size_t SimExchange::marketConnections() const {
  return static_cast<size_t>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](auto& s) { return s->market; }));
}
// Every session that is not a market session is counted as a user session.
size_t SimExchange::userConnections() const { return impl_->sessions.size() - marketConnections(); }
std::vector<std::string> SimExchange::subscriptions() const {
  // The set merges topics shared by several sessions and returns them sorted.
  std::set<std::string> all;
  for (auto& s : impl_->sessions)
    if (s->market) all.insert(s->streams.begin(), s->streams.end());
  return {all.begin(), all.end()};
}
AccountView SimExchange::account(const std::string& user) const { return impl_->engine.accountView(user); }
// Adds the amount straight to the account's wallet.
void SimExchange::deposit(const std::string& user, double amount) { impl_->engine.account(user).wallet += amount; }

std::vector<OrderView> SimExchange::orders(const std::string& user) const { return impl_->engine.orderViews(user); }
std::optional<OrderView> SimExchange::order(int64_t id) const { return impl_->engine.orderView(id); }
std::optional<OrderView> SimExchange::orderByClientID(const std::string& user, const std::string& symbol,
                                                      const std::string& cloid) const {
  return impl_->engine.orderByClientID(user, symbol, cloid);
}

}  // namespace aster::sim
