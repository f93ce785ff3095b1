#include "routes/manager.hpp"

#include <boost/asio/co_spawn.hpp>

#include <deque>
#include <exception>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "json/reader.hpp"

namespace aster {

namespace {

// One fee-ledger seed for a symbol new on an account. Holds its own copies: the routes
// manager goes on with the next change while this runs.
asio::awaitable<void> seedRouteFees(Context ctx, const Config& cfg, std::string accountID, RouteConfig rc,
                                    std::shared_ptr<ExchangeClient> exchange, std::shared_ptr<FeeQueue> feeCh,
                                    std::string asterSymbol) {
  auto fee = co_await boundedFeeSeed(ctx, cfg, rc, *exchange, asterSymbol);
  if (!fee.ok()) {
    log::warn("positions: fee ledger seed for account={} symbol={}: {}", accountID, rc.Symbol, fee.error().text);
    co_return;
  }
  // Not bounded by the seed's time-out: a delta waits for room until the service stops.
  co_await feeCh->push(FeeDelta{rc.Symbol, fee.value()}, ctx);
}

// Routes learnt after a failed start-up fetch, reconciled one after another (as at start) in a
// task of their own, so that the manager goes on with the changes meanwhile.
struct LateReconciler {
  std::map<std::string, std::shared_ptr<OrderManager>, std::less<>> managers;
  Clock::duration bound;
  std::deque<RouteConfig> waiting;
  Waker wake;
};

asio::awaitable<void> runLateReconciler(Context ctx, std::shared_ptr<LateReconciler> r) {
  for (;;) {
    while (!r->waiting.empty()) {
      RouteConfig rc = std::move(r->waiting.front());
      r->waiting.pop_front();
      auto om = r->managers.find(rc.AccountID);
      if (om == r->managers.end() || !om->second) continue;
      co_await reconcileRoutes(ctx, om->second, {std::move(rc)}, r->bound);
      if (ctx.done()) co_return;
    }
    if (co_await r->wake.wait(ctx) == Waker::Wake::done) co_return;
  }
}

struct RoutesManager {
  Context ctx;
  const Config& cfg;
  RouteSets routeSets;
  FeeQueues feeChs;
  SeededSymbols seededSymbols;
  AccountExchanges exchanges;
  std::shared_ptr<LateReconciler> late;  // null unless the start-up fetch failed
  std::set<std::pair<std::string, std::string>> learnt;  // (account id, route id) reconciled late

  // A route the start-up sequence never saw: reconciled once, its fee ledger seeded once.
  void learn(const RouteConfig& rc) {
    if (!late) return;
    if (!learnt.emplace(rc.AccountID, rc.RouteID).second) return;
    late->waiting.push_back(rc);
    late->wake.notify();
  }

  void seeded() {
    if (!late) return;
    for (const auto& [accountID, set] : routeSets) {
      if (!set) continue;
      for (const auto& rc : set->snapshot()) {
        learn(rc);
        maybeSeed(rc);
      }
    }
  }

  void apply(const Envelope& env) {
    ChangesPayload change;
    if (!json::decodeRaw(env.Payload, change).ok()) return;
    RouteConfig rc;
    if (!json::decodeRaw(change.Data, rc).ok()) return;
    if (rc.Venue != cfg.Venue) return;
    auto set = routeSets.find(rc.AccountID);
    if (set == routeSets.end() || !set->second) return;

    if (change.Deleted) {
      set->second->erase(rc.RouteID);
      log::info("positions: route {} removed (account {})", rc.RouteID, rc.AccountID);
      return;
    }
    set->second->set(rc);
    log::info("positions: route {} added/updated (account {})", rc.RouteID, rc.AccountID);
    learn(rc);
    maybeSeed(rc);
  }

  void maybeSeed(const RouteConfig& rc) {
    // Marked before any check: each account and symbol is tried at most once per run.
    if (!seededSymbols[rc.AccountID].insert(rc.Symbol).second) return;
    auto fq = feeChs.find(rc.AccountID);
    if (fq == feeChs.end() || !fq->second) return;
    auto coin = coinForSymbol(cfg, rc.Symbol);
    if (!coin) {
      log::warn("positions: fee ledger seed for account={} symbol={}: unknown aster symbol", rc.AccountID,
                rc.Symbol);
      return;
    }
    auto ex = exchanges.find(rc.AccountID);
    if (ex == exchanges.end() || !ex->second) return;  // every account gets a client at start
    asio::co_spawn(ctx.executor(), seedRouteFees(ctx, cfg, rc.AccountID, rc, ex->second, fq->second, *coin),
                   [account = rc.AccountID, symbol = rc.Symbol](std::exception_ptr ep) {
                     if (!ep) return;
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       log::warn("positions: fee ledger seed for account={} symbol={}: {}", account, symbol,
                                 e.what());
                     }
                   });
  }
};

}  // namespace

asio::awaitable<void> runRoutesManager(Context ctx, const Config& cfg, RouteSets routeSets, FeeQueues feeChs,
                                       SeededSymbols seededSymbols, AccountExchanges exchanges,
                                       EnvelopeQueue& changes, RoutesManagerOptions opts) {
  RoutesManager m{ctx, cfg, std::move(routeSets), std::move(feeChs), std::move(seededSymbols), std::move(exchanges)};
  if (opts.lateRoutes) {
    m.late = std::make_shared<LateReconciler>();
    m.late->managers = std::move(opts.managers);
    m.late->bound = opts.reconcileBound;
    asio::co_spawn(ctx.executor(), runLateReconciler(ctx, m.late), [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log::error("positions: late reconciliation: {}", e.what());
      }
    });
  }

  Waker wake;
  changes.setListener(&wake);
  struct Unlisten {
    EnvelopeQueue& q;
    ~Unlisten() { q.setListener(nullptr); }
  } unlisten{changes};

  // The seed is retried until it works (the start-up one may have failed as well); changes
  // are applied between the attempts.
  const int64_t baseMs = cfg.ReconnectBaseMs > 0 ? cfg.ReconnectBaseMs : 500;
  Backoff backoff(baseMs, std::max(cfg.ReconnectMaxMs, baseMs), opts.rand);
  std::optional<Clock::time_point> retryAt = Clock::now();
  for (;;) {
    if (ctx.done()) co_return;
    if (retryAt && Clock::now() >= *retryAt) {
      Status st = co_await seedRoutes(ctx, cfg, m.routeSets);
      if (ctx.done()) co_return;
      if (st.ok()) {
        retryAt.reset();
        m.seeded();
      } else {
        log::warn("positions: seed failed: {} — retrying in {}ms", st.error().text, backoff.currentMs());
        retryAt = Clock::now() + std::chrono::milliseconds(backoff.jitteredMs());
        backoff.advance();
      }
    }
    while (auto env = changes.tryPop()) m.apply(*env);
    if (co_await wake.wait(ctx, retryAt) == Waker::Wake::done) co_return;
  }
}

}  // namespace aster
