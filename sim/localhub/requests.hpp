#pragma once
// The bodies of the hub's queries (POST /replay, /orders/open, /orders/replay) as the hub
// decodes them: the local hub's, and the scripted hub's of the tests.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/reader.hpp"

namespace aster::localhub {

struct ReplayRequest {
  std::string direction;
  int64_t limit = 0;
  std::string topic;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("direction", &ReplayRequest::direction), json::field("limit", &ReplayRequest::limit),
                      json::field("topic", &ReplayRequest::topic)};
  }
};

struct OpenOrdersRequest {
  std::string topic;
  static constexpr auto jsonFields() { return std::tuple{json::field("topic", &OpenOrdersRequest::topic)}; }
};

struct OrderReplayRequest {
  std::string order_id;
  static constexpr auto jsonFields() { return std::tuple{json::field("order_id", &OrderReplayRequest::order_id)}; }
};

}  // namespace aster::localhub
