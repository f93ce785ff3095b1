#pragma once
// The seeding of the per-account route sets (hub/route_records.hpp) from the hub's route list.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "hub/route_records.hpp"

namespace aster {

// Loads the hub's route list once and files each route of the configured venue into the set
// of its account; routes already in a set are never removed. On a failed request or an
// undecodable answer the error is returned and no set is touched.
asio::awaitable<Status> seedRoutes(const Context& ctx, const Config& cfg, const RouteSets& routeSets);

// Files decoded routes into the sets (the second half of seedRoutes).
void fileRoutes(const Config& cfg, const std::vector<RouteConfig>& routes, const RouteSets& routeSets);

}  // namespace aster
