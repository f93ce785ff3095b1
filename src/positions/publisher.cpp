/*
 * Runs one account's position publisher as a single coroutine. It first applies REST snapshots of
 * positions, account info and funding income, then loops, serving account updates, mark prices,
 * fee deltas, refresh requests, REST refresh results and two periodic ticks one at a time. The
 * publisher's state is changed only by start and the loop: position payloads, fee totals, funding,
 * mark samples and account info. The one piece of concurrent work, refreshTask, only reads the
 * exchange and hands its result back through a one-slot queue. Each position change republishes
 * that position on every route of its symbol and then republishes the account payload.
 */
#include "positions/publisher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/ticker.hpp"
#include "exchange/aster_clock.hpp"
#include "orders/orders.hpp"

namespace aster {

// Preference order: a real mark sample no older than freshness, then the live book mid, then the
// last trade, then a stale real sample. The default LiveMark comes back only when none of these
// exists. Example: with a freshness of 5 s, a sample that is 7 s old loses to a mid of 101.
LiveMark resolveLiveMark(const MarkSample& sample, bool hasSample, const LivePriceState* live,
                         Clock::time_point now, Clock::duration freshness) {
  if (hasSample && now - sample.at <= freshness) return {sample.price, true};
  LivePrice lp = livePriceOf(live);
  if (lp.mid > 0) return {lp.mid, true};
  if (lp.last > 0) return {lp.last, true};
  if (hasSample) return {sample.price, true};
  return {};
}

namespace {

const LivePriceState* liveStateOf(const LivePriceMap& livePrices, std::string_view symbol) {
  auto it = livePrices.find(std::string(symbol));
  return it == livePrices.end() ? nullptr : it->second.get();
}

LiveMark liveMarkFor(const RealMarkMap& realMarks, const LivePriceMap& livePrices, std::string_view symbol,
                     Clock::time_point now, Clock::duration freshness) {
  auto it = realMarks.find(symbol);
  bool has = it != realMarks.end();
  // A missing sample is passed as a default MarkSample with hasSample false, and resolveLiveMark
  // reads the sample's fields only when hasSample is true.
  return resolveLiveMark(has ? it->second : MarkSample{}, has, liveStateOf(livePrices, symbol), now, freshness);
}

// A duration the way the log lines print it: "5s", "1.5s", "250ms".
std::string durationText(Clock::duration d) {
  using namespace std::chrono;
  // Zero takes the seconds branch, so it prints with an s suffix rather than ms.
  if (d >= seconds(1) || d == Clock::duration::zero())
    return formatG(duration_cast<duration<double>>(d).count()) + "s";
  return formatG(duration_cast<duration<double, std::milli>>(d).count()) + "ms";
}

using RestResultQueue = Queue<RestRefreshResult>;

class PositionPublisher {
 public:
  // A null route set is replaced by a fresh empty one, so routes_ can be dereferenced anywhere
  // without a check.
  PositionPublisher(Context ctx, Config cfg, AccountConfig acct, std::shared_ptr<RouteSet> routes,
                    std::shared_ptr<ExchangeClient> exchange, std::shared_ptr<AccountUpdateQueue> accountCh,
                    std::shared_ptr<MarkPriceQueue> markCh, std::shared_ptr<FeeQueue> feeCh,
                    const LivePriceMap& livePrices, OutboundQueue& send,
                    std::shared_ptr<PositionsMap> positions, PositionPublisherOptions opts)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        acct_(std::move(acct)),
        routes_(routes ? std::move(routes) : newRouteSet()),
        exchange_(std::move(exchange)),
        accountCh_(std::move(accountCh)),
        markCh_(std::move(markCh)),
        feeCh_(std::move(feeCh)),
        livePrices_(livePrices),
        send_(send),
        positions_(std::move(positions)),
        opts_(std::move(opts)),
        asterToZentory_(buildAsterToZentory(cfg_)),
        funding_(newFundingTracker()) {}

  asio::awaitable<void> run() {
    // start runs to completion before the loop serves anything, so the first events already see
    // the REST snapshot applied.
    co_await start();
    co_await loop();
  }

