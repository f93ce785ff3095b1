#pragma once
// Start-up reconciliation: after a restart the order manager tracks nothing, while the hub may
// still hold orders it considers open. For each route this matches the hub's open orders with
// the exchange's through the client order id found in each order's hub history, puts orders
// still open back under tracking (publishing nothing), and resolves the others from the
// exchange's answer ("filled", "cancelled" or an exception).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "hub/routes.hpp"
#include "hub/wire.hpp"
#include "orders/orders.hpp"

namespace aster {

// Each route is reconciled under its own bound, so one slow route cannot hold up start-up.
inline constexpr Clock::duration kReconcileRouteBound = std::chrono::seconds(10);

// What an order's hub history says about it.
struct latestOrder {
  OrderPayload payload;  // the payload of the newest envelope
  std::string cloid;     // the oldest non-empty text meta "cloid"; empty when none has one
  // The exchange order that last replaced the original one (meta venue_oid of the newest "open"
  // update of a reprice or resize); 0 when the order was never replaced. The replacement went
  // out under a client order id the hub never saw, so it is found by this id instead.
  int64_t replacedOrderID = 0;
  bool ok = false;  // false: no envelopes, or the newest payload does not decode
};

// events: the envelopes of one order, oldest first.
latestOrder latestOrderState(const std::vector<Envelope>& events);

// The payload reported about a re-found order: the latest state with status "new". A "partial"
// update carries the filled amount as its qty; the order's own quantity is its orig_qty.
OrderPayload reconcileOrigOf(const OrderPayload& latest);

// One route: every outcome is logged or published through the manager (trigger "reconcile").
// The hub is reached through the manager's configuration (ZentoryWSURL, ZentoryAPIKey).
asio::awaitable<void> reconcileOpenOrders(Context ctx, std::shared_ptr<orderManager> om, RouteConfig rc);

// Every route of an account's route-set snapshot, one after another, each under a time-out of
// `bound` derived from parent: a time-out ends only that route's reconciliation.
asio::awaitable<void> reconcileRoutes(Context parent, std::shared_ptr<orderManager> om,
                                      std::vector<RouteConfig> routes, Clock::duration bound = kReconcileRouteBound);

}  // namespace aster
