#pragma once
// Order commands as strategies send them, for the tests, the benchmarks, the soak and the fuzz
// targets: the new-order payload, and the envelope that carries a command.
#include <string>

#include "hub/wire.hpp"
#include "json/json.hpp"

namespace aster::testing {

// A new limit (price > 0) or market (price 0) order, as a strategy sends it.
inline OrderPayload newOrder(std::string id, std::string side, double qty, double price,
                             std::string symbol = "BTC-USDT") {
  OrderPayload p;
  p.OrderID = std::move(id);
  p.Symbol = std::move(symbol);
  p.Side = std::move(side);
  p.Qty = qty;
  p.Price = price;
  p.Status = "new";
  return p;
}

// A command as the hub link hands it to the order manager: the payload as it came.
inline Envelope commandEnvelope(std::string topic, std::string payload, std::string type = "order") {
  Envelope env;
  env.ID = "cmd";
  env.Type = std::move(type);
  env.Version = "1.1";
  env.Topic = std::move(topic);
  env.Payload = json::RawJSON(std::move(payload));
  return env;
}

// A command published on the hub by `source`.
inline Envelope publishedCommand(const std::string& topic, const OrderPayload& p, const std::string& type = "order",
                                 const std::string& source = "strategy") {
  return newEnvelope(source, type, topic, json::encode(p));
}

// The meta value under key: the text of a JSON string, any other value as written; "" when absent.
inline std::string metaText(const OrderPayload& p, const std::string& key) {
  auto it = p.Meta.find(key);
  if (it == p.Meta.end()) return "";
  std::string s;
  return json::decodeRaw(it->second, s).ok() ? s : it->second.text;
}

}  // namespace aster::testing