 private:
  // opts_.now replaces the clock for mark freshness and durable-write timing only; the loop's
  // tickers read the steady Clock::now directly.
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  int64_t fundingStartMs() const {
    // A time sent to the exchange: on its clock.
    int64_t nowMs = opts_.unixMs ? opts_.unixMs() : exchangeNowMs();
    // Example: a one-hour window gives the exchange's now minus 3 600 000 ms.
    return nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(fundingIncomeWindow).count();
  }
  void observe(PublisherEvent e) const {
    if (opts_.observe) opts_.observe(e);
  }

  asio::awaitable<void> publishAccountNow(bool durable) {
    co_await publishAccount(ctx_, cfg_, acct_, accountInfo_, state_, durable, send_);
  }

  asio::awaitable<void> start() {
    // This first account payload is published before any REST call, so the account topic gets a
    // payload even when the exchange cannot be reached.
    co_await publishAccountNow(false);
    if (exchange_) {
      auto risk = co_await exchange_->fetchPositionRisk(ctx_);
      if (!risk.ok()) {
        log::warn("positions: positionRisk fetch failed: {}", risk.error().text);
      } else {
        // Positions are applied, and published, before account info arrives, so those early
        // position publications go out with whatever balances are known at that point.
        co_await applyPositionRisk(risk.value());
      }
      auto info = co_await exchange_->fetchAccountInfo(ctx_);
      if (!info.ok()) {
        log::warn("positions: account info fetch failed: {}", info.error().text);
      } else {
        accountInfo_ = std::move(info.value());
      }
      auto income = co_await exchange_->fetchFundingIncome(ctx_, fundingStartMs());
      if (!income.ok()) {
        log::warn("positions: funding income fetch failed: {}", income.error().text);
      } else {
        funding_.addIncome(income.value(), asterToZentory_);
      }
    }
    // Published again with whatever the three fetches filled in; a fetch that failed leaves its
    // part as it was.
    co_await publishAccountNow(false);
    // The loop starts with no refresh in flight and none pending.
    refreshInFlight_ = false;
    refreshPending_ = false;
    observe(PublisherEvent::started);
  }

  // Waits for the first of the eight events and handles one at a time. Sources are polled in
  // turn, starting after the one served last, so none has priority and none starves; values
  // stay in their queues until taken, so nothing is lost between waits.
  asio::awaitable<void> loop() {
    // Without a refresher there is no request queue: the select does not wait on one, and source 6
    // never serves.
    Queue<bool>* asked = opts_.refresher ? &opts_.refresher->requests() : nullptr;
    QueueSelect sources(accountCh_.get(), markCh_.get(), feeCh_.get(), resultCh_.get(), asked);
    auto t0 = Clock::now();
    // On the Waker's clock (the steady one), whatever clock opts_.now gives.
    PhaseTicker liveResync(opts_.liveResyncPeriod, t0);
    PhaseTicker durableWrite(opts_.durableWritePeriod, t0);
    // Seven polled sources: the REST result queue, the two tickers, the fee, mark and account
    // queues, and the refresh request queue.
    constexpr int kSources = 7;
    int turn = 0;
    for (;;) {
      if (ctx_.done()) co_return;
      std::optional<PublisherEvent> served;
      auto steady = Clock::now();
      // Each pass serves at most one source. Example: if source 3 served last, turn is 4 and the
      // next pass tries 4, 5, 6, 0, 1, 2, 3.
      for (int i = 0; i < kSources && !served; ++i) {
        int src = (turn + i) % kSources;
        switch (src) {
          case 0:
            if (auto r = resultCh_->tryPop()) {
              co_await onRestResult(std::move(*r));
              served = PublisherEvent::restResult;
            }
            break;
          case 1:
            // steady is read once per pass, so both tickers judge whether they are due against the
            // same instant.
            if (liveResync.take(steady)) {
              co_await onLiveResync();
              served = PublisherEvent::liveResync;
            }
            break;
          case 2:
            if (durableWrite.take(steady)) {
              co_await onDurableWrite();
              served = PublisherEvent::durableWrite;
            }
            break;
          case 3:
            if (auto d = feeCh_ ? feeCh_->tryPop() : std::nullopt) {
              co_await onFeeDelta(std::move(*d));
              served = PublisherEvent::FeeDelta;
            }
            break;
          case 4:
            if (auto ev = markCh_ ? markCh_->tryPop() : std::nullopt) {
              co_await onMarkPrice(std::move(*ev));
              served = PublisherEvent::markPrice;
            }
            break;
          case 5:
            if (auto ev = accountCh_ ? accountCh_->tryPop() : std::nullopt) {
              co_await onAccountUpdate(std::move(*ev));
              served = PublisherEvent::accountUpdate;
            }
            break;
          case 6:
            if (asked && asked->tryPop()) {
              requestRefresh();
              served = PublisherEvent::refreshAsked;
            }
            break;
        }
        if (served) turn = (src + 1) % kSources;
      }
      if (served) {
        observe(*served);
        continue;
      }
      // Sleeps until a queue holds a value or the earlier of the two ticks is due, so ticks fire
      // even when no queue gets an event.
      co_await sources.wait(ctx_, std::min(liveResync.next(), durableWrite.next()));
    }
  }

