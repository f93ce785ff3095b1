#pragma once
// The exchange's REST answers as typed records, an instrument's precision and the way an
// existing order is named to the exchange. Decimal amounts stay text as the exchange sends
// them: a JSON number where text is declared is a decode error, not a silent conversion.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "exchange/aster_signing.hpp"
#include "json/fields.hpp"

namespace aster {

// How a listen key may be shown in logs and errors: its first 8 characters and "..." (all of it
// when shorter). The key itself is a credential of the account.
inline std::string listenKeyShown(std::string_view key) { return std::string(key.substr(0, 8)) + "..."; }

// Precision of one instrument, keyed by the hub symbol by its users.
struct SymbolPrecision {
  int PricePrecision = 0;     // decimals of prices
  int QuantityPrecision = 0;  // decimals of quantities
  double TickSize = 0;        // price increment
  double StepSize = 0;        // quantity increment
  friend bool operator==(const SymbolPrecision&, const SymbolPrecision&) = default;
};

struct SymbolFilter {
  std::string FilterType;
  std::string TickSize;
  std::string MinPrice;
  std::string MaxPrice;
  std::string StepSize;
  std::string MinQty;
  std::string MaxQty;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("filterType", &SymbolFilter::FilterType),
                      json::field("tickSize", &SymbolFilter::TickSize),
                      json::field("minPrice", &SymbolFilter::MinPrice),
                      json::field("maxPrice", &SymbolFilter::MaxPrice),
                      json::field("stepSize", &SymbolFilter::StepSize),
                      json::field("minQty", &SymbolFilter::MinQty),
                      json::field("maxQty", &SymbolFilter::MaxQty)};
  }
};

struct ExchangeSymbol {
  std::string Symbol;
  int PricePrecision = 0;
  int QuantityPrecision = 0;
  std::vector<SymbolFilter> Filters;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &ExchangeSymbol::Symbol),
                      json::field("pricePrecision", &ExchangeSymbol::PricePrecision),
                      json::field("quantityPrecision", &ExchangeSymbol::QuantityPrecision),
                      json::field("filters", &ExchangeSymbol::Filters)};
  }
};

struct ExchangeInfoResponse {
  std::vector<ExchangeSymbol> Symbols;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbols", &ExchangeInfoResponse::Symbols)};
  }
};

struct ErrorResponse {
  int64_t Code = 0;
  std::string Msg;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("code", &ErrorResponse::Code), json::field("msg", &ErrorResponse::Msg)};
  }
};

struct OrderResponse {
  int64_t OrderID = 0;
  std::string ClientOrderID;
  std::string Symbol;
  std::string Status;  // "NEW", "PARTIALLY_FILLED", "FILLED", "CANCELED", "EXPIRED", ...
  std::string Side;
  std::string Type;
  std::string Price;
  std::string OrigQty;
  std::string ExecutedQty;
  std::string AvgPrice;
  int64_t UpdateTime = 0;  // Unix ms
  static constexpr auto jsonFields() {
    return std::tuple{json::field("orderId", &OrderResponse::OrderID),
                      json::field("clientOrderId", &OrderResponse::ClientOrderID),
                      json::field("symbol", &OrderResponse::Symbol),
                      json::field("status", &OrderResponse::Status),
                      json::field("side", &OrderResponse::Side),
                      json::field("type", &OrderResponse::Type),
                      json::field("price", &OrderResponse::Price),
                      json::field("origQty", &OrderResponse::OrigQty),
                      json::field("executedQty", &OrderResponse::ExecutedQty),
                      json::field("avgPrice", &OrderResponse::AvgPrice),
                      json::field("updateTime", &OrderResponse::UpdateTime)};
  }
};

struct AccountInfoResponse {
  std::string TotalWalletBalance;
  std::string TotalUnrealizedProfit;
  std::string TotalMarginBalance;
  std::string AvailableBalance;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("totalWalletBalance", &AccountInfoResponse::TotalWalletBalance),
                      json::field("totalUnrealizedProfit", &AccountInfoResponse::TotalUnrealizedProfit),
                      json::field("totalMarginBalance", &AccountInfoResponse::TotalMarginBalance),
                      json::field("availableBalance", &AccountInfoResponse::AvailableBalance)};
  }
};

struct PositionRiskEntry {
  std::string Symbol;
  std::string PositionAmt;  // signed; negative is short
  std::string EntryPrice;
  std::string MarkPrice;
  std::string UnrealizedProfit;
  std::string LiquidationPrice;
  std::string MarginType;
  std::string IsolatedMargin;
  std::string PositionSide;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &PositionRiskEntry::Symbol),
                      json::field("positionAmt", &PositionRiskEntry::PositionAmt),
                      json::field("entryPrice", &PositionRiskEntry::EntryPrice),
                      json::field("markPrice", &PositionRiskEntry::MarkPrice),
                      json::field("unRealizedProfit", &PositionRiskEntry::UnrealizedProfit),
                      json::field("liquidationPrice", &PositionRiskEntry::LiquidationPrice),
                      json::field("marginType", &PositionRiskEntry::MarginType),
                      json::field("isolatedMargin", &PositionRiskEntry::IsolatedMargin),
                      json::field("positionSide", &PositionRiskEntry::PositionSide)};
  }
};

struct ListenKeyResponse {
  std::string ListenKey;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("listenKey", &ListenKeyResponse::ListenKey)};
  }
};

struct IncomeEntry {
  std::string Symbol;
  std::string IncomeType;
  std::string Income;  // signed amount
  int64_t Time = 0;    // Unix ms
  json::RawJSON TranID;  // a number or a string, as received

  // "<tranId>|<symbol>|<time>": equal entries give equal keys, entries that differ in any of
  // the three give different keys. A text tranId is used unescaped; an integer keeps its exact
  // digits (a double would merge ids above 2^53); another number takes its shortest form.
  std::string key() const;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &IncomeEntry::Symbol),
                      json::field("incomeType", &IncomeEntry::IncomeType),
                      json::field("income", &IncomeEntry::Income),
                      json::field("time", &IncomeEntry::Time),
                      json::field("tranId", &IncomeEntry::TranID)};
  }
};

// How an existing order is named to the exchange.
struct OrderRef {
  std::string Symbol;         // exchange symbol
  int64_t OrderID = 0;        // 0: unknown
  std::string ClientOrderID;  // as given at placement

  // symbol, then orderId when OrderID is set, otherwise origClientOrderId (even when empty).
  std::vector<KV> params() const;
};

// The precision of symbol (exact, case-sensitive match on the first entry); found is false and
// the record zero when the exchange does not list it. A missing filter or an unreadable value
// leaves 0.
struct SymbolPrecisionLookup {
  SymbolPrecision precision;
  bool found = false;
};
SymbolPrecisionLookup symbolPrecision(const ExchangeInfoResponse& info, std::string_view symbol);

}  // namespace aster
