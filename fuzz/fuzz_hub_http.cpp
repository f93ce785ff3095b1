// Answers of the hub's HTTP queries and its route changes. The first byte picks the answer:
// an order's history or a topic's replay (envelope lines), read down to the order state that
// reconciliation rebuilds; the open order ids of a route; the route list, filed into the
// accounts' route sets; the payload of a route change. Nothing the hub answers may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "hub/hubhttp.hpp"
#include "hub/route_records.hpp"
#include "input.hpp"
#include "json/json.hpp"
#include "orders/reconcile.hpp"
#include "routes/seed.hpp"

using namespace aster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzzing::pickedInput(data, size);
  if (!in) return 0;
  std::string_view body = in->rest;
  switch (in->pick % 4) {
    case 0: {
      EnvelopeList list = decodeEnvelopeLines(body);
      if (!list.ok() && list.err->text.empty()) std::abort();  // every error says something
      LatestOrder latest = latestOrderState(list.envelopes);
      if (latest.ok) (void)json::encode(reconcileOrigOf(latest.payload));
      break;
    }
    case 1:
      (void)json::decodeAs<std::vector<std::string>>(body);
      break;
    case 2: {
      auto routes = json::decodeAs<std::vector<RouteConfig>>(body);
      if (!routes.ok()) break;
      Config cfg;
      cfg.Venue = "aster";
      RouteSets sets{{"", newRouteSet()}, {"acct-1", newRouteSet()}};
      fileRoutes(cfg, routes.value(), sets);
      break;
    }
    case 3: {
      auto change = json::decodeAs<ChangesPayload>(body);
      if (!change.ok()) break;
      (void)json::decodeAs<RouteConfig>(change.value().Data.text);
      (void)clipText(body);
      break;
    }
  }
  return 0;
}
