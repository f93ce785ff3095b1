#pragma once
// The routes manager: keeps every account's route set current from the hub's `changes`
// envelopes and seeds the fee ledger of each symbol that becomes new on an account.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "core/backoff.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "hub/wire.hpp"
#include "orders/orders.hpp"
#include "orders/reconcile.hpp"
#include "positions/fees.hpp"
#include "routes/seed.hpp"

namespace aster {

struct RoutesManagerOptions {
  // Set when the start-up route fetch failed or timed out, so that start-up reconciled nothing:
  // each route is then reconciled (its open orders, through its account's order manager, as at
  // start) the first time the manager learns of it, and its symbol's fee ledger is seeded.
  bool lateRoutes = false;
  std::map<std::string, std::shared_ptr<OrderManager>, std::less<>> managers;  // by account id
  Clock::duration reconcileBound = kReconcileRouteBound;  // per route
  // Jitter of the seed's retry back-off (reconnect_base_ms doubling to reconnect_max_ms).
  Backoff::Rand rand;
};

// The task: seeds the sets from the hub's route list, retrying with back-off until that works,
// and meanwhile applies every envelope of the changes queue, until ctx ends. Each fee-ledger
// seed runs in a task of its own, late reconciliations one after another in another. cfg and
// changes must outlive the task and its seeds; the maps are held by the task (seededSymbols is
// handed over by the start-up seed and from then on used only here).
asio::awaitable<void> runRoutesManager(Context ctx, const Config& cfg, RouteSets routeSets, FeeQueues feeChs,
                                       SeededSymbols seededSymbols, AccountExchanges exchanges,
                                       EnvelopeQueue& changes, RoutesManagerOptions opts = {});

}  // namespace aster