  // ---- REST refresh -------------------------------------------------------------------------

  void requestRefresh() {
    // Requests are merged: any number of requests made while a refresh runs lead to a single
    // follow-up refresh once its result is handled.
    if (refreshInFlight_) {
      refreshPending_ = true;
      return;
    }
    refreshInFlight_ = true;
    if (!exchange_) {
      // Without a client, an empty result goes straight into the one-slot queue, so onRestResult
      // still runs and clears the in-flight flag. The slot is free here because the flag stays set
      // until the previous result has been taken.
      resultCh_->tryPush(RestRefreshResult{});
    } else {
      // The task receives copies of the context, client and queue handles, plus the start time
      // computed now, and never refers back to the publisher.
      asio::co_spawn(ctx_.executor(), refreshTask(ctx_, exchange_, resultCh_, fundingStartMs()), onTaskEnd);
    }
    observe(PublisherEvent::refreshStarted);
  }

  // Touches nothing of the publisher's: its only output is the result it hands over. The
  // queue holds one result and at most one refresh runs, so the hand-over never waits.
  static asio::awaitable<void> refreshTask(Context ctx, std::shared_ptr<ExchangeClient> exchange,
                                           std::shared_ptr<RestResultQueue> out, int64_t startMs) {
    RestRefreshResult r;
    r.info = co_await postponed(ctx, *exchange, [&] { return exchange->fetchAccountInfo(ctx); });
    r.entries = co_await postponed(ctx, *exchange, [&] { return exchange->fetchPositionRisk(ctx); });
    r.income = co_await postponed(ctx, *exchange, [&] { return exchange->fetchFundingIncome(ctx, startMs); });
    // On cancellation no result is pushed; the loop returns by itself once ctx_ is done.
    if (ctx.done()) co_return;
    out->tryPush(std::move(r));
  }

  // A refresh is only reads: while the exchange asks the account to wait (429, 418) it is
  // postponed until the wait is over rather than failed.
  template <class Call>
  static auto postponed(const Context& ctx, ExchangeClient& exchange, Call call) -> decltype(call()) {
    for (;;) {
      co_await exchange.waitRateLimit(ctx);
      auto r = co_await call();
      // Only a rate-limit error repeats the call, after waiting out the limit again. Success, any
      // other error, or cancellation returns the last result as it is.
      if (r.ok() || !r.error().is(ErrorKind::rateLimited) || ctx.done()) co_return r;
    }
  }

  asio::awaitable<void> onRestResult(RestRefreshResult r) {
    // The three parts fail independently: a failed part is logged and its previous value kept,
    // while the others still apply.
    if (!r.info.ok()) {
      log::warn("positions: account info fetch failed: {}", r.info.error().text);
    } else {
      accountInfo_ = std::move(r.info.value());
    }
    if (!r.income.ok()) {
      log::warn("positions: funding income fetch failed: {}", r.income.error().text);
    } else {
      funding_.addIncome(r.income.value(), asterToZentory_);
    }
    if (!r.entries.ok()) {
      log::warn("positions: positionRisk fetch failed: {}", r.entries.error().text);
    } else {
      co_await applyPositionRisk(r.entries.value());
    }
    co_await publishAccountNow(false);
    refreshInFlight_ = false;
    // A refresh asked for while this one ran starts now, so anything that changed after this
    // refresh's fetches is still read.
    if (refreshPending_) {
      refreshPending_ = false;
      requestRefresh();
    }
  }

