/*
 * Turns a recorded hub order payload into the envelopes the service publishes. orderUpdate,
 * orderRelaying and orderException each fill a PayloadChanges from the record, encodeOrderPayload
 * writes the recorded fields with those changes in their place, and orderEnvelope wraps the text
 * in a durable "order" envelope on the base topic plus "." plus a suffix. Meta values are kept as
 * raw JSON, so strings pass through json::appendString to be quoted and escaped.
 */
#include "orders/order_envelopes.hpp"

#include <utility>

#include "json/writer.hpp"

namespace aster {

json::RawJSON metaString(std::string_view s) {
  json::RawJSON r;
  // Room for the text and its two quotes; escaped characters may still grow it.
  r.text.reserve(s.size() + 2);
  json::appendString(r.text, s);
  return r;
}

json::RawJSON metaInt(int64_t v) { return json::RawJSON(std::to_string(v)); }

json::RawMap excMeta(std::string_view action, std::string_view message) {
  json::RawMap m;
  m.emplace("action", metaString(action));
  m.emplace("message", metaString(message));
  m.emplace("source", metaString("aster"));
  return m;
}

std::string encodeOrderPayload(const OrderPayload& p, const PayloadChanges& c) {
  std::string out;
  out.reserve(256 + p.OrderID.size() + p.Symbol.size());
  {
    json::Writer w(out);
    w.beginObject();
    w.field("order_id", p.OrderID);
    w.fieldIfNotEmpty("account_id", p.AccountID);
    w.field("symbol", p.Symbol);
    w.field("side", p.Side);
    // orig_qty, filled_qty, leaves_qty and price are left out when zero, while qty is always
    // written, even as 0.
    w.fieldIfNonZero("orig_qty", c.origQty);
    w.key("qty").number(c.qty);
    w.fieldIfNonZero("filled_qty", c.filledQty);
    w.fieldIfNonZero("leaves_qty", c.leavesQty);
    w.fieldIfNonZero("price", c.price);
    w.fieldIfTrue("reduce_only", p.ReduceOnly);
    w.fieldIfTrue("post_only", p.PostOnly);
    w.fieldIfNonZero("fee", p.Fee);
    w.fieldIfNotEmpty("fee_asset", p.FeeAsset);
    w.field("status", c.status);
    // The given meta replaces the recorded one whole, with no merge; an empty map leaves the meta
    // key out.
    const json::RawMap& meta = c.meta ? *c.meta : p.Meta;
    if (!meta.empty()) w.key("meta").value(meta);
    w.endObject();
  }
  return out;
}

namespace {

Envelope orderEnvelope(std::string_view source, std::string_view baseTopic, std::string_view suffix,
                       std::string payload) {
  std::string topic;
  topic.reserve(baseTopic.size() + 1 + suffix.size());
  topic.append(baseTopic).push_back('.');
  topic.append(suffix);
  Envelope env = newEnvelope(source, "order", topic, std::move(payload));
  env.Durable = true;
  return env;
}

}  // namespace

Envelope orderUpdate(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                     std::string_view status, double qty, double avgPx, const json::RawMap* meta) {
  const double Q = orig.Qty;
  PayloadChanges c;
  c.status = status;
  c.origQty = Q;
  c.qty = qty;
  // An avgPx of 0 means no fill price is known, so the recorded price is kept.
  c.price = avgPx > 0 ? avgPx : orig.Price;
  c.meta = meta;
  // The topic suffix is the status itself, except for "partial".
  std::string_view suffix = status;
  if (status == "open") {
    c.filledQty = 0;
    c.leavesQty = 0;
  } else if (status == "partial") {
    c.filledQty = qty;
    // Example: Q 10 with a partial fill of 4 gives filled_qty 4 and leaves_qty 6.
    c.leavesQty = Q - qty;
    suffix = "filled";  // partial fills share the filled topic
  } else if (status == "filled") {
    c.filledQty = Q;
    c.leavesQty = 0;
  } else if (status == "cancelled") {
    // Here qty is what is left: Q 10 with 3 left gives filled_qty 7 and leaves_qty 3.
    c.filledQty = Q - qty;
    c.leavesQty = qty;
  } else {
    // Any other status keeps the recorded filled and leaves quantities.
    c.filledQty = orig.FilledQty;
    c.leavesQty = orig.LeavesQty;
  }
  return orderEnvelope(source, baseTopic, suffix, encodeOrderPayload(orig, c));
}

Envelope orderRelaying(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                       const json::RawMap& meta) {
  // Aggregate order: status, origQty, qty, filledQty, leavesQty, price, meta.
  PayloadChanges c{"relaying", orig.Qty, orig.Qty, orig.FilledQty, orig.LeavesQty, orig.Price, &meta};
  return orderEnvelope(source, baseTopic, "relaying", encodeOrderPayload(orig, c));
}

Envelope orderException(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                        const json::RawMap& meta) {
  PayloadChanges c{"exception", orig.Qty, orig.Qty, orig.FilledQty, orig.LeavesQty, orig.Price, &meta};
  return orderEnvelope(source, baseTopic, "exception", encodeOrderPayload(orig, c));
}

}  // namespace aster
