#pragma once
// The order envelopes the service publishes (type "order", durable, on the order's base topic +
// "." + a suffix), written straight from the recorded payload, and the meta values they carry.
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/wire.hpp"
#include "json/fields.hpp"

namespace aster {

// A meta value: the JSON form of a text or of an integer.
json::RawJSON metaString(std::string_view s);
json::RawJSON metaInt(int64_t v);

// {action, message, source "aster"}
json::RawMap excMeta(std::string_view action, std::string_view message);

// The payload of an order envelope, written straight from the recorded payload with the
// builder's changes (no copy of the record): status, orig_qty, qty, filled_qty, leaves_qty,
// price and meta replace the recorded values.
struct PayloadChanges {
  std::string_view status;
  double origQty = 0;
  double qty = 0;
  double filledQty = 0;
  double leavesQty = 0;
  double price = 0;
  const json::RawMap* meta = nullptr;
};
std::string encodeOrderPayload(const OrderPayload& p, const PayloadChanges& c);

// An update of the hub order `orig` from `source`: status "open", "partial" (on the filled
// topic), "filled", "cancelled" or another; qty is what the status counts (the open quantity,
// the filled one for "partial", the one left for "cancelled"), avgPx the average fill price (the
// recorded price when 0). The given meta replaces the recorded one.
Envelope orderUpdate(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                     std::string_view status, double qty, double avgPx, const json::RawMap* meta = nullptr);
// The notice before a command goes to the exchange, and a command's failure: the recorded
// quantities and price, with only the given meta.
Envelope orderRelaying(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                       const json::RawMap& meta);
Envelope orderException(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                        const json::RawMap& meta);

}  // namespace aster
