#include "positions/fees.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchange/aster_exchange.hpp"
#include "hub/hubhttp.hpp"
#include "json/reader.hpp"

namespace aster {

namespace {

// One usable order envelope of the reconstruction.
struct Step {
  std::string orderID;
  double fee = 0;        // the order's cumulative fee at this envelope
  double filledQty = 0;  // the order's cumulative filled quantity at this envelope
  std::string side;
};

// A signed decimal as the exchange writes it. Infinities and NaN are refused: a position of
// that size would poison every sum built on it.
bool parseSignedDecimal(std::string_view s, double& out) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The filled quantity the step adds to its order, signed by side; updates the order's last
// filled quantity.
double signedFilledDelta(const Step& s, std::unordered_map<std::string_view, double>& lastFilled) {
  double& last = lastFilled[s.orderID];
  double delta = s.filledQty - last;
  last = s.filledQty;
  return s.side == "sell" ? -delta : delta;
}

// Cancels a time-bounded child context on every way out of the scope that made it.
struct ReleaseOnExit {
  Context ctx;
  ~ReleaseOnExit() { ctx.cancel(); }
};

}  // namespace

double reconstructFeeLedger(const std::vector<Envelope>& events, double currentNetQty) {
  std::vector<const Envelope*> sorted;
  sorted.reserve(events.size());
  for (const auto& e : events) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Envelope* a, const Envelope* b) {
    if (a->TS != b->TS) return a->TS < b->TS;
    return a->ID < b->ID;
  });

  std::vector<Step> steps;
  steps.reserve(sorted.size());
  for (const Envelope* e : sorted) {
    OrderPayload p;
    if (!json::decodeRaw(e->Payload, p).ok() || p.OrderID.empty()) continue;
    steps.push_back(Step{std::move(p.OrderID), p.Fee, p.FilledQty, std::move(p.Side)});
  }

  double totalDelta = 0;
  {
    std::unordered_map<std::string_view, double> lastFilled;
    for (const auto& s : steps) totalDelta += signedFilledDelta(s, lastFilled);
  }

  // Work forward from the position implied before the first replayed step, so a history cut
  // off by the replay limit still lines up with the exchange's current size.
  const double anchor = currentNetQty - totalDelta;
  double running = anchor;
  double acc = 0;
  std::unordered_map<std::string_view, double> lastFee;
  std::unordered_map<std::string_view, double> lastFilled;
  for (const auto& s : steps) {
    double& prevFee = lastFee[s.orderID];
    double FeeDelta = s.fee - prevFee;
    prevFee = s.fee;
    running += signedFilledDelta(s, lastFilled);
    if (std::abs(running) < kFlatQty) {
      acc = 0;  // flat: fees before this point belong to a closed position
    } else {
      acc += FeeDelta;
    }
  }
  return acc;
}

std::optional<std::string> coinForSymbol(const Config& cfg, std::string_view symbol) {
  for (const auto& s : cfg.Symbols) {
    if (s.Symbol == symbol) return s.AsterSymbol;
  }
  return std::nullopt;
}

asio::awaitable<Result<double>> seedFeeLedgerForSymbol(const Context& ctx, const Config& cfg, const RouteConfig& rc,
                                                       ExchangeClient& exchange, std::string asterSymbol) {
  auto risk = co_await exchange.fetchPositionRisk(ctx);
  if (!risk.ok()) co_return risk.error();

  double netQty = 0;
  for (const auto& entry : risk.value()) {
    if (entry.Symbol != asterSymbol) continue;
    if (!parseSignedDecimal(entry.PositionAmt, netQty))
      co_return Error(fmt::format("positionRisk: parse positionAmt {}: invalid decimal number", quote(entry.PositionAmt)));
    break;
  }
  if (std::abs(netQty) < kFlatQty) co_return 0.0;

  // Envelopes stamped from now on reach the position publisher through the live fee path.
  const int64_t seedStart = nowUnixNano();
  std::vector<Envelope> kept;
  for (std::string_view suffix : orderReplaySuffixes) {
    std::string topic = rc.Topics.Order;
    topic.append(suffix);
    auto list = co_await replayTopic(ctx, cfg.ZentoryWSURL, cfg.ZentoryAPIKey, std::move(topic), kFeeReplayLimit);
    if (!list.ok()) co_return *list.err;
    for (auto& env : list.envelopes) {
      if (env.TS < seedStart) kept.push_back(std::move(env));
    }
  }
  co_return reconstructFeeLedger(kept, netQty);
}

asio::awaitable<Result<double>> boundedFeeSeed(const Context& ctx, const Config& cfg, const RouteConfig& rc,
                                               ExchangeClient& exchange, std::string asterSymbol) {
  ReleaseOnExit bound{ctx.withTimeout(kFeeSeedTimeout)};
  co_return co_await seedFeeLedgerForSymbol(bound.ctx, cfg, rc, exchange, std::move(asterSymbol));
}

asio::awaitable<SeededSymbols> seedFeeLedgers(const Context& ctx, const Config& cfg, const RouteSets& accountRouteSets,
                                              const FeeQueues& accountFeeChs,
                                              const AccountExchanges& accountExchanges) {
  SeededSymbols seeded;
  for (const auto& [accountID, routes] : accountRouteSets) {
    auto fq = accountFeeChs.find(accountID);
    if (fq == accountFeeChs.end() || !fq->second) continue;
    auto& done = seeded[accountID];
    if (!routes) continue;
    std::shared_ptr<ExchangeClient> exchange;
    if (auto it = accountExchanges.find(accountID); it != accountExchanges.end()) exchange = it->second;

    for (const auto& rc : routes->snapshot()) {
      // Marked before the attempt: a symbol that fails here is not tried again in this run.
      if (!done.insert(rc.Symbol).second) continue;
      auto coin = coinForSymbol(cfg, rc.Symbol);
      if (!coin) {
        log::warn("aster: fee ledger seed for account={} symbol={}: unknown aster symbol", accountID, rc.Symbol);
        continue;
      }
      if (!exchange) continue;  // every account gets a client at start; nothing to ask without one
      auto fee = co_await boundedFeeSeed(ctx, cfg, rc, *exchange, *coin);
      if (!fee.ok()) {
        log::warn("aster: fee ledger seed for account={} symbol={}: {}", accountID, rc.Symbol, fee.error().text);
        continue;
      }
      co_await fq->second->push(FeeDelta{rc.Symbol, fee.value()}, ctx);
    }
  }
  co_return seeded;
}

}  // namespace aster
