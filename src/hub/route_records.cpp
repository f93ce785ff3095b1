/*
 * Stores one account's routes by id: set replaces, erase drops, snapshot copies all out.
 */
#include "hub/route_records.hpp"

namespace aster {

void RouteSet::set(const RouteConfig& route) { routes_.insert_or_assign(route.RouteID, route); }

void RouteSet::erase(std::string_view routeID) {
  // std::less<> lets find take the string_view without building a std::string.
  if (auto it = routes_.find(routeID); it != routes_.end()) routes_.erase(it);
}

std::vector<RouteConfig> RouteSet::snapshot() const {
  std::vector<RouteConfig> out;
  out.reserve(routes_.size());
  for (const auto& [id, route] : routes_) out.push_back(route);
  return out;
}

std::shared_ptr<RouteSet> newRouteSet() { return std::make_shared<RouteSet>(); }

}  // namespace aster
