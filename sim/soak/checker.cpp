#include "soak/checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/format.hpp"

namespace aster::soak {

namespace {

// Quantities have a few decimals; anything closer than this is the same quantity.
constexpr double kQtyEps = 1e-9;

bool isState(const Update& u) {
  return u.status == "open" || u.status == "partial" || u.status == "filled" || u.status == "cancelled";
}
bool carriesFill(const Update& u) {
  return u.status == "partial" || u.status == "filled" || u.status == "cancelled" ||
         (u.status == "open" && u.filledQty > 0);
}

// Where an account's exchange orders are found by what the hub was told of them, and by the
// order each one replaced.
struct OrderIndex {
  std::map<int64_t, const sim::OrderView*> byID;
  std::map<std::pair<std::string, std::string>, const sim::OrderView*> byCloid;  // (symbol, cloid) -> newest
  std::map<int64_t, std::vector<const sim::OrderView*>> byReplaced;              // afterCancelOf -> orders

  explicit OrderIndex(const AccountFacts& a) {
    for (const auto& o : a.orders) {
      byID[o.id] = &o;
      auto& slot = byCloid[{o.symbol, o.cloid}];
      if (!slot || slot->id < o.id) slot = &o;
      if (o.afterCancelOf != 0) byReplaced[o.afterCancelOf].push_back(&o);
    }
  }
};

// The exchange orders the hub was told of for this hub order (meta cloid and venue_oid), and
// the replacements the service logged for it.
std::set<const sim::OrderView*> namedOrders(const HubOrder& h, const OrderIndex& idx) {
  std::set<const sim::OrderView*> found;
  for (int64_t id : h.replacements) {
    auto it = idx.byID.find(id);
    if (it != idx.byID.end() && it->second->symbol == h.asterSymbol) found.insert(it->second);
  }
  for (const auto& u : h.updates) {
    if (u.venueOid) {
      auto it = idx.byID.find(*u.venueOid);
      if (it != idx.byID.end() && it->second->symbol == h.asterSymbol) found.insert(it->second);
    }
    if (!u.cloid.empty()) {
      auto it = idx.byCloid.find({h.asterSymbol, u.cloid});
      if (it != idx.byCloid.end()) found.insert(it->second);
    }
  }
  return found;
}

bool replaced(const HubOrder& h) {
  return std::any_of(h.commands.begin(), h.commands.end(),
                     [](const Command& c) { return c.kind == CommandKind::reprice || c.kind == CommandKind::resize; });
}

// Adds the replacements: a limit order of the same symbol and side placed right after one of
// its exchange orders was cancelled, and named for no other hub order. The hub may never be
// told of a replacement whose answer was lost and that the stream settled.
Truth truthWith(const HubOrder& h, const OrderIndex& idx, const std::map<int64_t, std::string>& named) {
  std::set<const sim::OrderView*> found = namedOrders(h, idx);
  if (replaced(h)) {
    std::vector<const sim::OrderView*> todo(found.begin(), found.end());
    while (!todo.empty()) {
      auto* x = todo.back();
      todo.pop_back();
      auto r = idx.byReplaced.find(x->id);
      if (r == idx.byReplaced.end()) continue;
      for (auto* o : r->second) {
        auto owner = named.find(o->id);
        if (owner != named.end() && owner->second != h.orderID) continue;
        if (o->symbol != h.asterSymbol || o->buy != (h.side == "buy") || o->type != "LIMIT") continue;
        if (found.insert(o).second) todo.push_back(o);
      }
    }
  }
  Truth t;
  t.served.assign(found.begin(), found.end());
  std::sort(t.served.begin(), t.served.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (auto* o : t.served) {
    t.executed += o->executedQty;
    t.commission += o->commission;
    t.deliveredCommission += o->commission - o->undeliveredCommission;
    t.anyOpen = t.anyOpen || o->open();
  }
  return t;
}

// What the hub last heard of an order.
struct HubView {
  std::string state;  // last of open, partial, filled, cancelled, or a placing exception; empty: none
  double filled = 0;  // the last filled_qty reported
  // The highest fee any update about the order's state carried: fees only grow, and a sync
  // answered from a strategy's older copy of the order may repeat an earlier figure.
  double fee = 0;
};

HubView hubView(const HubOrder& h) {
  HubView v;
  for (const auto& u : h.updates) {
    if (isState(u) || (u.status == "exception" && u.action == "place")) v.state = u.status;
    if (carriesFill(u)) v.filled = u.filledQty;
    if (isState(u)) v.fee = std::max(v.fee, u.fee);
  }
  return v;
}

std::string num(double x) { return formatG(std::round(x * 1e9) / 1e9); }

std::string servedText(const Truth& t) {
  if (t.served.empty()) return "no exchange order";
  std::string out;
  for (auto* o : t.served)
    out += fmt::format("{}{} {} {}/{}", out.empty() ? "" : ", ", o->id, o->status, num(o->executedQty), num(o->origQty));
  return out;
}

std::string orderName(const HubOrder& h) {
  return h.accountID.empty() ? "order " + h.orderID : "order " + h.orderID + " (account " + h.accountID + ")";
}

double maxAsked(const HubOrder& h) {
  double m = h.qty;
  for (const auto& c : h.commands)
    if (c.kind == CommandKind::resize) m = std::max(m, c.qty);
  return m;
}

bool oversized(const HubOrder& h) { return !h.commands.empty() && h.commands.front().oversized; }

// The text of the first exception that names a pre-trade limit; empty when none does.
std::string LimitRefusal(const HubOrder& h) {
  for (const auto& u : h.updates)
    if (u.status == "exception" && u.message.starts_with("limit ")) return u.message;
  return {};
}

// Whether an exception refused the order by the account's trading state (checked before the
// limits, so an oversized order placed while the account reduces is refused by the state).
bool refusedByState(const HubOrder& h) {
  for (const auto& u : h.updates)
    if (u.status == "exception" &&
        (u.message.find(" is reducing: ") != std::string::npos || u.message.find(" is halted: ") != std::string::npos))
      return true;
  return false;
}

// Rule 1: the hub's last word on each order is the exchange's; an oversized order is refused by
// max_order_qty before it reaches the exchange, and no other order meets a limit.
void checkOutcome(const HubOrder& h, const Truth& t, Finding& f, bool caught) {
  HubView v = hubView(h);
  const std::string refusal = LimitRefusal(h);
  // A kill or cut before the "relaying" may leave the command unanswered, or answered later
  // with the exception; neither reached the exchange.
  if (caught && t.served.empty() && (v.state.empty() || v.state == "exception") &&
      (refusal.empty() || oversized(h)))
    return;
  std::string state = v.state.empty() ? "nothing" : "\"" + v.state + "\"";
  auto bad = [&](std::string why) {
    f.held = false;
    if (f.orders.empty() || f.orders.back() != h.orderID) f.orders.push_back(h.orderID);
    f.details.push_back(fmt::format("{}: {}; hub: {} filled {}; exchange: {}", orderName(h), why, state, num(v.filled),
                                    servedText(t)));
  };
  if (oversized(h)) {
    if (!t.served.empty() || !(refusal.starts_with("limit max_order_qty ") || refusedByState(h)))
      bad("oversized, yet not refused by max_order_qty");
    return;
  }
  if (!refusal.empty()) bad("refused by a limit: " + refusal);
  if (t.served.empty()) {
    if (v.state != "exception") bad("never reached the exchange, yet no exception");
    return;
  }
  int open = static_cast<int>(std::count_if(t.served.begin(), t.served.end(), [](auto* o) { return o->open(); }));
  if (open > 1) bad(fmt::format("{} exchange orders open at once", open));
  if (t.executed > maxAsked(h) + kQtyEps) bad(fmt::format("executed {}, more than ever asked ({})", num(t.executed), num(maxAsked(h))));
  const bool filledRight = std::fabs(v.filled - t.executed) <= kQtyEps;
  const sim::OrderView& last = *t.last();
  if (t.anyOpen) {
    if (v.state != "open" && v.state != "partial") bad("open on the exchange");
    else if (!filledRight) bad("filled quantity differs");
    return;
  }
  if (last.status == "FILLED") {
    if (v.state != "filled") bad("filled on the exchange");
    else if (!filledRight) bad("filled quantity differs");
    return;
  }
  // Ended without filling whole: cancelled, or "filled" when a replace found nothing left to
  // place, or the placing exception when the exchange ended the order at once with no fill.
  if (v.state == "cancelled" && filledRight) return;
  if (v.state == "filled" && filledRight && replaced(h)) return;
  if (v.state == "exception" && t.executed <= kQtyEps && t.served.size() == 1) return;
  bad(filledRight ? "ended on the exchange" : "filled quantity differs");
}

// Rule 2: updates never go backwards.
void checkSequence(const HubOrder& h, const Truth& t, Finding& f) {
  double prev = 0;
  std::string ended;
  std::vector<std::string> why;
  for (const auto& u : h.updates) {
    if (carriesFill(u)) {
      if (u.filledQty < prev - kQtyEps)
        why.push_back(fmt::format("filled_qty went down from {} to {} (\"{}\")", num(prev), num(u.filledQty), u.status));
      if (u.origQty > 0 && u.filledQty > u.origQty + kQtyEps)
        why.push_back(fmt::format("filled_qty {} above the order's quantity {} (\"{}\")", num(u.filledQty),
                                  num(u.origQty), u.status));
      prev = u.filledQty;
    }
    if (!ended.empty() && (u.status == "open" || u.status == "partial"))
      why.push_back(fmt::format("\"{}\" after \"{}\"", u.status, ended));
    // An exception ends an order only when its command never reached the exchange.
    if (u.status == "filled" || u.status == "cancelled" ||
        (u.status == "exception" && u.action == "place" && t.served.empty()))
      ended = u.status;
  }
  if (why.empty()) return;
  f.held = false;
  f.orders.push_back(h.orderID);
  std::string all;
  for (auto& w : why) all += (all.empty() ? "" : "; ") + w;
  f.details.push_back(orderName(h) + ": " + all);
}

double feeTolerance(const Truth& t) {
  int fills = 0;
  for (auto* o : t.served) fills += o->fills;
  // Commissions travel as eight-decimal text.
  return 1e-8 * (fills + 1);
}

// Chaos runs: each process ended as the soak ended it (SIGKILL: by the signal; SIGTERM: status 0
// and "aster: stopped"), and its memory stayed within the limit from its warm-up to its end; the
// processes' readings after warm-up do not climb from the first to the last.
void checkProcesses(const std::vector<ProcessFacts>& procs, Finding& crash, Finding& memory) {
  constexpr int kKilled = 128 + 9;
  for (const auto& p : procs) {
    const std::string status = p.exitStatus ? std::to_string(*p.exitStatus) : "none";
    std::string why;
    if (!p.exitStatus) why = p.endedBy.empty() ? "never ended" : "did not end on " + p.endedBy;
    else if (p.endedBy.empty()) why = "ended by itself with status " + status;
    else if (p.endedBy == "SIGKILL" && *p.exitStatus != kKilled) why = "ended with status " + status + " on SIGKILL";
    else if (p.endedBy == "SIGTERM" && *p.exitStatus != 0) why = "exited with status " + status + " on SIGTERM";
    else if (p.endedBy == "SIGTERM" && !p.stoppedLine) why = "exited on SIGTERM without \"aster: stopped\"";
    if (why.empty()) continue;
    crash.held = false;
    crash.details.push_back(fmt::format("service process {} {}", p.index, why));
  }
  if (procs.empty()) {
    crash.held = false;
    crash.details.push_back("no service process ran");
  }
  const ProcessFacts* first = nullptr;
  const ProcessFacts* last = nullptr;
  int measured = 0;
  double worst = 0;
  for (const auto& p : procs) {
    if (p.rssWarmKB <= 0) continue;
    if (!first) first = &p;
    last = &p;
    if (p.rssEndKB <= 0) continue;
    ++measured;
    const double growth = p.rssEndKB - p.rssWarmKB;
    worst = std::max(worst, growth);
    if (growth > kMemoryGrowthLimitKB) {
      memory.held = false;
      memory.details.push_back(fmt::format("service process {}: {:.1f} MB after warm-up, {:.1f} MB at its end ({:+.1f} MB)",
                                           p.index, p.rssWarmKB / 1024, p.rssEndKB / 1024, growth / 1024));
    }
  }
  if (measured == 0) {
    memory.held = false;
    memory.details.push_back("no service process lived past its warm-up");
    return;
  }
  if (last->rssWarmKB - first->rssWarmKB > kMemoryGrowthLimitKB) {
    memory.held = false;
    memory.details.push_back(fmt::format("after warm-up: {:.1f} MB in process {}, {:.1f} MB in process {}",
                                         first->rssWarmKB / 1024, first->index, last->rssWarmKB / 1024, last->index));
  }
  memory.details.push_back(fmt::format(
      "{} of {} processes measured, largest growth {:+.1f} MB; after warm-up {:.1f} MB (process {}) to {:.1f} MB "
      "(process {})",
      measured, procs.size(), worst / 1024, first->rssWarmKB / 1024, first->index, last->rssWarmKB / 1024, last->index));
}

Finding checkRestarts(const std::vector<RestartCheck>& checks) {
  Finding f{"tracked orders equal open orders after each start-up reconciliation"};
  int fine = 0;
  for (const auto& c : checks) {
    const std::string who = c.accountID.empty() ? "account \"\"" : "account " + c.accountID;
    if (c.tracked && *c.tracked == static_cast<int64_t>(c.open)) {
      ++fine;
      continue;
    }
    f.held = false;
    f.details.push_back(fmt::format("service process {}, {}: {} tracked, {} open on the exchange", c.process, who,
                                    c.tracked ? std::to_string(*c.tracked) : "unreadable", c.open));
  }
  f.details.push_back(fmt::format("{} of {} account checks after a restart held", fine, checks.size()));
  return f;
}

}  // namespace

const char* commandName(CommandKind k) {
  switch (k) {
    case CommandKind::newLimit: return "new limit";
    case CommandKind::newMarket: return "new market";
    case CommandKind::cancel: return "cancel";
    case CommandKind::reprice: return "reprice";
    case CommandKind::resize: return "resize";
    case CommandKind::sync: return "sync";
    case CommandKind::expiry: return "expiry";
  }
  return "?";
}

bool placementHeard(const HubOrder& h) {
  return std::any_of(h.updates.begin(), h.updates.end(),
                     [](const Update& u) { return u.status != "exception" || u.action == "place"; });
}

Truth truthOf(const HubOrder& o, const AccountFacts& a) { return truthWith(o, OrderIndex(a), {}); }

std::vector<Finding> checkRun(const RunFacts& facts) {
  Finding outcome{"hub orders end as their exchange orders did (status and filled quantity)"};
  Finding sequence{"order updates never go backwards (filled_qty never down nor above the quantity; no \"open\" after an end)"};
  Finding positions{"published positions equal the exchange's"};
  Finding fees{"published order fees equal the exchange's commissions"};
  Finding unknown{"every exchange order still open, or filled, serves a hub order, and an open one a live hub order"};
  Finding tracked{"tracked orders return to the number of open orders"};
  Finding crash{"no crash"};
  Finding memory{"resident memory at the end within 10 MB of its level after warm-up"};
  Finding quiet{"the service settles once the commands stop"};

  std::map<std::string, const AccountFacts*> accounts;
  std::map<std::string, OrderIndex> indexes;
  for (const auto& a : facts.accounts) {
    accounts[a.accountID] = &a;
    indexes.emplace(a.accountID, OrderIndex(a));
  }
  // Exchange ids named on some hub order's updates, per account: never taken as another's
  // replacement.
  std::map<std::string, std::map<int64_t, std::string>> named;
  for (const auto& h : facts.orders) {
    if (!accounts.count(h.accountID)) continue;
    for (auto* o : namedOrders(h, indexes.at(h.accountID))) named[h.accountID].emplace(o->id, h.orderID);
  }
  // account -> exchange id -> (its hub order is live for the hub, that hub order)
  std::map<std::string, std::map<int64_t, std::pair<bool, std::string>>> known;
  std::map<std::string, double> hubFees;
  for (const auto& h : facts.orders) {
    auto ai = accounts.find(h.accountID);
    if (ai == accounts.end()) continue;
    Truth t = truthWith(h, indexes.at(h.accountID), named[h.accountID]);
    const std::string state = hubView(h).state;
    for (auto* o : t.served) known[h.accountID][o->id] = {state == "open" || state == "partial", h.orderID};
    checkOutcome(h, t, outcome, facts.caught.count(h.orderID) > 0);
    checkSequence(h, t, sequence);
    double fee = hubView(h).fee;
    hubFees[h.accountID] += fee;
    if (!t.served.empty() && std::fabs(fee - t.deliveredCommission) > feeTolerance(t)) {
      fees.held = false;
      fees.orders.push_back(h.orderID);
      fees.details.push_back(fmt::format("{}: hub fee {}, exchange commission {} ({})", orderName(h), formatG(fee),
                                         formatG(t.deliveredCommission), servedText(t)));
    }
  }

  for (const auto& a : facts.accounts) {
    const std::string who = a.accountID.empty() ? "account \"\"" : "account " + a.accountID;
    // Positions, per configured symbol.
    for (const auto& [asterSym, hubSym] : facts.hubSymbols) {
      sim::PositionView want;
      if (auto it = a.positions.find(asterSym); it != a.positions.end()) want = it->second;
      double signedWant = want.amount;
      auto pub = facts.positions.find({a.accountID, hubSym});
      if (pub == facts.positions.end()) {
        positions.held = false;
        positions.details.push_back(fmt::format("{} {}: no position published; exchange {}", who, hubSym, num(signedWant)));
        continue;
      }
      const auto& p = pub->second;
      double signedGot = p.side == "short" ? -p.size : p.side == "flat" ? 0 : p.size;
      bool sideOK = (p.side == "long" && signedWant > 0) || (p.side == "short" && signedWant < 0) ||
                    (p.side == "flat" && signedWant == 0);
      bool entryOK = signedWant == 0 || std::fabs(p.entryPrice - want.entryPrice) <= 1e-6 * std::fabs(want.entryPrice);
      if (!sideOK || std::fabs(signedGot - signedWant) > kQtyEps || !entryOK) {
        positions.held = false;
        positions.details.push_back(fmt::format("{} {}: published {} {} entry {}; exchange {} entry {}", who, hubSym,
                                                p.side, num(p.size), formatG(p.entryPrice), num(signedWant),
                                                formatG(want.entryPrice)));
      }
    }
    // Fees over the whole account: also catches commissions of orders the hub never heard of.
    double delivered = 0, undelivered = 0;
    int undeliveredFills = 0, fills = 0;
    size_t open = 0;
    for (const auto& o : a.orders) {
      delivered += o.commission - o.undeliveredCommission;
      undelivered += o.undeliveredCommission;
      undeliveredFills += o.undeliveredFills;
      fills += o.fills;
      if (o.open()) ++open;
    }
    if (std::fabs(hubFees[a.accountID] - delivered) > 1e-8 * (fills + 1)) {
      fees.held = false;
      fees.details.push_back(fmt::format("{}: hub fees {} in all, exchange commissions {}", who,
                                         formatG(hubFees[a.accountID]), formatG(delivered)));
    }
    if (undeliveredFills > 0)
      fees.details.push_back(fmt::format("{}: not compared: {} fill(s) made while no user stream was open, commission {}",
                                         who, undeliveredFills, formatG(undelivered)));
    // Exchange orders the hub never heard of, or still open under a hub order that ended.
    const auto& mine = known[a.accountID];
    for (const auto& o : a.orders) {
      auto k = mine.find(o.id);
      std::string why;
      if (k == mine.end() && (o.open() || o.executedQty > kQtyEps)) why = "serves no hub order";
      else if (k != mine.end() && o.open() && !k->second.first) why = "is open, its hub order " + k->second.second + " is not";
      if (why.empty()) continue;
      unknown.held = false;
      if (k != mine.end()) unknown.orders.push_back(k->second.second);
      unknown.details.push_back(fmt::format("{}: exchange order {} (client id {}) {} {}/{} {}", who, o.id, o.cloid,
                                            o.status, num(o.executedQty), num(o.origQty), why));
    }
    // The service's own count.
    if (!a.trackedOrders) {
      tracked.held = false;
      tracked.details.push_back(fmt::format("{}: no tracked_orders line logged; {} open on the exchange", who, open));
    } else if (*a.trackedOrders != static_cast<int64_t>(open)) {
      tracked.held = false;
      tracked.details.push_back(fmt::format("{}: {} tracked, {} open on the exchange", who, *a.trackedOrders, open));
    } else {
      tracked.details.push_back(fmt::format("{}: {} tracked, {} open on the exchange", who, *a.trackedOrders, open));
    }
  }

  if (facts.chaos) {
    checkProcesses(facts.processes, crash, memory);
  } else if (!facts.running) {
    crash.held = false;
    crash.details.push_back(fmt::format("the service ended before the soak did (status {})",
                                        facts.exitStatus ? std::to_string(*facts.exitStatus) : "unknown"));
  } else if (facts.exitStatus && *facts.exitStatus != 0) {
    crash.held = false;
    crash.details.push_back(fmt::format("the service exited with status {} on SIGTERM", *facts.exitStatus));
  } else if (!facts.exitStatus) {
    crash.held = false;
    crash.details.push_back("the service did not stop on SIGTERM");
  }

  if (facts.chaos) {
  } else if (facts.rssWarmKB <= 0 || facts.rssEndKB <= 0) {
    memory.held = false;
    memory.details.push_back("resident memory could not be read");
  } else {
    double growth = facts.rssEndKB - facts.rssWarmKB;
    memory.held = growth <= kMemoryGrowthLimitKB;
    memory.details.push_back(fmt::format("{:.1f} MB after warm-up, {:.1f} MB at the end ({:+.1f} MB)",
                                         facts.rssWarmKB / 1024, facts.rssEndKB / 1024, growth / 1024));
  }

  if (!facts.quiet) {
    quiet.held = false;
    quiet.details.push_back("order updates or order requests still came at the end of the quiet bound");
  }

  std::vector<Finding> all{outcome, sequence, positions, fees, unknown, tracked, crash, memory, quiet};
  if (facts.chaos) all.push_back(checkRestarts(facts.restartChecks));
  return all;
}

std::map<std::string, CaughtTally> tallyCaught(const RunFacts& facts) {
  std::map<std::string, const AccountFacts*> accounts;
  for (const auto& a : facts.accounts) accounts[a.accountID] = &a;
  std::map<std::string, CaughtTally> out;
  for (const auto& h : facts.orders) {
    auto by = facts.caught.find(h.orderID);
    if (by == facts.caught.end()) continue;
    CaughtTally& t = out[by->second];
    ++t.total;
    auto a = accounts.find(h.accountID);
    if (a != accounts.end() && !truthOf(h, *a->second).served.empty()) ++t.placed;
    else if (hubView(h).state == "exception") ++t.exception;
    else if (hubView(h).state.empty()) ++t.unanswered;
    else ++t.placed;  // claimed a state with no exchange order: rule 1 reports it
  }
  return out;
}

}  // namespace aster::soak
