// The soak's command mix: new limit and market orders, cancels, reprices, resizes, syncs and
// expiries aimed at the orders a strategy would still know, drawn from the seeded generator.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "json/writer.hpp"
#include "soak/run.hpp"
#include "support/commands.hpp"

namespace aster::soak {

bool Soak::ended(const HubOrder& h) {
  for (auto it = h.updates.rbegin(); it != h.updates.rend(); ++it) {
    if (it->status == "filled" || it->status == "cancelled") return true;
    if (it->status == "exception" && it->action == "place") return true;
    if (it->status == "open" || it->status == "partial") return false;
  }
  return false;
}

bool Soak::isFilling(const HubOrder& h) {
  for (auto it = h.updates.rbegin(); it != h.updates.rend(); ++it) {
    if (it->status == "partial") return true;
    if (it->status == "open") return it->filledQty > 0;
    if (it->status == "filled" || it->status == "cancelled") return false;
  }
  return false;
}

const Instrument& Soak::instrumentOf(const std::string& hubSymbol) {
  for (const auto& in : instruments())
    if (in.hub == hubSymbol) return in;
  return instruments().front();
}

double Soak::position(const Account& a, const Instrument& in) {
  auto v = sim_->account(a.user);
  auto it = v.positions.find(in.aster);
  return it == v.positions.end() ? 0 : it->second.amount;
}

double Soak::limitPrice(const Instrument& in, bool buy) {
  // From two ticks through the touch (it trades at once) to eight ticks behind it.
  int64_t k = randInt(-2, 8);
  double px = buy ? sim_->bestBid(in.aster) - k * in.tick : sim_->bestAsk(in.aster) + k * in.tick;
  return roundTo(std::max(px, in.tick), 2);
}

void Soak::publish(const std::string& type, const std::string& topic, const OrderPayload& p) {
  Envelope env = newEnvelope(kSource, type, topic, json::encode(p));
  env.Durable = true;
  if (auto st = hub_->publish(std::move(env)); !st.ok()) out_ << "aster-soak: publish on " << topic << ": " << st.error().text << "\n";
}

void Soak::sendNew(Account& a, bool market) {
  const Instrument& in = instruments()[static_cast<size_t>(randInt(0, static_cast<int64_t>(instruments().size()) - 1))];
  const double pos = position(a, in);
  bool buy = rand01() < 0.5;
  if (std::fabs(pos) > in.positionLimit) buy = rand01() < 0.8 ? pos < 0 : pos > 0;
  OrderPayload p = testing::newOrder(fmt::format("soak{}-{}", o_.seed, ++nextOrder_), buy ? "buy" : "sell",
                                     roundTo(randInt(in.minSteps, in.maxSteps) * in.step, 3), 0, in.hub);
  p.AccountID = a.id;
  Command c{market ? CommandKind::newMarket : CommandKind::newLimit, p.Qty, 0};
  if (market) {
    // Now and then a reduce-only order that closes part of the position.
    if (pos != 0 && rand01() < 0.25) {
      p.ReduceOnly = true;
      p.Side = pos > 0 ? "sell" : "buy";
      p.Qty = roundTo(std::min(in.maxOrderQty, std::max(in.step, std::fabs(pos) * rand01())), 3);
      c.qty = p.Qty;
    }
  } else {
    p.Price = limitPrice(in, buy);
    p.PostOnly = rand01() < 0.15;
    c.price = p.Price;
  }
  // Now and then a fat finger: twice the service's max_order_qty, which must be refused before
  // anything reaches the exchange.
  if (!p.ReduceOnly && rand01() < 0.02) {
    p.Qty = roundTo(2 * in.maxOrderQty, 3);
    c.qty = p.Qty;
    c.oversized = true;
    ++oversized_;
  }
  Known& k = known_[p.OrderID];
  k.qty = p.Qty;
  k.price = p.Price;
  k.timeline.push_back(fmt::format("{} command {} {} {} {}{}{}{}{}", stamp(), commandName(c.kind), p.Side,
                                   formatG(p.Qty), p.Symbol, market ? "" : " @ " + formatG(p.Price),
                                   p.PostOnly ? " post-only" : "", p.ReduceOnly ? " reduce-only" : "",
                                   c.oversized ? " (oversized)" : ""));
  HubOrder h;
  h.orderID = p.OrderID;
  h.accountID = a.id;
  h.symbol = in.hub;
  h.asterSymbol = in.aster;
  h.side = p.Side;
  h.qty = p.Qty;
  h.commands.push_back(c);
  orders_.emplace(h.orderID, std::move(h));
  a.orderIDs.push_back(p.OrderID);
  ++sent_[static_cast<size_t>(c.kind)];
  publish("order", orderTopics_.at({a.id, in.hub}), p);
  // Through the touch it fills as it lands: half of those get a sync racing the fill.
  const bool crossing = !market && (buy ? p.Price >= sim_->bestAsk(in.aster) : p.Price <= sim_->bestBid(in.aster));
  if (o_.chaos && crossing && rand01() < 0.5) chaseWithSync(p.OrderID);
}

void Soak::sendOn(Account& a, HubOrder& h, CommandKind kind) {
  const Instrument& in = instrumentOf(h.symbol);
  const std::string base = orderTopics_.at({a.id, h.symbol});
  Known& k = known_[h.orderID];
  // The order as the strategy knows it, as a strategy sends it with every command.
  OrderPayload p;
  p.OrderID = h.orderID;
  p.AccountID = a.id;
  p.Symbol = h.symbol;
  p.Side = h.side;
  p.Qty = k.qty;
  p.Price = k.price;
  Command c{kind, 0, 0};
  std::string type = "order", topic;
  switch (kind) {
    case CommandKind::cancel:
      topic = base + ".cancel";
      p.Status = "cancel";
      break;
    case CommandKind::expiry:
      topic = "expiry." + base.substr(std::string_view("order.").size());
      p.Status = "expire";
      break;
    case CommandKind::reprice: {
      c.price = limitPrice(in, h.side == "buy");
      topic = base + ".reprice";
      p.Status = "reprice";
      p.Meta["new_price"] = json::RawJSON(formatJSONNumber(c.price));
      break;
    }
    case CommandKind::resize:
      c.qty = roundTo(randInt(in.minSteps, in.maxSteps) * in.step, 3);
      topic = base + ".resize";
      p.Status = "resize";
      p.Meta["new_qty"] = json::RawJSON(formatJSONNumber(c.qty));
      break;
    case CommandKind::sync: {
      topic = base + ".sync";
      type = "order.sync";
      p.Status = "sync";
      // Asking by client order id is how a strategy finds an order the service lost; it is
      // asked only about live orders, and only by the id of the exchange order serving it.
      // A replace still queued behind the sync would make the id name a cancelled order, so
      // orders ever repriced or resized are asked for by order id alone.
      if (!ended(h) && !k.replaceSent && !k.cloid.empty() && rand01() < 0.5)
        p.Meta["cloid"] = json::RawJSON("\"" + k.cloid + "\"");
      break;
    }
    default:
      return;
  }
  h.commands.push_back(c);
  ++sent_[static_cast<size_t>(kind)];
  if (kind == CommandKind::reprice || kind == CommandKind::resize) k.replaceSent = true;
  k.timeline.push_back(fmt::format("{} command {}{}{}{}", stamp(), commandName(kind),
                                   c.price > 0 ? " new_price=" + formatG(c.price) : "",
                                   c.qty > 0 ? " new_qty=" + formatG(c.qty) : "",
                                   p.Meta.count(std::string_view("cloid")) ? " cloid=" + k.cloid : ""));
  publish(type, topic, p);
}

void Soak::sendOne() {
  Account& a = accounts_[static_cast<size_t>(randInt(0, static_cast<int64_t>(accounts_.size()) - 1))];
  // Forget orders that ended; their later commands go to finished orders on purpose now and then.
  std::vector<std::string> live;
  for (const auto& id : a.orderIDs)
    if (!ended(orders_.at(id))) live.push_back(id);
  if (a.orderIDs.size() > live.size() + 20) {
    // Keep a few finished ones to aim stray commands at.
    std::vector<std::string> keep(live);
    for (auto it = a.orderIDs.rbegin(); it != a.orderIDs.rend() && keep.size() < live.size() + 10; ++it)
      if (ended(orders_.at(*it))) keep.push_back(*it);
    a.orderIDs = keep;
  }
  // new limit, new market, cancel, reprice, resize, sync, expiry
  static constexpr std::array<int, kCommandKinds> kWeights = {30, 6, 14, 16, 10, 14, 10};
  int roll = static_cast<int>(randInt(0, 99));
  size_t kind = 0;
  for (int acc = 0; kind < kWeights.size(); ++kind) {
    acc += kWeights[kind];
    if (roll < acc) break;
  }
  if (live.size() < 3) kind = rand01() < 0.85 ? 0 : 1;
  if (live.size() >= 12 && kind <= 1) kind = 2 + static_cast<size_t>(randInt(0, 4));
  if (kind <= 1) {
    sendNew(a, kind == 1);
    return;
  }
  std::string target;
  if (o_.chaos && kind == static_cast<size_t>(CommandKind::sync)) {
    // Syncs go mostly to orders that are filling.
    std::vector<std::string> filling;
    for (const auto& id : live)
      if (isFilling(orders_.at(id))) filling.push_back(id);
    if (!filling.empty() && rand01() < 0.7)
      target = filling[static_cast<size_t>(randInt(0, static_cast<int64_t>(filling.size()) - 1))];
  }
  if (target.empty() && !live.empty() && rand01() < 0.92)
    target = live[static_cast<size_t>(randInt(0, static_cast<int64_t>(live.size()) - 1))];
  else if (target.empty() && !a.orderIDs.empty()) target = a.orderIDs[static_cast<size_t>(randInt(0, static_cast<int64_t>(a.orderIDs.size()) - 1))];
  if (target.empty()) {
    sendNew(a, false);
    return;
  }
  sendOn(a, orders_.at(target), static_cast<CommandKind>(kind));
}

}  // namespace aster::soak
