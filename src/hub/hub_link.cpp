#include "hub/hub_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/closer.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/task.hpp"
#include "json/reader.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace aster {

std::string APIKeyHeader(std::string_view key) {
  std::string h = "Bearer ";
  h.append(key);
  return h;
}

net::HttpHeaders ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid) {
  net::HttpHeaders h;
  if (!apiKey.empty()) h.emplace_back("Authorization", APIKeyHeader(apiKey));
  if (!name.empty()) {
    h.emplace_back("X-Service-Name", std::string(name));
    h.emplace_back("X-Protocol-Version", std::string(kProtocolVersion));
  }
  if (!cid.empty()) h.emplace_back("X-Service-Cid", std::string(cid));
  return h;
}

bool usableCid(std::string_view cid) {
  if (cid.empty() || cid.size() > kMaxCidLength) return false;
  if (cid.front() == ' ' || cid.back() == ' ') return false;
  for (char c : cid)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::string plainTextKeyWarning(std::string_view wsURL, std::string_view apiKey) {
  if (apiKey.empty()) return {};
  auto u = net::Url::parse(wsURL);
  if (!u.ok()) return {};
  const std::string scheme = u->scheme();
  if (scheme != "ws" && scheme != "http") return {};
  if (net::isLoopbackHost(u->host())) return {};
  return fmt::format(
      "zentory: WARNING — the hub API key is sent in clear text to {} (plain {}://); use wss:// for a hub that is "
      "not on this machine",
      u->host(), scheme);
}

HubLink::HubLink(OutboundQueue& send, EnvelopeQueue& changes, HubLinkOptions opts)
    : send(send), changesCh(changes), opts_(std::move(opts)) {}

HubLink::HubLink(HubLinkOptions opts)
    : ownSend_(std::make_unique<OutboundQueue>(kOutboundQueueCapacity)),
      ownChanges_(std::make_unique<EnvelopeQueue>(kChangesQueueCapacity)),
      send(*ownSend_),
      changesCh(*ownChanges_),
      opts_(std::move(opts)) {}

std::unique_ptr<HubLink> newAsterConn(OutboundQueue& send, EnvelopeQueue& changes, HubLinkOptions opts) {
  return std::make_unique<HubLink>(send, changes, std::move(opts));
}

void HubLink::addAccountRoute(std::string accountID, std::shared_ptr<EnvelopeQueue> queue, OverflowFn onFull) {
  if (onFull) accountOverflow_[accountID] = std::move(onFull);
  accountRoutes[std::move(accountID)] = std::move(queue);
}

net::WsConn::Counters HubLink::linkCounters() const {
  if (current_) return current_->counters();
  return {};
}

const HubLink::OverflowFn& HubLink::overflowOf(std::string_view accountID) const {
  static const OverflowFn none;
  auto it = accountOverflow_.find(accountID);
  return it == accountOverflow_.end() ? none : it->second;
}

asio::awaitable<void> HubLink::reconnectLoop(const Context& ctx, const Config& cfg) {
  Backoff backoff(cfg.ReconnectBaseMs, cfg.ReconnectMaxMs, opts_.rand, opts_.now);
  co_await aster::reconnectLoop(
      ctx, backoff,
      ReconnectHooks{
          [this, &ctx, &cfg]() { return connect(ctx, cfg); },
          [this](const Error& err, int64_t backoffMs) {
            link_.set(false);
            log::warn("zentory: {} — reconnecting in {}ms", err.text, backoffMs);
          },
      });
}

namespace {
// Never waits: a slow order manager must not stall the hub link. A command that finds its
// account's queue full is still dropped, but never silently: a lost order command must show,
// and the account's overflow callback answers it.
void refuseFull(Envelope env, const HubLink::OverflowFn& onFull) {
  log::error("zentory: orders queue full — dropped {} on {} (id {})", env.Type, env.Topic, env.ID);
  if (onFull) onFull(std::move(env));
}

void handOver(EnvelopeQueue& q, Envelope env, const HubLink::OverflowFn& onFull) {
  if (q.full()) {
    refuseFull(std::move(env), onFull);
    return;
  }
  env.RoutedAt = metrics::nowIfStamped(env.ReadAt);
  (void)q.tryPush(std::move(env));
}
}  // namespace

bool HubLink::routeOf(Envelope& env, EnvelopeQueue*& q, const OverflowFn*& onFull) const {
  // Decoded here once: the envelope carries the payload on to the manager.
  if (!env.Order) {
    OrderPayload p;
    if (json::decode(std::string_view(env.Payload.text), p).ok()) env.Order = std::move(p);
  }
  const bool decoded = env.Order.has_value();
  auto found = [&](const auto& it) {
    q = it->second.get();
    onFull = &overflowOf(it->first);
    return true;
  };
  if (decoded && !env.Order->AccountID.empty()) {
    const std::string& account = env.Order->AccountID;
    auto it = accountRoutes.find(account);
    if (it == accountRoutes.end()) {
      log::warn("zentory: no account for account_id={} — check accounts config", account);
      return false;
    }
    return found(it);
  }
  if (auto it = accountRoutes.find(std::string_view()); it != accountRoutes.end()) return found(it);
  if (accountRoutes.size() == 1) return found(accountRoutes.begin());
  if (accountRoutes.empty()) return false;
  log::warn("zentory: order on {} has no account_id — ambiguous across {} accounts, discarded", env.Topic,
            accountRoutes.size());
  return false;
}

void HubLink::routeOrder(Envelope env) {
  EnvelopeQueue* q = nullptr;
  const OverflowFn* onFull = nullptr;
  if (routeOf(env, q, onFull)) handOver(*q, std::move(env), *onFull);
}

void HubLink::takeFrame(std::string_view text, Clock::time_point readAt) {
  Envelope env;
  if (!json::decode(text, env).ok()) return;
  env.ReadAt = readAt;
  dispatch(std::move(env));
}

namespace {
struct StatusOnly {
  std::string Status;
  static constexpr auto jsonFields() { return std::tuple{json::field("status", &StatusOnly::Status)}; }
};

// An order update the service published itself ("relaying", "open", "partial", "filled",
// "cancelled", "exception"), heard again through its own subscription.
bool isOwnUpdate(const Envelope& env, std::string_view ownName) {
  if (ownName.empty() || env.Source != ownName) return false;
  StatusOnly p;
  if (!json::decode(std::string_view(env.Payload.text), p).ok()) return false;
  static constexpr std::array<std::string_view, 6> kUpdates = {"relaying", "open",      "partial",
                                                               "filled",   "cancelled", "exception"};
  return std::find(kUpdates.begin(), kUpdates.end(), p.Status) != kUpdates.end();
}
}  // namespace

void HubLink::dispatch(Envelope env) {
  const std::string& type = env.Type;
  if (type == "order" || type == "order.sync") {
    // The manager would only skip it; in the queue it would take a command's slot, and when the
    // manager is held up every update the account publishes comes back (a reconnection brings
    // the whole backlog at once) and crowds the strategies' commands out.
    if (isOwnUpdate(env, ownName_)) return;
    if (holding_) {
      if (held_.size() < kMaxHeldCommands) {
        held_.push_back(std::move(env));
        return;
      }
      // Beyond the bound: refused as a full account queue refuses, never lost without a word.
      EnvelopeQueue* q = nullptr;
      const OverflowFn* onFull = nullptr;
      if (routeOf(env, q, onFull)) refuseFull(std::move(env), *onFull);
      return;
    }
    routeOrder(std::move(env));
  } else if (type == "changes") {
    (void)changesCh.tryPush(std::move(env));
  } else if (type == "trading") {
    // Never lost without a word: a full queue (the trading task stalled) is an error to see.
    if (tradingCh.full()) {
      log::error("zentory: trading queue full — dropped trading command on {} (id {}): {}", env.Topic, env.ID,
                 clipText(env.Payload.text));
      return;
    }
    (void)tradingCh.tryPush(std::move(env));
  } else if (type == "control.error") {
    log::warn("zentory: control.error: {}", clipText(env.Payload.text));
  }
}

void HubLink::takeCid(const std::string& reason) {
  if (reason.empty() || usableCid(reason)) {
    currentCid = reason;
    return;
  }
  // It would go back to the hub in a request header: a huge or multi-line value must not.
  log::warn("zentory: control.ack connection id ignored (not printable text of at most {} characters): {}",
            kMaxCidLength, quote(clipText(reason, kMaxCidLength)));
}

Clock::duration HubLink::pingInterval(const Config& cfg) const {
  if (opts_.pingInterval) return *opts_.pingInterval;
  return std::chrono::seconds(cfg.HubPingSeconds > 0 ? cfg.HubPingSeconds : 0);
}

namespace {
// Pings the hub every period until the connection ends; the read deadline that every frame
// from the hub (pongs included) moves forward is what notices a link gone silent. A ping that
// cannot be written ends the pinging: the connection is closed then and the read fails.
asio::awaitable<void> pinger(Context connCtx, std::shared_ptr<net::WsConn> ws, Clock::duration period,
                             Clock::duration writeTimeout) {
  for (;;) {
    if (!co_await sleepFor(connCtx, period)) co_return;
    if (!(co_await ws->ping("", Clock::now() + writeTimeout)).ok()) co_return;
  }
}
}  // namespace

// The most a WebSocket frame header of a client adds to a message: 10 bytes of length form and
// 4 of masking key.
constexpr std::size_t kMaxFrameHeader = 14;
// Bounds of the writer's gathering before a write: passes of the executor, and envelopes ready
// (about a socket write's budget of market data).
constexpr std::size_t kGatherPasses = 32;
constexpr std::size_t kGatherUpTo = 48;

struct HubLink::WriterState {
  bool done = false;
  Waker ended;
};

asio::awaitable<void> HubLink::writer(Context ctx, Context connCtx, std::shared_ptr<net::WsConn> ws,
                                        std::shared_ptr<WriterState> st) {
  // Reused from batch to batch: the frames keep their buffers, and each envelope taken is
  // swapped with the one sent before from the same place, whose memory goes back to the queue.
  std::vector<Envelope> batch;
  std::vector<uint64_t> numbers;  // of the envelopes in batch, for putBack and markWritten
  std::vector<std::string> frames;
  std::vector<std::string_view> views;
  for (;;) {
    if (connCtx.done()) break;
    if (send.empty()) {
      if (co_await send.waitReady(connCtx) == Waker::Wake::done) break;
      continue;
    }
    // Work that can already run (the rest of a burst of events already read, each handed on by
    // a task of its own) adds its envelopes first: one pass of the executor at a time, for as
    // long as a pass adds some. Nothing waits on a timer or on the network, and a lone envelope
    // goes after one pass. A publisher waiting for its envelope to be written (an order's
    // relaying, before the request leaves) is not kept waiting for more.
    for (std::size_t seen = 0, passes = 0;
         send.size() > seen && send.size() < kGatherUpTo && passes < kGatherPasses && !send.writeAwaited(); ++passes) {
      seen = send.size();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (connCtx.done()) break;
    // Every envelope ready now, up to one socket write's budget, goes out as consecutive frames
    // in that write. Each is taken only once it is sure to be in this write: whatever stays
    // queued goes out next, or on the next connection.
    std::size_t n = 0, bytes = 0;
    while (const Envelope* next = send.peek()) {
      if (frames.size() == n) frames.emplace_back();
      std::string& f = frames[n];
      writePubFrame(f, *next);
      const std::size_t add = f.size() + kMaxFrameHeader;
      if (n > 0 && bytes + add > net::WsConn::kBatchBudget) break;
      bytes += add;
      if (batch.size() == n) batch.emplace_back();
      if (numbers.size() == n) numbers.emplace_back();
      send.takeInto(batch[n], numbers[n]);
      ++n;
    }
    if (n == 0) continue;
    views.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
    Status w = co_await ws->writeBatch(views, Clock::now() + opts_.writeTimeout);
    if (!w.ok()) {
      // A write cut short by the cancellation is no news. What must reach the hub goes first on
      // the next connection (part of it may have got through: the hub may see it twice, never
      // miss it); market data of the write is dropped.
      if (!ctx.done()) log::warn("zentory: write: {}", w.error().text);
      const std::size_t mustDeliver =
          static_cast<std::size_t>(std::count_if(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(n),
                                                 [](uint64_t k) { return k != 0; }));
      if (mustDeliver > 0 && !ctx.done()) {
        log::info("zentory: {} envelope(s) of the failed write go out again on the next connection", mustDeliver);
        metrics::envelopesResent(mustDeliver);
      }
      send.putBack(std::span(batch.data(), n), std::span<const uint64_t>(numbers.data(), n));
      ws->close();
      break;
    }
    uint64_t written = 0;
    Clock::time_point writtenAt{};
    for (std::size_t i = 0; i < n; ++i) {
      metrics::envelopePublished(batch[i].Type);
      written = std::max(written, numbers[i]);
      if (batch[i].ReplyReadAt == Clock::time_point{}) continue;
      if (writtenAt == Clock::time_point{}) writtenAt = Clock::now();
      answered_.observe(writtenAt - std::exchange(batch[i].ReplyReadAt, Clock::time_point{}));
    }
    send.markWritten(written);
    // One very large envelope should not pin its copies for the life of the connection.
    for (auto& f : frames)
      if (f.capacity() > net::WsConn::kBatchBudget) std::string().swap(f);
    for (auto& e : batch)
      if (e.Payload.text.capacity() > net::WsConn::kBatchBudget) e = Envelope{};
  }
  st->done = true;
  st->ended.notify();
}

asio::awaitable<void> HubLink::takeOver(Context ctx) {
  co_await takeOver_(ctx);
  log::info("zentory: take-over reconciliation done: {} held command(s) handed over", held_.size());
  // With the waiting push, oldest first: a burst larger than an account's queue waits for its
  // manager instead of overflowing it. Commands read meanwhile join the end of held_, so none
  // overtakes a held one.
  while (!held_.empty()) {
    Envelope env = std::move(held_.front());
    held_.pop_front();
    EnvelopeQueue* q = nullptr;
    const OverflowFn* onFull = nullptr;
    if (!routeOf(env, q, onFull)) continue;
    env.RoutedAt = metrics::nowIfStamped(env.ReadAt);
    if (!co_await q->push(std::move(env), ctx)) break;  // shutting down
  }
  held_.clear();
  holding_ = false;
}

asio::awaitable<Status> HubLink::connect(const Context& ctx, const Config& cfg) {
  ownName_ = cfg.Name;
  net::WsDialOptions dopts;
  dopts.headers = ConnectHeaders(cfg.ZentoryAPIKey, cfg.Name, currentCid);
  dopts.handshakeTimeout = opts_.dialTimeout;
  dopts.readLimit = opts_.readLimit;
  dopts.readBufferBytes = kHubReadBufferBytes;
  auto dialed = co_await net::WsConn::dial(ctx, cfg.ZentoryWSURL, std::move(dopts));
  if (!dialed.ok()) {
    if (ctx.done()) co_return Status::success();
    const Error& err = dialed.error();
    if (err.status == 409 && !connectedBefore_) ++refusedDials_;
    if (err.status == 409 || err.status == 400) {
      log::error(
          "zentory: REJECTED ({}): dial refused for service {} — check for a duplicate process or a misconfigured "
          "name; will keep retrying",
          err.status, quote(cfg.Name));
    }
    co_return wrap("dial", err);
  }
  std::shared_ptr<net::WsConn> ws = std::move(dialed.value());
  current_ = ws;
  // Closed on every way out; the cancellation closes it at once so that any blocked read or
  // write returns, the handshake and subscriptions included.
  const CloseOnExit closer{ws.get()};
  Registration closeOnCancel = ctx.onDone([raw = ws.get()] { raw->close(); });

  ws->setReadDeadline(Clock::now() + opts_.handshakeTimeout);
  auto first = co_await ws->read();
  if (!first.ok()) {
    if (ctx.done()) co_return Status::success();
    co_return wrap("handshake", first.error());
  }
  ws->setReadDeadline(std::nullopt);
  Envelope ack;
  if (!json::decode(std::string_view(first.value()), ack).ok()) ack.Type.clear();
  if (ack.Type != "control.ack") co_return Error("expected control.ack, got type=" + quote(ack.Type));
  if (ack.Ack) takeCid(ack.Ack->Reason);

  const std::array<std::string, 3> topics{"order." + cfg.Venue + ".>", "changes." + cfg.Venue + ".>",
                                          "expiry." + cfg.Venue + ".>"};
  for (const auto& topic : topics) {
    Status st = co_await ws->write(encodeSubFrame(topic), Clock::now() + opts_.writeTimeout);
    if (!st.ok()) {
      if (ctx.done()) co_return Status::success();
      co_return wrap("subscribe " + topic, st.error());
    }
  }
  log::info("zentory: connected cid={}", currentCid);
  if (!connectedBefore_ && refusedDials_ > 0 && takeOver_) {
    // Another instance held the name until now: what it placed is tracked before any command.
    log::info("zentory: connected after {} refused dial(s): reconciling open orders before taking commands",
              refusedDials_);
    holding_ = true;
    asio::co_spawn(ctx.executor(), takeOver(ctx), onTaskEnd);
  }
  connectedBefore_ = true;

  // Liveness: any frame from the hub, pongs and pings included, moves the read deadline; three
  // ping periods of silence end the read ("read: i/o timeout") as a broken link would.
  const Clock::duration ping = pingInterval(cfg);
  const Clock::duration silence = 3 * ping;
  if (ping > Clock::duration::zero()) {
    auto alive = [raw = ws.get(), silence](std::string_view) { raw->setReadDeadline(Clock::now() + silence); };
    ws->setPongHandler(alive);
    ws->setPingHandler(alive);
    ws->setReadDeadline(Clock::now() + silence);
  }

  // The writer and the pinger end with the read loop (connCtx) or the cancellation (its parent).
  Context connCtx = ctx.withCancel();
  auto wstate = std::make_shared<WriterState>();
  send.setLinkUp(true);
  link_.set(true);
  asio::co_spawn(ctx.executor(), writer(ctx, connCtx, ws, wstate), onTaskEnd);
  if (ping > Clock::duration::zero())
    asio::co_spawn(ctx.executor(), pinger(connCtx, ws, ping, opts_.writeTimeout), onTaskEnd);

  Status result;
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg.ok()) {
      if (!ctx.done()) result = wrap("read", msg.error());
      break;
    }
    const auto readAt = metrics::frameReadAt();
    if (ping > Clock::duration::zero()) ws->setReadDeadline(Clock::now() + silence);
    takeFrame(msg.value(), readAt);
  }

  send.setLinkUp(false);
  connCtx.cancel();
  ws->close();
  // Wait for the writer so that two connections never write at once and `this` outlives it.
  auto waitCtx = Context::background(ctx.executor());
  while (!wstate->done) co_await wstate->ended.wait(waitCtx);
  co_return result;
}

}  // namespace aster
