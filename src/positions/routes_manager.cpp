/*
 * Keeps each account's route set in step with the hub's change envelopes, and starts a fee-ledger
 * seed for each account and symbol seen for the first time. runRoutesManager seeds the sets once
 * from the hub's route list, then pops envelopes and hands each to routesManager::apply. apply
 * decodes the envelope, filters it by venue and account, then stores or erases the route and calls
 * maybeSeed. maybeSeed spawns seedRouteFees as a detached task, which fetches the fee and pushes a
 * delta onto the account's fee queue.
 */
#include "positions/routes_manager.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "json/reader.hpp"

namespace aster {

namespace {

// One fee-ledger seed for a symbol new on an account. Holds its own copies: the routes
// manager goes on with the next change while this runs.
asio::awaitable<void> seedRouteFees(Context ctx, const Config& cfg, std::string accountID, RouteConfig rc,
                                    std::shared_ptr<exchangeClient> exchange, std::shared_ptr<FeeQueue> feeCh,
                                    std::string asterSymbol) {
  // A failed fetch is logged and dropped. The symbol stays marked in seededSymbols, so it is not
  // tried again this run.
  auto fee = co_await boundedFeeSeed(ctx, cfg, rc, *exchange, asterSymbol);
  if (!fee.ok()) {
    log::printf("positions: fee ledger seed for account={} symbol={}: {}", accountID, rc.Symbol, fee.error().text);
    co_return;
  }
  // Not bounded by the seed's time-out: a delta waits for room until the service stops.
  co_await feeCh->push(feeDelta{rc.Symbol, fee.value()}, ctx);
}

struct routesManager {
  Context ctx;
  const Config& cfg;
  RouteSets routeSets;
  FeeQueues feeChs;
  SeededSymbols seededSymbols;
  AccountExchanges exchanges;

  void apply(const Envelope& env) {
    ChangesPayload change;
    // Envelopes that don't decode, carry another venue or name an account without a set are
    // ignored without a log line.
    if (!json::decodeRaw(env.Payload, change).ok()) return;
    RouteConfig rc;
    if (!json::decodeRaw(change.Data, rc).ok()) return;
    if (rc.Venue != cfg.Venue) return;
    auto set = routeSets.find(rc.AccountID);
    if (set == routeSets.end() || !set->second) return;

    // A deletion only erases the route. Nothing is seeded, and the symbol stays marked as seeded.
    if (change.Deleted) {
      set->second->erase(rc.RouteID);
      log::printf("positions: route {} removed (account {})", rc.RouteID, rc.AccountID);
      return;
    }
    set->second->set(rc);
    log::printf("positions: route {} added/updated (account {})", rc.RouteID, rc.AccountID);
    maybeSeed(rc);
  }

  void maybeSeed(const RouteConfig& rc) {
    // Marked before any check: each account and symbol is tried at most once per run.
    if (!seededSymbols[rc.AccountID].insert(rc.Symbol).second) return;
    auto fq = feeChs.find(rc.AccountID);
    if (fq == feeChs.end() || !fq->second) return;
    auto coin = coinForSymbol(cfg, rc.Symbol);
    if (!coin) {
      log::printf("positions: fee ledger seed for account={} symbol={}: unknown aster symbol", rc.AccountID,
                  rc.Symbol);
      return;
    }
    auto ex = exchanges.find(rc.AccountID);
    if (ex == exchanges.end() || !ex->second) return;  // every account gets a client at start
    // The completion handler only logs an exception escaping the seed task; nothing is retried.
    asio::co_spawn(ctx.executor(), seedRouteFees(ctx, cfg, rc.AccountID, rc, ex->second, fq->second, *coin),
                   [account = rc.AccountID, symbol = rc.Symbol](std::exception_ptr ep) {
                     if (!ep) return;
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       log::printf("positions: fee ledger seed for account={} symbol={}: {}", account, symbol,
                                   e.what());
                     }
                   });
  }
};

}  // namespace

asio::awaitable<void> runRoutesManager(Context ctx, const Config& cfg, RouteSets routeSets, FeeQueues feeChs,
                                       SeededSymbols seededSymbols, AccountExchanges exchanges,
                                       EnvelopeQueue& changes) {
  routesManager m{ctx, cfg, std::move(routeSets), std::move(feeChs), std::move(seededSymbols), std::move(exchanges)};

  // A failed seed is only logged and the loop still runs, so the sets then hold only the routes
  // that later changes name.
  if (Status st = co_await seedRoutes(ctx, cfg, m.routeSets); !st.ok())
    log::printf("positions: seed failed: {}", st.error().text);

  while (!ctx.done()) {
    auto env = co_await changes.pop(ctx);
    // An empty pop ends the task. Checking ctx again means an envelope popped just as the service
    // stops is not applied.
    if (!env || ctx.done()) co_return;
    m.apply(*env);
  }
}

}  // namespace aster
