#include "routes/seed.hpp"

#include "core/log.hpp"
#include "hub/hubhttp.hpp"

namespace aster {

void fileRoutes(const Config& cfg, const std::vector<RouteConfig>& routes, const RouteSets& routeSets) {
  for (const auto& route : routes) {
    if (route.Venue != cfg.Venue) continue;
    auto it = routeSets.find(route.AccountID);
    if (it == routeSets.end() || !it->second) continue;
    it->second->set(route);
    log::info("positions: seeded route {} \u2192 account {}", route.RouteID, route.AccountID);
  }
}

asio::awaitable<Status> seedRoutes(const Context& ctx, const Config& cfg, const RouteSets& routeSets) {
  auto routes = co_await fetchRoutes(ctx, cfg);
  if (!routes.ok()) co_return routes.error();
  fileRoutes(cfg, routes.value(), routeSets);
  co_return Status::success();
}

}  // namespace aster