  // ---- applying exchange positions ----------------------------------------------------------

  asio::awaitable<void> applyPositionRisk(const std::vector<PositionRiskEntry>& entries) {
    // One route snapshot serves the whole list, so every entry of this refresh publishes against
    // the same routes.
    auto snap = routes_->snapshot();
    for (const auto& e : entries) {
      auto hub = asterToZentory_.find(e.Symbol);
      // Exchange symbols that are not configured are ignored, and an entry whose amount does not
      // parse skips only itself.
      if (hub == asterToZentory_.end()) continue;
      auto p = buildPositionPayloadFromPositionRisk(hub->second, e);
      if (!p) continue;
      co_await applyOne(hub->second, std::move(*p), false, snap);
    }
  }

  asio::awaitable<void> applyAccountPositions(const std::vector<AsterPosition>& list,
                                              const std::vector<RouteConfig>& snap) {
    for (const auto& pos : list) {
      auto hub = asterToZentory_.find(pos.Symbol);
      if (hub == asterToZentory_.end()) continue;
      auto p = buildPositionPayloadFromAccountUpdate(hub->second, pos);
      if (!p) continue;
      co_await applyOne(hub->second, std::move(*p), true, snap);
    }
  }

  asio::awaitable<void> applyOne(const std::string& symbol, PositionPayload p, bool fromAccountUpdate,
                                 const std::vector<RouteConfig>& snap) {
    auto cur = state_.find(symbol);
    bool hasCur = cur != state_.end();
    // An account update keeps the mark, liquidation price and margin of the current entry; a
    // position-risk payload brings its own values.
    if (fromAccountUpdate && hasCur) {
      // An account update carries none of these.
      p.MarkPrice = cur->second.MarkPrice;
      p.LiqPrice = cur->second.LiqPrice;
      p.Margin = cur->second.Margin;
    }
    // Whenever any mark source exists, the unrealized PnL is recomputed from it and replaces the
    // exchange's own value.
    if (auto m = liveMarkFor(realMarks_, livePrices_, symbol, now(), markPriceFreshness); m.found)
      recomputeUnrealizedPnL(p, m.price);
    // The fee total restarts when a position closes.
    if (hasCur && cur->second.Side != kSideFlat && p.Side == kSideFlat) feeTotals_[symbol] = 0;
    p.Fee = feeTotal(symbol);
    // The state keeps the first route's fee percent; publishPosition overrides it per route in its
    // own copies.
    if (const RouteConfig* r = firstRouteForSymbol(snap, symbol)) p.FeePercent = r->TakerFeePercent;
    state_.insert_or_assign(symbol, p);
    // Mirrors the position into the shared positions map, keyed by hub symbol.
    if (positions_) (*positions_)[symbol] = signedQty(p.Side, p.Size);
    co_await publishPosition(ctx_, cfg_, snap, symbol, p, send_);
  }

  double feeTotal(std::string_view symbol) const {
    auto it = feeTotals_.find(symbol);
    return it == feeTotals_.end() ? 0 : it->second;
  }

  // ---- events -------------------------------------------------------------------------------

  asio::awaitable<void> onLiveResync() {
    auto t = now();
    // Marks are refreshed before decorate because fundingAmount reads MarkPrice, so the next
    // funding amount uses the updated mark.
    refreshMarkPrices(state_, realMarks_, livePrices_, t, markPriceFreshness);
    for (auto& [symbol, p] : state_) {
      PositionPayload copy = p;
      funding_.decorate(copy);
      p = std::move(copy);
    }
    // Compared after the refresh and before the publication, so each switch between a real and a
    // proxy mark is logged once, when it happens.
    for (const auto& change : markSourceChanges(state_, realMarks_, usingProxyMark_, t, markPriceFreshness))
      noteMarkSource(change);
    co_await republishPositionState(ctx_, cfg_, *routes_, state_, send_);
    co_await publishAccountNow(false);
  }

