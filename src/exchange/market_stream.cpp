#include "exchange/market_stream.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/closer.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "net/websocket.hpp"

namespace aster {

int bookDepthLevel(int64_t bookDepth) {
  if (bookDepth > 10) return 20;
  if (bookDepth > 5) return 10;
  return 5;
}

namespace {

template <class Sub>
std::vector<std::string> symbolsOf(const std::vector<Sub>& subs) {
  std::vector<std::string> out;
  out.reserve(subs.size());
  for (const auto& s : subs) out.push_back(s.asterSymbol);
  return out;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resets a reused record so that keys missing from the next message read as zero, keeping the
// capacity of its lists.
void clearEvent(AsterDepthEvent& ev) {
  ev.EventType.clear();
  ev.EventTime = 0;
  ev.Symbol.clear();
  ev.Bids.clear();
  ev.Asks.clear();
}
void clearEvent(AsterAggTradeEvent& ev) {
  ev.EventType.clear();
  ev.EventTime = 0;
  ev.Symbol.clear();
  ev.TradeID = 0;
  ev.Price.clear();
  ev.Qty.clear();
  ev.TradeTime = 0;
  ev.IsBuyerMaker = false;
}
void clearEvent(AsterMarkPriceEvent& ev) {
  ev.EventType.clear();
  ev.EventTime = 0;
  ev.Symbol.clear();
  ev.MarkPrice.clear();
  ev.IndexPrice.clear();
  ev.EstSettlePrice.clear();
  ev.FundingRate.clear();
  ev.NextFundingTime = 0;
}

}  // namespace

std::vector<std::string> streamNames(const std::vector<DepthSub>& depthSubs, const std::vector<TradeSub>& tradeSubs,
                                     const std::vector<MarkPriceSub>& markPriceSubs, int depth) {
  std::vector<std::string> names;
  names.reserve(depthSubs.size() + tradeSubs.size() + markPriceSubs.size());
  for (const auto& s : depthSubs) names.push_back(fmt::format("{}@depth{}@100ms", lowerASCII(s.asterSymbol), depth));
  for (const auto& s : tradeSubs) names.push_back(fmt::format("{}@aggTrade", lowerASCII(s.asterSymbol)));
  std::unordered_set<std::string> seen;
  for (const auto& s : markPriceSubs) {
    std::string l = lowerASCII(s.asterSymbol);
    if (!seen.insert(l).second) continue;
    names.push_back(fmt::format("{}@markPrice@1s", l));
  }
  return names;
}

std::string subscribeMessage(int64_t idMs, const std::vector<std::string>& params) {
  std::string out;
  {
    json::Writer w(out);
    w.beginObject().key("id").integer(idMs).key("method").string("SUBSCRIBE").key("params").beginArray();
    for (const auto& p : params) w.string(p);
    w.endArray().endObject();
  }
  return out;
}

MarketStream::MarketStream(Config cfg, int depth, StreamHealth health, MarketStreamOptions opts)
    : cfg_(std::move(cfg)), depth_(depth), health_(std::move(health)), opts_(std::move(opts)),
      lag_(metrics::streamLag("market")) {
  buf_.reserve(4096 + json::kInputPadding);
}

MarketStream::~MarketStream() = default;

std::unique_ptr<MarketStream> newAsterWS(const Config& cfg, int depth, StreamHealth health, MarketStreamOptions opts) {
  return std::make_unique<MarketStream>(cfg, depth, std::move(health), std::move(opts));
}

metrics::Counter MarketStream::receivedOf(const std::string& asterSymbol, std::string_view kind,
                                     metrics::Counter* dropped) const {
  if (!metrics::on()) return {};
  std::string_view hubSymbol = asterSymbol;
  for (const auto& s : cfg_.Symbols)
    if (s.AsterSymbol == asterSymbol) hubSymbol = s.Symbol;
  auto m = metrics::market(hubSymbol);
  *dropped = m.dropped;
  return kind == "depth" ? m.depth : kind == "trade" ? m.trade : m.mark;
}

void MarketStream::subscribeDepth(std::string asterSymbol, DepthEventQueue& ch) {
  auto& s = depthSubs_.emplace_back(DepthSub{std::move(asterSymbol), &ch});
  s.received = receivedOf(s.asterSymbol, "depth", &s.dropped);
}
void MarketStream::subscribeAggTrade(std::string asterSymbol, AggTradeQueue& ch) {
  auto& s = tradeSubs_.emplace_back(TradeSub{std::move(asterSymbol), &ch});
  s.received = receivedOf(s.asterSymbol, "trade", &s.dropped);
}
void MarketStream::subscribeMarkPrice(std::string asterSymbol, MarkPriceQueue& ch) {
  auto& s = markPriceSubs_.emplace_back(MarkPriceSub{std::move(asterSymbol), &ch});
  s.received = receivedOf(s.asterSymbol, "mark", &s.dropped);
}

std::vector<std::string> MarketStream::depthSymbols() const { return symbolsOf(depthSubs_); }
std::vector<std::string> MarketStream::tradeSymbols() const { return symbolsOf(tradeSubs_); }
std::vector<std::string> MarketStream::markPriceSymbols() const { return symbolsOf(markPriceSubs_); }
std::vector<std::string> MarketStream::streamNames() const {
  return aster::streamNames(depthSubs_, tradeSubs_, markPriceSubs_, depth_);
}

asio::awaitable<Status> MarketStream::writeJSON(std::string text) {
  // Hold our own reference: the connection may be cleared while the write waits.
  auto c = conn_;
  if (!c) co_return Error("not connected");
  co_return co_await c->write(std::move(text));
}

asio::awaitable<Status> MarketStream::subscribeAll() {
  auto names = streamNames();
  if (names.empty()) co_return Status::success();
  int64_t id = opts_.nowMs ? opts_.nowMs() : unixMillis();
  co_return co_await writeJSON(subscribeMessage(id, names));
}

asio::awaitable<Status> MarketStream::connect(const Context& ctx) {
  net::WsDialOptions dopts;
  dopts.readBufferBytes = kMarketReadBufferBytes;
  auto dialed = co_await net::WsConn::dial(ctx, cfg_.AsterWSURL + "/ws", std::move(dopts));
  if (!dialed.ok()) co_return wrap("dial", dialed.error());
  std::shared_ptr<net::WsConn> conn = std::move(dialed.value());
  conn_ = conn;

  // Every way out forgets the connection, then closes it (the guards end in reverse order).
  const CloseOnExit closer{conn};
  struct Forget {
    MarketStream* self;
    const net::WsConn* conn;
    ~Forget() {
      if (self->conn_.get() == conn) self->conn_.reset();
    }
  } forget{this, conn.get()};

  // A ping proves the connection alive: push the read deadline out. The pong is sent by the
  // connection itself (with its own write deadline).
  conn->setPingHandler([c = conn.get(), timeout = opts_.readTimeout](std::string_view) {
    c->setReadDeadline(Clock::now() + timeout);
  });

  if (auto st = co_await subscribeAll(); !st.ok()) co_return wrap("subscribe", st.error());

  log::info("aster_ws: connected — depth({})={} aggTrade={} markPrice={}", depth_, formatList(depthSymbols()),
            formatList(tradeSymbols()), formatList(markPriceSymbols()));
  if (health_) health_(true);

  // The closer: when the cancellation is raised the connection is closed so a blocked read returns.
  auto closeOnCancel = ctx.onDone([conn] { conn->close(); });

  co_return co_await readPump(ctx, conn);
}

asio::awaitable<Status> MarketStream::readPump(const Context& ctx, const std::shared_ptr<net::WsConn>& conn) {
  for (;;) {
    if (ctx.done()) co_return Status::success();
    conn->setReadDeadline(Clock::now() + opts_.readTimeout);
    // Read into the one message buffer the stream keeps: no allocation per message.
    Status st = co_await conn->read(buf_);
    if (!st.ok()) {
      if (ctx.done()) co_return Status::success();
      co_return wrap("read", st.error());
    }
    dispatchHeld();
    // The frames that came with it, a bounded number per turn so other tasks keep their share
    // of the loop: the symbols' publishers then find several events each, and the hub writer
    // several envelopes per write. The burst also stops when a queue is half full, so that its
    // publisher runs before the queue could overflow.
    crowded_ = false;
    for (int i = 0; i < kBurstMessages && !crowded_ && !ctx.done() && conn->readBuffered(buf_); ++i)
      dispatchHeld();
  }
}

asio::awaitable<void> MarketStream::run(const Context& ctx) {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs, opts_.rand, opts_.now);
  co_await reconnectLoop(ctx, backoff,
                         ReconnectHooks{[this, &ctx]() { return connect(ctx); }, reportReconnect("aster_ws", health_)});
}

// The type of the message held in buf_, read with the reader's rules for an event's head.
MarketStream::EventKind MarketStream::peekEventType() {
  if (!reader_.readEventHead(buf_, head_)) return EventKind::none;
  return kindOf(head_.type);
}

namespace {

// Offers ev to the queues of its symbol; crowded is set when one of them is half full or more.
// With one queue (not `all`) ev is swapped in, and holds the slot's old memory afterwards.
template <class Ev, class Sub>
void offer(Ev& ev, std::vector<Sub>& subs, bool all, uint64_t& dropped, bool& crowded) {
  bool counted = false;  // an event offered to several queues is received once
  for (auto& s : subs) {
    if (s.asterSymbol != ev.Symbol) continue;
    if (!counted) s.received.inc();
    counted = true;
    // Into the queue's free slot, whose memory the consumer handed back: no allocation.
    if (s.ch->full() || !(all ? s.ch->tryPushCopy(ev) : s.ch->tryPushSwap(ev))) {
      ++dropped;
      s.dropped.inc();
    }
    if (2 * s.ch->size() >= s.ch->capacity()) crowded = true;
    if (!all) return;
  }
}

}  // namespace

template <class Ev, class Sub>
void MarketStream::decodeAndOffer(Ev& ev, std::string_view type, bool typeKnown, std::vector<Sub>& subs, bool all) {
  clearEvent(ev);
  auto st = reader_.decode(buf_, ev);
  // A message that merely starts like an event is decoded first; when it does not decode, or
  // a later "e" changed its type, the type check decides what it is.
  if (!typeKnown && (!st.ok() || ev.EventType != type)) {
    EventKind k = peekEventType();
    if (k == EventKind::none) return;
    if (k != kindOf(type)) {
      dispatchKind(k);
      return;
    }
  }
  if (!st.ok()) {
    log::warn("aster_ws: {} parse: {}", type, st.error().text);
    return;
  }
  metrics::observeLagMs(lag_, ev.EventTime);
  offer(ev, subs, all, dropped_, crowded_);
}

MarketStream::EventKind MarketStream::kindOf(std::string_view type) {
  if (type == "depthUpdate") return EventKind::depth;
  if (type == "aggTrade") return EventKind::aggTrade;
  if (type == "markPriceUpdate") return EventKind::markPrice;
  return EventKind::none;
}

void MarketStream::dispatchKind(EventKind k) {
  switch (k) {
    case EventKind::none:
      return;
    case EventKind::depth:
      return decodeAndOffer(depthEv_, "depthUpdate", true, depthSubs_, false);
    case EventKind::aggTrade:
      return decodeAndOffer(tradeEv_, "aggTrade", true, tradeSubs_, false);
    case EventKind::markPrice:
      return decodeAndOffer(markEv_, "markPriceUpdate", true, markPriceSubs_, true);
  }
}

void MarketStream::dispatch(std::string_view data) {
  // One padded copy that both the type check and the typed decode read in place.
  if (buf_.capacity() < data.size() + json::kInputPadding) buf_.reserve(data.size() + json::kInputPadding);
  buf_.assign(data);
  dispatchHeld();
}

void MarketStream::dispatchHeld() {
  // The exchange writes "e" first: then the event is parsed once, straight into its record.
  switch (kindOf(json::leadingEventType(buf_))) {
    case EventKind::depth:
      return decodeAndOffer(depthEv_, "depthUpdate", false, depthSubs_, false);
    case EventKind::aggTrade:
      return decodeAndOffer(tradeEv_, "aggTrade", false, tradeSubs_, false);
    case EventKind::markPrice:
      return decodeAndOffer(markEv_, "markPriceUpdate", false, markPriceSubs_, true);
    case EventKind::none:
      return dispatchKind(peekEventType());
  }
}

}  // namespace aster
