/*
 * Keeps one account's funding state for the position publisher. addIncome adds exchange
 * FUNDING_FEE income into a total per hub symbol and skips entries whose key it has already
 * counted. setRate keeps the latest rate and next funding time per hub symbol, and decorate copies
 * the total and rate onto a position payload. When decorate sees a flat or zero-size position, it
 * zeroes that symbol's total, so income booked after a close starts a new total.
 */
#include "positions/funding.hpp"

#include "core/text.hpp"
#include "market/market.hpp"

namespace aster {

AsterSymbolMap buildAsterToZentory(const Config& cfg) {
  AsterSymbolMap m;
  for (const auto& s : cfg.Symbols) m.insert_or_assign(s.AsterSymbol, s.Symbol);
  return m;
}

void FundingTracker::addIncome(const std::vector<IncomeEntry>& entries, const AsterSymbolMap& asterToZentory) {
  for (const auto& e : entries) {
    if (e.IncomeType != "FUNDING_FEE") continue;
    std::string key = e.key();
    if (seen_.find(key) != seen_.end()) continue;
    auto sym = asterToZentory.find(e.Symbol);
    if (sym == asterToZentory.end()) continue;
    double amount = 0;
    if (!parseDecimal(e.Income, amount)) continue;
    seen_.insert(std::move(key));
    paid_[sym->second] += amount;
  }
}

void FundingTracker::setRate(std::string_view symbol, const AsterMarkPriceEvent& ev) {
  double r = 0;
  if (!parseDecimal(ev.FundingRate, r) || ev.NextFundingTime <= 0) return;
  rate_.insert_or_assign(std::string(symbol), FundingSnap{r, ev.NextFundingTime});
}

void FundingTracker::decorate(PositionPayload& p) {
  if (p.Side == kSideFlat || p.Size == 0) {
    // What was booked belongs to the closed position; later income starts a new total.
    if (auto it = paid_.find(p.Symbol); it != paid_.end()) it->second = 0;
    p.Funding = 0;
    p.FundingRate = 0;
    p.NextFundingTime = 0;
    p.NextFundingAmount = 0;
    return;
  }
  // Funding is set even when no rate snapshot exists; in that case the three rate fields keep
  // whatever p already held.
  p.Funding = paid(p.Symbol);
  if (auto it = rate_.find(p.Symbol); it != rate_.end()) {
    p.FundingRate = it->second.rate;
    p.NextFundingTime = it->second.nextTime;
    // Example: a long of size 2 with mark 100 and rate 0.0001 gives -0.02, and the same short
    // gives +0.02.
    p.NextFundingAmount = fundingAmount(p.Side, p.Size, p.MarkPrice, it->second.rate);
  }
}

double FundingTracker::paid(std::string_view symbol) const {
  auto it = paid_.find(symbol);
  return it == paid_.end() ? 0 : it->second;
}

std::optional<FundingSnap> FundingTracker::rate(std::string_view symbol) const {
  auto it = rate_.find(symbol);
  if (it == rate_.end()) return std::nullopt;
  return it->second;
}

FundingTracker newFundingTracker() { return FundingTracker{}; }

double fundingAmount(std::string_view side, double size, double price, double rate) {
  if (side == kSideLong) return -size * price * rate;
  if (side == kSideShort) return size * price * rate;
  return 0;
}

}  // namespace aster
