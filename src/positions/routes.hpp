#pragma once
// Routes: the per-account sets of the hub's route records (hub/routes.hpp) and the seeding of
// the sets from the hub's route list.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "hub/routes.hpp"

namespace aster {

// The routes of one account, keyed by route id. Routes are held by value and handed out as
// copies, so a reader never sees a route change under it. Every task runs on the one
// io_context thread, so the map needs no lock.
class routeSet {
 public:
  // Stores the route under its id, replacing any route with the same id.
  void set(const RouteConfig& route);
  // Removes a route; an unknown id is no error. (Named erase: `delete` is a C++ keyword.)
  void erase(std::string_view routeID);
  // A copy of every route; callers must not rely on the order.
  std::vector<RouteConfig> snapshot() const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, RouteConfig, std::less<>> routes_;
};

std::shared_ptr<routeSet> newRouteSet();

// Account id (empty for the single account of the top-level form) → that account's set.
using RouteSets = std::map<std::string, std::shared_ptr<routeSet>, std::less<>>;

// Loads the hub's route list once and files each route of the configured venue into the set
// of its account; routes already in a set are never removed. On a failed request or an
// undecodable answer the error is returned and no set is touched.
asio::awaitable<Status> seedRoutes(const Context& ctx, const Config& cfg, const RouteSets& routeSets);

// Files decoded routes into the sets (the second half of seedRoutes).
void fileRoutes(const Config& cfg, const std::vector<RouteConfig>& routes, const RouteSets& routeSets);

}  // namespace aster
