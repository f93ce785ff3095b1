#pragma once
// The position publisher: one task per account, sole owner of the account's position state.
// It merges the exchange's REST view (at start and after every account update), account
// updates, mark prices, fee deltas and two tickers into the state, and publishes position and
// account envelopes. Open positions are marked with the exchange's mark price while it is
// fresh, else with the book mid or last trade. It also keeps the order manager's map of signed
// position sizes current.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "orders/positions_seam.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/user_stream.hpp"
#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "market/market.hpp"
#include "positions/funding.hpp"
#include "positions/payloads.hpp"
#include "hub/route_records.hpp"

namespace aster {

// A real mark sample is trusted for this long after the publisher took it.
inline constexpr Clock::duration markPriceFreshness = std::chrono::seconds(5);
// Without an open position, a durable account snapshot at most this often.
inline constexpr Clock::duration durableIdleInterval = std::chrono::seconds(900);
// The funding income window of every fetch.
inline constexpr std::chrono::hours fundingIncomeWindow{7 * 24};

// The last mark price taken from the exchange's mark-price stream for a symbol.
struct MarkSample {
  double price = 0;
  Clock::time_point at{};  // when the publisher took the event
};
using RealMarkMap = std::map<std::string, MarkSample, std::less<>>;

// Hub symbol -> the symbol's live prices (written by its market publisher), as start-up keeps it.
using LivePriceMap = std::map<std::string, std::shared_ptr<LivePriceState>>;

struct LiveMark {
  double price = 0;
  bool found = false;
};

// The fresh real sample (age at most freshness); else the book mid, else the last trade (both
// only when above 0, whatever their age); else the stale real sample; else nothing.
LiveMark resolveLiveMark(const MarkSample& sample, bool hasSample, const LivePriceState* live,
                         Clock::time_point now, Clock::duration freshness);

// Re-marks every open entry for which a mark is found; flat entries and entries without a mark
// stay as they are.
void refreshMarkPrices(PositionState& state, const RealMarkMap& realMarks, const LivePriceMap& livePrices,
                       Clock::time_point now, Clock::duration freshness);

// Hub symbol -> whether its open position was last marked with a proxy (book mid or last
// trade) rather than the exchange's mark price.
using ProxyMarkMap = std::map<std::string, bool, std::less<>>;

// A change of the mark an open position is valued with at a tick: the exchange's mark price
// (real: a sample no older than freshness) or a proxy for it.
struct MarkSourceChange {
  std::string symbol;
  bool real = false;
  friend bool operator==(const MarkSourceChange&, const MarkSourceChange&) = default;
};

// The open positions whose mark source now differs from the one usingProxy records, in symbol
// order; a symbol not recorded counts as marked with the real mark price.
std::vector<MarkSourceChange> markSourceChanges(const PositionState& state, const RealMarkMap& realMarks,
                                                const ProxyMarkMap& usingProxy, Clock::time_point now,
                                                Clock::duration freshness);

bool hasMarkSample(const RealMarkMap& realMarks, std::string_view symbol);
// The first route of the list for the symbol; null when none.
const RouteConfig* firstRouteForSymbol(const std::vector<RouteConfig>& routes, std::string_view symbol);
// Whether any entry is not flat.
bool hasOpenPosition(const PositionState& state);
// Whether a durableWrite tick publishes: always while a position is open, else once
// durableIdleInterval has passed since the last durable publication (or there was none).
bool durableWriteDue(bool openPosition, Clock::time_point now, std::optional<Clock::time_point> lastDurableWrite);

// The results of one REST refresh.
struct RestRefreshResult {
  Result<AccountInfoResponse> info = Error("not fetched");
  Result<std::vector<PositionRiskEntry>> entries = Error("not fetched");
  Result<std::vector<IncomeEntry>> income = Error("not fetched");
};

// What the task has just done; reported to PositionPublisherOptions::observe.
enum class PublisherEvent {
  started,         // the start steps are done, the main loop begins
  restResult,      // a REST refresh result was applied
  liveResync,      // a one-second tick was handled
  durableWrite,    // a durable timer tick was handled (published or not)
  FeeDelta,        // a fee delta was applied
  markPrice,       // a mark-price event was taken (applied or dropped)
  accountUpdate,   // an account update was taken
  refreshStarted,  // a REST refresh task was started
  refreshAsked,    // an outside request for a refresh was taken
};

// Asks a running position publisher for a REST refresh of positions and balances now, from
// outside its task and without waiting: a request not yet taken covers any later one.
class PositionRefresher {
 public:
  void request() { (void)requests_.tryPush(true); }
  Queue<bool>& requests() { return requests_; }

 private:
  Queue<bool> requests_{1};
};

struct PositionPublisherOptions {
  // Outside requests for a REST refresh (after a gap in the user-data stream, say); none when
  // empty.
  std::shared_ptr<PositionRefresher> refresher;
  Clock::duration liveResyncPeriod = std::chrono::seconds(1);
  Clock::duration durableWritePeriod = std::chrono::seconds(60);
  // The publisher's clock for mark ages and the durable rule; the steady clock when empty.
  // The tickers themselves run on the steady clock.
  std::function<Clock::time_point()> now;
  // Unix milliseconds, for the funding income window; the system clock when empty.
  std::function<int64_t()> unixMs;
  // Called after each step of the task (tests wait on it).
  std::function<void(PublisherEvent)> observe;
};

// The task of one account; returns when ctx ends. The queues get the task's waker as their
// listener while it runs. livePrices and send must outlive the task; positions may be null.
asio::awaitable<void> runPositionPublisher(Context ctx, Config cfg, AccountConfig acct,
                                           std::shared_ptr<RouteSet> routes,
                                           std::shared_ptr<ExchangeClient> exchange,
                                           std::shared_ptr<AccountUpdateQueue> accountCh,
                                           std::shared_ptr<MarkPriceQueue> markCh, std::shared_ptr<FeeQueue> feeCh,
                                           const LivePriceMap& livePrices, OutboundQueue& send,
                                           std::shared_ptr<PositionsMap> positions,
                                           PositionPublisherOptions opts = {});

}  // namespace aster
