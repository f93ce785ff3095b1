#pragma once
// The routes manager: keeps every account's route set current from the hub's `changes`
// envelopes and seeds the fee ledger of each symbol that becomes new on an account.
#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/context.hpp"
#include "hub/wire.hpp"
#include "positions/fees.hpp"
#include "positions/routes.hpp"

namespace aster {

// The task: seeds the sets once more from the hub's route list, then applies every envelope of
// the changes queue until ctx ends. Each fee-ledger seed runs in a task of its own. cfg and
// changes must outlive the task and its seeds; the maps are held by the task (seededSymbols is
// handed over by the start-up seed and from then on used only here).
asio::awaitable<void> runRoutesManager(Context ctx, const Config& cfg, RouteSets routeSets, FeeQueues feeChs,
                                       SeededSymbols seededSymbols, AccountExchanges exchanges,
                                       EnvelopeQueue& changes);

}  // namespace aster
