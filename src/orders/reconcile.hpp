#pragma once
// Start-up reconciliation: after a restart the order manager tracks nothing, while the hub may
// still hold orders it considers open. For each route this matches the hub's open orders with
// the exchange's through the client order id found in each order's hub history, puts orders
// still open back under tracking (publishing nothing), and resolves the others from the
// exchange's answer ("filled", "cancelled" or an exception). At start it also finds the
// exchange's open orders that no hub order claims (an order whose placement a crash cut off).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "hub/route_records.hpp"
#include "hub/wire.hpp"
#include "orders/orders.hpp"

namespace aster {

// Each route is reconciled under its own bound, so one slow route cannot hold up start-up.
inline constexpr Clock::duration kReconcileRouteBound = std::chrono::seconds(10);

// What an order's hub history says about it.
struct LatestOrder {
  OrderPayload payload;  // the payload of the newest envelope, with the highest fee on record
  // The oldest non-empty text meta "cloid" (a replace relaying's names its replacement and is
  // passed over); empty when none has one.
  std::string cloid;
  // The exchange order that last replaced the original one (meta venue_oid of the newest "open"
  // update of a reprice or resize); 0 when the order was never replaced. The replacement went
  // out under a client order id the hub never saw, so it is found by this id instead.
  int64_t replacedOrderID = 0;
  // A replacement that may have gone out after that: the client order id (meta "cloid") of the
  // newest reprice or resize relaying newer than that "open" update; empty when none carries
  // one. replacementTotal: the hub order's quantity it went out for (the relaying's qty for a
  // reprice, the "new_qty" of the newest resize command before the relaying for a resize);
  // 0 when not known.
  std::string replacementCloid;
  double replacementTotal = 0;
  bool ok = false;  // false: no envelopes, or the newest payload does not decode
};

// events: the envelopes of one order, oldest first.
LatestOrder latestOrderState(const std::vector<Envelope>& events);

// The payload reported about a re-found order: the latest state with status "new". A "partial"
// update carries the filled amount as its qty; the order's own quantity is its orig_qty.
OrderPayload reconcileOrigOf(const OrderPayload& latest);

// The exchange orders that one route's open hub orders claim: the client order ids in their
// histories and the replacements they name.
struct RouteClaims {
  std::string asterSymbol;        // empty: the route's symbol is not known
  std::set<std::string> cloids;
  std::set<int64_t> orderIDs;
  bool complete = false;          // every open hub order of the route was read
};

// One route: every outcome is logged or published through the manager (trigger "reconcile").
// The hub is reached through the manager's configuration (ZentoryWSURL, ZentoryAPIKey).
asio::awaitable<RouteClaims> reconcileOpenOrders(Context ctx, std::shared_ptr<OrderManager> om, RouteConfig rc);

// Whether reconcileRoutes looks for the account's unclaimed exchange orders afterwards: only
// when `routes` are all the account's routes (at start, once the routes were read).
enum class UnclaimedCheck { off, on };

// Every route of an account's route-set snapshot, one after another, each under a time-out of
// `bound` derived from parent: a time-out ends only that route's reconciliation. With the
// check on, every exchange open order of a configured symbol, listed before any route was read,
// that no hub order claims (and the manager does not track) is logged, counted and, with
// cancel_unclaimed_orders, cancelled; a symbol whose open hub orders could not all be read is
// left alone.
asio::awaitable<void> reconcileRoutes(Context parent, std::shared_ptr<OrderManager> om,
                                      std::vector<RouteConfig> routes, Clock::duration bound = kReconcileRouteBound,
                                      UnclaimedCheck check = UnclaimedCheck::off);

}  // namespace aster
