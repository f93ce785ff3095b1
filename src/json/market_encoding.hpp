#pragma once
// The JSON of the market payloads the service publishes (snapshot, ticker, trade): their
// records, and the snapshot writer that copies the exchange's decimal texts straight into the
// text instead of parsing each level to a double and printing it again. What it writes is
// exactly the JSON of the SnapshotPayload record of the same levels.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/book_levels.hpp"
#include "json/fields.hpp"

namespace aster::json {

struct BookLevel {
  double Price = 0;
  double Size = 0;
  std::string Side;  // "bid" or "ask"
  static constexpr auto jsonFields() {
    return std::tuple{field("price", &BookLevel::Price), field("size", &BookLevel::Size),
                      field("side", &BookLevel::Side)};
  }
};

struct SnapshotPayload {
  std::string Symbol;  // hub symbol
  std::vector<BookLevel> Book;
  static constexpr auto jsonFields() {
    return std::tuple{field("symbol", &SnapshotPayload::Symbol), field("book", &SnapshotPayload::Book)};
  }
};

struct TickerPayload {
  std::string Symbol;
  double Price = 0;  // the mid
  double BestBid = 0;
  double BestAsk = 0;
  double LastSize = 0;
  std::string Side;
  double Volume24h = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("symbol", &TickerPayload::Symbol),       field("price", &TickerPayload::Price),
                      field("best_bid", &TickerPayload::BestBid),    field("best_ask", &TickerPayload::BestAsk),
                      field("last_size", &TickerPayload::LastSize),  field("side", &TickerPayload::Side),
                      field("volume_24h", &TickerPayload::Volume24h)};
  }
};

struct TradePayload {
  std::string Symbol;
  double Price = 0;
  double Size = 0;
  std::string TradeID;  // the aggregate trade id in decimal
  static constexpr auto jsonFields() {
    return std::tuple{field("symbol", &TradePayload::Symbol), field("price", &TradePayload::Price),
                      field("size", &TradePayload::Size), field("trade_id", &TradePayload::TradeID)};
  }
};

// Every level whose price and quantity both parse, in the order sent, with the given side.
std::vector<BookLevel> parseDepthLevels(const BookLevelList& raw, std::string_view side);
// The same, appended to out.
void parseDepthLevels(const BookLevelList& raw, std::string_view side, std::vector<BookLevel>& out);

// The first level of each side that was written (0 for a side without one); any is false
// when no level at all was written.
struct BookTops {
  double bestBid = 0;
  double bestAsk = 0;
  bool any = false;
};

// Writes into out, in place of what it held (its memory kept), the JSON of
// SnapshotPayload{symbol, parseDepthLevels(bids, "bid") + parseDepthLevels(asks, "ask")},
// without building the list. With no level written the text is unfinished: not to be sent.
BookTops writeSnapshot(std::string& out, std::string_view symbol, const BookLevelList& bids,
                       const BookLevelList& asks);

// The JSON of the ticker and of the trade, in place of what out held (its memory kept).
void writeTicker(std::string& out, const TickerPayload& ticker);
void writeTrade(std::string& out, const TradePayload& trade);

// Writes at dst the JSON number of a plain decimal text (digits, optionally a point and more
// digits) from its own characters: the bytes written, at most s.size(); 0 when refused (not
// plain, more than 15 significant digits, or below 1e-6), and the caller then writes the
// number of the value it parses to. dst has room for s.size() bytes. The first form compares
// 16 bytes at a time, read from the string's storage, when it can; the scalar form goes byte by
// byte. Both write the same.
size_t writePlainDecimal(char* dst, const std::string& s);
size_t writePlainDecimalScalar(char* dst, std::string_view s);

}  // namespace aster::json
