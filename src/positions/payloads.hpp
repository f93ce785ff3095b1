#pragma once
// Position and account payloads: the two records published to the hub, their builders from
// the exchange's two position sources (the user-data account update and the REST position-risk
// list), unrealized profit and loss from a mark, and the functions that wrap payloads in
// envelopes and hand them to the outbound queue with the waiting hand-over.
//
// Non-finite numbers: an exchange text that spells one ("NaN", "Inf", "1e400") is treated as
// text that does not parse. A payload that still holds one (arithmetic can overflow) has no JSON
// form; it is not published at all, and the first such failure on a topic is logged, so the
// hub keeps the last valid value instead of receiving a null payload.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/aster_records.hpp"
#include "exchange/user_stream.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"
#include "hub/route_records.hpp"

namespace aster {

inline constexpr std::string_view kSideLong = "long";
inline constexpr std::string_view kSideShort = "short";
inline constexpr std::string_view kSideFlat = "flat";

// One position of one account in one symbol.
struct PositionPayload {
  std::string Symbol;  // hub symbol
  std::string Side;    // "long", "short" or "flat"
  double Size = 0;     // absolute position amount
  double EntryPrice = 0;
  double MarkPrice = 0;
  double LiqPrice = 0;
  double UnrealizedPnL = 0;
  double Margin = 0;  // isolated margin, only for isolated positions
  double Funding = 0;
  double Fee = 0;
  double FeePercent = 0;
  double FundingRate = 0;
  int64_t NextFundingTime = 0;  // Unix ms
  double NextFundingAmount = 0;

  static constexpr auto jsonFields() {
    using P = PositionPayload;
    return std::tuple{json::field("symbol", &P::Symbol),
                      json::field("side", &P::Side),
                      json::field("size", &P::Size),
                      json::field("entry_price", &P::EntryPrice, json::omitEmpty),
                      json::field("mark_price", &P::MarkPrice, json::omitEmpty),
                      json::field("liq_price", &P::LiqPrice, json::omitEmpty),
                      json::field("unrealized_pnl", &P::UnrealizedPnL, json::omitEmpty),
                      json::field("margin", &P::Margin, json::omitEmpty),
                      json::field("funding", &P::Funding, json::omitEmpty),
                      json::field("fee", &P::Fee, json::omitEmpty),
                      json::field("fee_percent", &P::FeePercent, json::omitEmpty),
                      json::field("funding_rate", &P::FundingRate, json::omitEmpty),
                      json::field("next_funding_time", &P::NextFundingTime, json::omitEmpty),
                      json::field("next_funding_amount", &P::NextFundingAmount, json::omitEmpty)};
  }
  friend bool operator==(const PositionPayload&, const PositionPayload&) = default;
};

// The state of one account.
struct AccountPayload {
  std::string AccountID;  // "account-1" for the account with the empty id
  std::string Venue;
  std::string Wallet;
  double SlippagePct = 0;
  int64_t BookDepth = 0;
  double Equity = 0;
  double Balance = 0;
  double MarginUsed = 0;  // never filled
  double AvailableBalance = 0;
  double UnrealizedPnL = 0;
  std::vector<PositionPayload> Positions;  // non-flat positions, by symbol
  double TotalFee = 0;

  static constexpr auto jsonFields() {
    using A = AccountPayload;
    return std::tuple{json::field("account_id", &A::AccountID),
                      json::field("venue", &A::Venue),
                      json::field("wallet", &A::Wallet, json::omitEmpty),
                      json::field("slippage_pct", &A::SlippagePct, json::omitEmpty),
                      json::field("book_depth", &A::BookDepth, json::omitEmpty),
                      json::field("equity", &A::Equity, json::omitEmpty),
                      json::field("balance", &A::Balance, json::omitEmpty),
                      json::field("margin_used", &A::MarginUsed, json::omitEmpty),
                      json::field("available_balance", &A::AvailableBalance, json::omitEmpty),
                      json::field("unrealized_pnl", &A::UnrealizedPnL, json::omitEmpty),
                      json::field("positions", &A::Positions, json::omitEmpty),
                      json::field("total_fee", &A::TotalFee, json::omitEmpty)};
  }
};

// The position publisher's state: hub symbol -> latest payload. Entries are replaced, never
// changed in place, and never removed (a closed position stays as a "flat" entry).
using PositionState = std::map<std::string, PositionPayload, std::less<>>;

// "long" above 0, "short" below 0, "flat" otherwise (0, and NaN, which compares neither way).
std::string_view sideFromSignedAmount(double amount);
double absFloat(double x);

// From one position of an account update: side and size from pa, entry price from ep,
// unrealized profit from up. Nothing when pa does not parse; other unreadable numbers give 0.
std::optional<PositionPayload> buildPositionPayloadFromAccountUpdate(std::string_view symbol,
                                                                     const AsterPosition& pos);
// From one position-risk entry: also mark and liquidation price, and the isolated margin when
// the margin type is exactly "isolated".
std::optional<PositionPayload> buildPositionPayloadFromPositionRisk(std::string_view symbol,
                                                                    const PositionRiskEntry& e);

// Sets the mark and recomputes the unrealized profit and loss: (mark - entry) x size for a long,
// (entry - mark) x size for a short, 0 otherwise.
void recomputeUnrealizedPnL(PositionPayload& p, double mark);

// The payload's JSON; an error when it holds a non-finite number.
Result<std::string> encodePositionPayload(const PositionPayload& p);
Result<std::string> encodeAccountPayload(const AccountPayload& a);

// "position.<venue>.<route id>.<hub symbol>" and "account.<venue>.<account id>".
std::string positionTopic(const Config& cfg, std::string_view routeID, std::string_view symbol);
std::string accountTopic(const Config& cfg, std::string_view accountID);

// One position envelope per route of the symbol, in the list's order, each with that route's
// taker fee percent as fee_percent; none when the symbol has no route.
asio::awaitable<void> publishPosition(const Context& ctx, const Config& cfg, const std::vector<RouteConfig>& routes,
                                      std::string_view symbol, const PositionPayload& p, OutboundQueue& send);

// Every entry of the state, flat ones included, on every route of its symbol, with one
// snapshot of the routes; nothing when the state or the route set is empty.
asio::awaitable<void> republishPositionState(const Context& ctx, const Config& cfg, const RouteSet& routes,
                                             const PositionState& state, OutboundQueue& send);

// The account's id, or "account-1" when it is empty.
std::string resolvedAccountID(const AccountConfig& acct);

// Balances only when account information is known; positions are the non-flat entries sorted
// by symbol; unrealized_pnl sums every entry, total_fee the listed ones.
AccountPayload buildAccountPayload(const Config& cfg, const AccountConfig& acct,
                                   const std::optional<AccountInfoResponse>& info, const PositionState& state);

// One account envelope; durable ones carry durable and the configured ttl.
asio::awaitable<void> publishAccount(const Context& ctx, const Config& cfg, const AccountConfig& acct,
                                     const std::optional<AccountInfoResponse>& info, const PositionState& state,
                                     bool durable, OutboundQueue& send);

}  // namespace aster