  void noteMarkSource(const MarkSourceChange& change) {
    // Stored as "using proxy", the inverse of real, which is the value markSourceChanges compares
    // against next time.
    usingProxyMark_.insert_or_assign(change.symbol, !change.real);
    if (change.real) {
      log::info("positions: {}: real markPrice tick resumed", change.symbol);
    } else {
      log::warn("positions: {}: no fresh markPrice tick in {} \u2014 using book mid/last trade as mark",
                change.symbol, durationText(markPriceFreshness));
    }
  }

  asio::awaitable<void> onDurableWrite() {
    // While any position is open, every tick writes durably. When all positions are flat, a
    // durable write happens on the first tick and then once per durableIdleInterval.
    if (!durableWriteDue(hasOpenPosition(state_), now(), lastDurableWrite_)) co_return;
    co_await publishAccountNow(true);
    // The time is stamped after the hand-over returns, so a slow hand-over pushes the next idle
    // write later.
    lastDurableWrite_ = now();
  }

  asio::awaitable<void> onFeeDelta(FeeDelta d) {
    if (!std::isfinite(d.delta)) {
      // A non-finite amount would poison the total for the rest of the run.
      log::warn("positions: fee delta for {} is not a finite number: ignored", d.symbol);
      co_return;
    }
    // The total grows even for a symbol that has no state entry yet, and applyOne picks it up when
    // that position first appears.
    double total = (feeTotals_[d.symbol] += d.delta);
    if (auto it = state_.find(d.symbol); it != state_.end()) {
      PositionPayload copy = it->second;
      copy.Fee = total;
      it->second = copy;
      co_await publishPosition(ctx_, cfg_, routes_->snapshot(), d.symbol, copy, send_);
    }
    co_await publishAccountNow(false);
  }

  asio::awaitable<void> onMarkPrice(AsterMarkPriceEvent ev) {
    auto hub = asterToZentory_.find(ev.Symbol);
    if (hub == asterToZentory_.end()) co_return;
    const std::string& symbol = hub->second;
    double mark = 0;
    if (!parseDecimal(ev.MarkPrice, mark)) co_return;
    // The symbol's latest mark, for whoever values orders with it (the pre-trade limits).
    if (auto live = livePrices_.find(symbol); live != livePrices_.end() && live->second)
      live->second->setMark(mark, now());
    auto it = state_.find(symbol);
    if (it == state_.end()) co_return;
    PositionPayload copy = it->second;
    // setRate runs before decorate, so the payload carries this event's rate and next funding
    // time.
    funding_.setRate(symbol, ev);
    recomputeUnrealizedPnL(copy, mark);
    funding_.decorate(copy);
    it->second = copy;
    // Stamped with now(), so resolveLiveMark treats this sample as fresh for the next
    // markPriceFreshness.
    realMarks_.insert_or_assign(symbol, MarkSample{mark, now()});
    co_await publishPosition(ctx_, cfg_, routes_->snapshot(), symbol, copy, send_);
    co_await publishAccountNow(false);
  }

  asio::awaitable<void> onAccountUpdate(AsterAccountUpdateEvent ev) {
    auto snap = routes_->snapshot();
    // With no routes the update's positions are not applied; the refresh requested below brings
    // them back in through the REST list.
    if (!snap.empty()) co_await applyAccountPositions(ev.A.Positions, snap);
    co_await publishAccountNow(false);
    // Every account update asks for a REST refresh, which is merged with any refresh already
    // running.
    requestRefresh();
  }

  Context ctx_;
  Config cfg_;
  AccountConfig acct_;
  std::shared_ptr<RouteSet> routes_;
  std::shared_ptr<ExchangeClient> exchange_;
  std::shared_ptr<AccountUpdateQueue> accountCh_;
  std::shared_ptr<MarkPriceQueue> markCh_;
  std::shared_ptr<FeeQueue> feeCh_;
  const LivePriceMap& livePrices_;
  OutboundQueue& send_;
  std::shared_ptr<PositionsMap> positions_;
  PositionPublisherOptions opts_;

