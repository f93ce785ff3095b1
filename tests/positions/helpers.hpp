#pragma once
// Small builders the position tests share.
#include <string>

#include "hub/route_records.hpp"

namespace aster::positions_testing {

// A route of the venue on a symbol, with its taker fee in percent.
inline RouteConfig route(std::string id, std::string sym, double taker) {
  RouteConfig r;
  r.RouteID = std::move(id);
  r.Symbol = std::move(sym);
  r.Venue = "aster";
  r.TakerFeePercent = taker;
  return r;
}

}  // namespace aster::positions_testing
