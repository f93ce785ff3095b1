// The soak's report: the figures of the run, every check with its details, and the timelines
// of the orders a violated check names.
#include <fmt/format.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "soak/run.hpp"

namespace aster::soak {

// Every order a violated check names: what the soak sent, what the hub heard, in order, and
// the exchange orders that served it.
void Soak::timelines(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& f : findings)
    if (!f.held)
      for (const auto& id : f.orders)
        if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return;
  out << "\n==== orders named above (times from the start of the soak) ====\n";
  for (const auto& id : ids) {
    auto h = orders_.find(id);
    if (h == orders_.end()) continue;
    out << "order " << id << (h->second.accountID.empty() ? "" : " account " + h->second.accountID) << ":\n";
    for (const auto& line : known_[id].timeline) out << "  " << line << "\n";
    for (const auto& a : facts.accounts) {
      if (a.accountID != h->second.accountID) continue;
      for (auto* o : truthOf(h->second, a).served)
        out << fmt::format("  exchange order {} cloid={} {} {} {}{} {} executed={} fills={} commission={}{}\n", o->id,
                           o->cloid, o->type, o->buy ? "BUY" : "SELL", formatG(o->origQty),
                           o->type == "LIMIT" ? " @ " + formatG(o->price) : "", o->status, formatG(o->executedQty),
                           o->fills, formatG(o->commission),
                           o->undeliveredFills ? fmt::format(" ({} fill(s) on no stream)", o->undeliveredFills) : "");
    }
  }
}

void Soak::report(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings, size_t maxDetails) {
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  int sent = 0;
  std::string byKind;
  for (int k = 0; k < kCommandKinds; ++k) {
    sent += sent_[static_cast<size_t>(k)];
    byKind += fmt::format("{}{} {}", byKind.empty() ? "" : ", ", commandName(static_cast<CommandKind>(k)),
                          sent_[static_cast<size_t>(k)]);
  }
  auto fc = sim_->faultCounts();
  size_t exOrders = 0, exOpen = 0;
  int fills = 0, undelivered = 0;
  for (const auto& a : facts.accounts)
    for (const auto& o : a.orders) {
      ++exOrders;
      exOpen += o.open() ? 1 : 0;
      fills += o.fills;
      undelivered += o.undeliveredFills;
    }
  out << "\n==== aster-soak report ====\n";
  out << fmt::format("duration:   {:.1f} s of commands, then {:.1f} s until quiet{}\n", secs(commandTime_),
                     secs(quietTime_), facts.quiet ? "" : " (not reached)");
  out << fmt::format("setup:      seed {}, {} account(s), faults {}{}\n", o_.seed, o_.accounts,
                     sim::formatFaults(o_.faults), inflightText(o_));
  out << fmt::format("commands:   {} ({})\n", sent, byKind);
  int refusedByLimit = 0;
  for (const auto& h : facts.orders)
    if (!h.commands.empty() && h.commands.front().oversized)
      for (const auto& u : h.updates) refusedByLimit += u.status == "exception" && u.message.starts_with("limit max_order_qty ");
  out << fmt::format("limits:     {} oversized new orders sent, {} refused by max_order_qty (expected)\n", oversized_,
                     refusedByLimit);
  out << fmt::format(
      "faults:     {} (rest.timeout {}, rest.5xx_after_book {}, rest.drop_after_book {}, stream.drop_every {}, "
      "fill.partial {})\n",
      fc.total(), fc.restTimeout, fc.rest5xxAfterBook, fc.restDropAfterBook, fc.streamDrops, fc.partialFills);
  out << fmt::format("exchange:   {} orders ({} open at the end), {} fills ({} while no user stream was open)\n",
                     exOrders, exOpen, fills, undelivered);
  out << fmt::format("hub:        {} orders, {} order updates from the service ({} repeated after a failed write)\n",
                    orders_.size(), updates_, repeats_);
  if (facts.chaos) {
    auto n = [&](ChaosKind k) { return chaosDone_[static_cast<size_t>(k)]; };
    out << fmt::format(
        "chaos:      {} kills (SIGKILL), {} stops (SIGTERM), {} hub link cuts, {} hub stalls ({:.1f} s in all); {} "
        "service processes; {} syncs sent right after a limit order through the touch\n",
        n(ChaosKind::kill), n(ChaosKind::stop), n(ChaosKind::cut), n(ChaosKind::stall), secs(stalled_),
        facts.processes.size(), chasingSyncs_);
    // New orders the hub had heard nothing of when a kill, stop or cut came: not failures when
    // they never reached the exchange.
    const auto tally = tallyCaught(facts);
    if (tally.empty()) out << "caught:     no new order was caught by a kill, stop or cut before the hub heard of it\n";
    for (const auto& [by, c] : tally)
      out << fmt::format(
          "caught:     by a {}: {} new orders before the hub heard of them: {} ended as an exception, {} never "
          "answered, {} reached the exchange (checked as any order)\n",
          by, c.total, c.exception, c.unanswered, c.placed);
  }
  size_t violated = 0;
  out << "checks:\n";
  for (const auto& f : findings) {
    violated += f.held ? 0 : 1;
    out << (f.held ? "  [held]     " : "  [VIOLATED] ") << f.name << "\n";
    size_t shown = 0;
    for (const auto& d : f.details) {
      if (maxDetails && shown == maxDetails) {
        out << fmt::format("      ... and {} more\n", f.details.size() - shown);
        break;
      }
      out << "      " << d << "\n";
      ++shown;
    }
  }
  out << (violated ? fmt::format("result: FAIL ({} of {} checks violated)\n", violated, findings.size())
                   : fmt::format("result: PASS (all {} checks held)\n", findings.size()));
  out.flush();
}

}  // namespace aster::soak