  AsterSymbolMap asterToZentory_;
  FundingTracker funding_;
  std::map<std::string, double, std::less<>> feeTotals_;
  PositionState state_;
  RealMarkMap realMarks_;
  ProxyMarkMap usingProxyMark_;
  std::optional<AccountInfoResponse> accountInfo_;
  std::optional<Clock::time_point> lastDurableWrite_;  // none yet: the first durable tick publishes
  std::shared_ptr<RestResultQueue> resultCh_ = std::make_shared<RestResultQueue>(1);
  bool refreshInFlight_ = false;
  bool refreshPending_ = false;
};

}  // namespace

void refreshMarkPrices(PositionState& state, const RealMarkMap& realMarks, const LivePriceMap& livePrices,
                       Clock::time_point now, Clock::duration freshness) {
  for (auto& [symbol, p] : state) {
    // Flat entries keep their mark and PnL, and open entries with no mark source at all stay
    // unchanged.
    if (p.Side == kSideFlat) continue;
    auto m = liveMarkFor(realMarks, livePrices, symbol, now, freshness);
    if (!m.found) continue;
    PositionPayload copy = p;
    recomputeUnrealizedPnL(copy, m.price);
    p = std::move(copy);
  }
}

std::vector<MarkSourceChange> markSourceChanges(const PositionState& state, const RealMarkMap& realMarks,
                                                const ProxyMarkMap& usingProxy, Clock::time_point now,
                                                Clock::duration freshness) {
  std::vector<MarkSourceChange> out;
  for (const auto& [symbol, p] : state) {
    if (p.Side == kSideFlat) continue;
    auto mark = realMarks.find(symbol);
    // real means a sample exists and is no older than freshness; a sample exactly freshness old
    // still counts as real.
    bool real = mark != realMarks.end() && now - mark->second.at <= freshness;
    auto was = usingProxy.find(symbol);
    bool wasProxy = was != usingProxy.end() && was->second;
    // A symbol never recorded counts as not using a proxy. So when first seen without a fresh mark
    // it reports a switch to proxy, and when first seen with one it reports nothing.
    if (wasProxy != real) continue;  // the same source as before
    out.push_back({symbol, real});
  }
  return out;
}

bool hasMarkSample(const RealMarkMap& realMarks, std::string_view symbol) {
  return realMarks.find(symbol) != realMarks.end();
}

const RouteConfig* firstRouteForSymbol(const std::vector<RouteConfig>& routes, std::string_view symbol) {
  for (const auto& r : routes)
    if (r.Symbol == symbol) return &r;
  return nullptr;
}

bool hasOpenPosition(const PositionState& state) {
  for (const auto& [symbol, p] : state)
    if (p.Side != kSideFlat) return true;
  return false;
}

bool durableWriteDue(bool openPosition, Clock::time_point now, std::optional<Clock::time_point> lastDurableWrite) {
  // Example: all flat, last durable write 10 minutes ago and a 15-minute interval give false; any
  // open position gives true regardless of time.
  return openPosition || !lastDurableWrite || now - *lastDurableWrite >= durableIdleInterval;
}

asio::awaitable<void> runPositionPublisher(Context ctx, Config cfg, AccountConfig acct,
                                           std::shared_ptr<RouteSet> routes,
                                           std::shared_ptr<ExchangeClient> exchange,
                                           std::shared_ptr<AccountUpdateQueue> accountCh,
                                           std::shared_ptr<MarkPriceQueue> markCh, std::shared_ptr<FeeQueue> feeCh,
                                           const LivePriceMap& livePrices, OutboundQueue& send,
                                           std::shared_ptr<PositionsMap> positions,
                                           PositionPublisherOptions opts) {
  // The publisher lives in this coroutine's frame, so its state lasts exactly as long as run().
  PositionPublisher p(std::move(ctx), std::move(cfg), std::move(acct), std::move(routes), std::move(exchange),
                      std::move(accountCh), std::move(markCh), std::move(feeCh), livePrices, send,
                      std::move(positions), std::move(opts));
  co_await p.run();
}

}  // namespace aster
