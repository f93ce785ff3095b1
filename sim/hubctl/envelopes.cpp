/*
 * Builds the envelopes aster-hubctl publishes from the parsed command line, and turns the trading
 * envelopes the service publishes into printable lines. buildCommandEnvelope fills an OrderPayload
 * and picks topic and status from the command. buildTradingEnvelope writes a small JSON payload
 * with json::Writer. Both mark their envelope durable. formatTradingEnvelope picks one of two
 * views by topic suffix, and falls back to the topic and raw payload text when decoding fails.
 */
#include "hubctl/envelopes.hpp"

#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"

namespace aster::hubctl {

namespace {

// Meta values are raw JSON, so a number is stored as its JSON text, spelled by formatJSONNumber.
json::RawJSON rawNumber(double v) { return json::RawJSON(formatJSONNumber(v)); }

// Runs the string through the JSON writer so it is quoted and escaped; the writer lives in its own
// scope so it is done with out before out is moved.
json::RawJSON rawString(std::string_view s) {
  std::string out;
  {
    json::Writer w(out);
    w.string(s);
  }
  return json::RawJSON(std::move(out));
}

}  // namespace

TradingEnvelope buildTradingEnvelope(const Options& o, std::string_view source) {
  TradingEnvelope te;
  te.requestID = newID();
  std::string command;
  // Command names use the wire spelling (cancelAll becomes "cancel_all"); any other command leaves
  // the name empty.
  switch (o.command) {
    case Command::halt: command = "halt"; break;
    case Command::reduce: command = "reduce"; break;
    case Command::resume: command = "resume"; break;
    case Command::cancelAll: command = "cancel_all"; break;
    default: break;
  }
  std::string payload;
  {
    json::Writer w(payload);
    w.beginObject();
    w.field("command", command);
    w.fieldIfNotEmpty("account_id", o.accountID);
    // halt is written only for cancel-all with -halt set; halt, reduce and resume leave it out
    // even when o.halt is true.
    w.fieldIfTrue("halt", o.command == Command::cancelAll && o.halt);
    w.fieldIfNotEmpty("reason", o.reason);
    // The payload's request_id is the same id returned in te.requestID.
    w.field("request_id", te.requestID);
    w.endObject();
    w.out();
  }
  // The topic is built from the venue, e.g. venue "demo" gives "order.demo.trading".
  te.env = newEnvelope(source, "trading", "order." + o.venue + ".trading", std::move(payload));
  te.env.Durable = true;
  return te;
}

namespace {
// View of a trading state payload; only these members are read.
struct StateView {
  std::string account, state, previous, by, reason;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("account_id", &StateView::account), json::field("state", &StateView::state),
                      json::field("previous", &StateView::previous), json::field("by", &StateView::by),
                      json::field("reason", &StateView::reason)};
  }
};
// One order a cancel-all left open; an empty orderID prints as "(no hub order)".
struct StillOpenView {
  std::string symbol, cloid, orderID;
  int64_t venueOid = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &StillOpenView::symbol), json::field("venue_oid", &StillOpenView::venueOid),
                      json::field("cloid", &StillOpenView::cloid), json::field("order_id", &StillOpenView::orderID)};
  }
};
struct ReportView {
  std::string account, by;
  bool halt = false;
  int64_t cancelled = 0, alreadyGone = 0, failed = 0;
  std::vector<StillOpenView> stillOpen;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("account_id", &ReportView::account), json::field("by", &ReportView::by),
                      json::field("halt", &ReportView::halt), json::field("cancelled", &ReportView::cancelled),
                      json::field("already_gone", &ReportView::alreadyGone), json::field("failed", &ReportView::failed),
                      json::field("still_open", &ReportView::stillOpen)};
  }
};
// An empty account id prints as "" so each line still starts with a visible account.
std::string accountName(const std::string& id) { return id.empty() ? "\"\"" : id; }
}  // namespace

// A topic ending in ".cancel_all" is read as a report, any other as a state change. A payload that
// fails to decode gives one line of topic and raw text, and *failed is then left as it was.
std::vector<std::string> formatTradingEnvelope(const Envelope& env, size_t* failed) {
  std::vector<std::string> out;
  if (env.Topic.ends_with(".cancel_all")) {
    ReportView r;
    if (!json::decodeRaw(env.Payload, r).ok()) return {env.Topic + " " + env.Payload.text};
    out.push_back(fmt::format("{}: cancel-all{} cancelled={} already_gone={} failed={}", accountName(r.account),
                              r.halt ? " (halted first)" : "", r.cancelled, r.alreadyGone, r.failed));
    // Each order still open gets its own indented line after the summary line.
    for (const auto& o : r.stillOpen)
      out.push_back(fmt::format("  still open: {} venue_oid={} cloid={}{}", o.symbol, o.venueOid, o.cloid,
                                o.orderID.empty() ? " (no hub order)" : " order_id=" + o.orderID));
    // failed is added to, not set, so a caller can total several reports: reports with failed=2
    // and failed=1 raise it by 3. A null pointer skips the count.
    if (failed) *failed += static_cast<size_t>(r.failed);
    return out;
  }
  StateView v;
  if (!json::decodeRaw(env.Payload, v).ok()) return {env.Topic + " " + env.Payload.text};
  // The ": reason" part is dropped when reason is empty, giving e.g. "desk-a: active -> halted (by
  // hub)".
  out.push_back(fmt::format("{}: {} -> {} (by {}{})", accountName(v.account), v.previous, v.state, v.by,
                            v.reason.empty() ? "" : ": " + v.reason));
  return out;
}

CommandEnvelope buildCommandEnvelope(const Options& o, std::string_view source) {
  CommandEnvelope ce;
  ce.baseTopic = orderBaseTopic(o);
  // A given -id is reused so the command addresses that order; without one a fresh id is made.
  ce.orderID = o.orderID.empty() ? newID() : o.orderID;

  OrderPayload p;
  p.OrderID = ce.orderID;
  p.AccountID = o.accountID;
  p.Symbol = o.symbol;
  std::string topic;
  std::string type = "order";
  switch (o.command) {
    case Command::place:
      topic = ce.baseTopic;
      p.Side = o.side;
      p.Qty = o.qty;
      p.Price = o.price;
      p.PostOnly = o.postOnly;
      p.ReduceOnly = o.reduceOnly;
      p.Status = "new";
      break;
    case Command::cancel:
      topic = ce.baseTopic + ".cancel";
      p.Status = "cancel";
      break;
    case Command::reprice:
      topic = ce.baseTopic + ".reprice";
      p.Status = "reprice";
      // Reprice and resize carry the new value in meta; Price and Qty stay zero for them.
      p.Meta["new_price"] = rawNumber(o.price);
      break;
    case Command::resize:
      topic = ce.baseTopic + ".resize";
      p.Status = "resize";
      p.Meta["new_qty"] = rawNumber(o.qty);
      break;
    case Command::sync:
      topic = ce.baseTopic + ".sync";
      type = "order.sync";
      p.Status = "sync";
      if (!o.cloid.empty()) p.Meta["cloid"] = rawString(o.cloid);
      break;
    case Command::expire:
      // The hub announces a lapsed time to live on expiry.{rest}; the service answers on order.{rest}.
      topic = "expiry." + ce.baseTopic.substr(std::string_view("order.").size());
      p.Status = "expire";
      break;
    default:
      // Other commands publish on the base topic with an empty status.
      topic = ce.baseTopic;
      break;
  }
  ce.env = newEnvelope(source, type, topic, json::encode(p));
  ce.env.Durable = true;
  return ce;
}

}  // namespace aster::hubctl
