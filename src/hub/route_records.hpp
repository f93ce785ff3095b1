#pragma once
// The hub's route records: a route binds an account, a hub symbol and a venue to a pair of
// topics. They arrive in the hub's route list (GET /routes) and in its route changes; each
// account keeps the ones it serves in a route set.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace aster {

// The route's hub topics.
struct RouteTopics {
  std::string Market;
  std::string Order;  // base topic of the route's order envelopes

  static constexpr auto jsonFields() {
    return std::tuple{json::field("market", &RouteTopics::Market), json::field("order", &RouteTopics::Order)};
  }
  friend bool operator==(const RouteTopics&, const RouteTopics&) = default;
};

// One route as the hub sends it. The service acts on RouteID, AccountID, Symbol, Venue,
// TakerFeePercent and Topics.Order; every other field is carried along unchanged.
struct RouteConfig {
  std::string RouteID;
  std::string AccountID;
  std::string Symbol;  // hub symbol
  std::string Venue;
  double TickSize = 0;
  int64_t BookDepth = 0;
  double MakerFeePercent = 0;
  double TakerFeePercent = 0;
  int64_t SizeDecimals = 0;
  double DefaultSize = 0;
  int64_t DefaultTTL = 0;
  std::string DefaultOrderType;
  bool DefaultPostOnly = false;
  bool DefaultReduceOnly = false;
  bool DefaultShowPnl = false;
  bool DefaultShowRaw = false;
  std::string DefaultOrderMode;
  double DefaultSizePercent = 0;
  double DefaultExitPercent = 0;
  double DefaultExitAmount = 0;
  std::string DefaultExitAmountUnit;
  RouteTopics Topics;
  std::map<std::string, std::string> ExplorerMeta;

  static constexpr auto jsonFields() {
    using R = RouteConfig;
    return std::tuple{json::field("route_id", &R::RouteID),
                      json::field("account_id", &R::AccountID, json::omitEmpty),
                      json::field("symbol", &R::Symbol),
                      json::field("venue", &R::Venue),
                      json::field("tick_size", &R::TickSize),
                      json::field("book_depth", &R::BookDepth),
                      json::field("maker_fee_percent", &R::MakerFeePercent, json::omitEmpty),
                      json::field("taker_fee_percent", &R::TakerFeePercent, json::omitEmpty),
                      json::field("size_decimals", &R::SizeDecimals, json::omitEmpty),
                      json::field("default_size", &R::DefaultSize, json::omitEmpty),
                      json::field("default_ttl", &R::DefaultTTL, json::omitEmpty),
                      json::field("default_order_type", &R::DefaultOrderType, json::omitEmpty),
                      json::field("default_post_only", &R::DefaultPostOnly, json::omitEmpty),
                      json::field("default_reduce_only", &R::DefaultReduceOnly, json::omitEmpty),
                      json::field("default_show_pnl", &R::DefaultShowPnl, json::omitEmpty),
                      json::field("default_show_raw", &R::DefaultShowRaw, json::omitEmpty),
                      json::field("default_order_mode", &R::DefaultOrderMode, json::omitEmpty),
                      json::field("default_size_percent", &R::DefaultSizePercent, json::omitEmpty),
                      json::field("default_exit_percent", &R::DefaultExitPercent, json::omitEmpty),
                      json::field("default_exit_amount", &R::DefaultExitAmount, json::omitEmpty),
                      json::field("default_exit_amount_unit", &R::DefaultExitAmountUnit, json::omitEmpty),
                      json::field("topics", &R::Topics),
                      json::field("explorer_meta", &R::ExplorerMeta, json::omitEmpty)};
  }
  friend bool operator==(const RouteConfig&, const RouteConfig&) = default;
};

// The routes of one account, keyed by route id. Routes are held by value and handed out as
// copies, so a reader never sees a route change under it. Every task runs on the one
// io_context thread, so the map needs no lock.
class RouteSet {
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

std::shared_ptr<RouteSet> newRouteSet();

// Account id (empty for the single account of the top-level form) → that account's set.
using RouteSets = std::map<std::string, std::shared_ptr<RouteSet>, std::less<>>;

}  // namespace aster
