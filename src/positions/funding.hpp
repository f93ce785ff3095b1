#pragma once
// Funding of open positions, per account: the funding income booked on each symbol's current
// position (from the exchange's income history), the latest funding rate and next funding
// time (from the mark-price stream), and the fields they give a position payload. Owned and
// used by the account's position publisher alone.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/aster_records.hpp"
#include "exchange/market_stream.hpp"
#include "positions/payloads.hpp"

namespace aster {

// Exchange symbol -> hub symbol, for the configured symbols.
using AsterSymbolMap = std::map<std::string, std::string, std::less<>>;

// Built from the configured symbols in order; a later symbol with the same exchange name
// replaces an earlier one.
AsterSymbolMap buildAsterToZentory(const Config& cfg);

struct FundingSnap {
  double rate = 0;       // a fraction per funding interval, as the stream gives it
  int64_t nextTime = 0;  // Unix ms
  friend bool operator==(const FundingSnap&, const FundingSnap&) = default;
};

class FundingTracker {
 public:
  // Counts the "FUNDING_FEE" entries not counted before. An entry of an unmapped symbol or
  // with an unreadable amount is skipped without recording its key, so it counts once it can.
  void addIncome(const std::vector<IncomeEntry>& entries, const AsterSymbolMap& asterToZentory);
  // Keeps the event's funding rate (r) and next funding time (T) for the hub symbol; an
  // unreadable rate or a time of 0 or below leaves what was there.
  void setRate(std::string_view symbol, const AsterMarkPriceEvent& ev);
  // Fills the funding fields of p. A flat or empty position clears them and drops the income
  // booked for its symbol.
  void decorate(PositionPayload& p);

  // What the tracker holds, for the publisher's tests.
  double paid(std::string_view symbol) const;
  std::optional<FundingSnap> rate(std::string_view symbol) const;
  bool seen(std::string_view key) const { return seen_.find(key) != seen_.end(); }

 private:
  std::map<std::string, double, std::less<>> paid_;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, FundingSnap, std::less<>> rate_;
};

FundingTracker newFundingTracker();

// What the next funding books: -size x price x rate for a long, +size x price x rate for a
// short, 0 for any other side.
double fundingAmount(std::string_view side, double size, double price, double rate);

}  // namespace aster
