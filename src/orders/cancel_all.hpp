#pragma once
// Cancel-all of one account: every open order of the configured symbols on the exchange, the
// hub orders the tracker holds and whatever the exchange's open-order list shows besides (orders
// no hub order claims). At most a few cancels in flight; a cancel that fails is tried again
// after a back-off until the exchange says the order is gone or the deadline passes; the run
// ends once every symbol's open-order list, asked after its last cancel, comes back empty.
//
// CancelAllMachine is the bookkeeping alone, without suspension (tested step by step);
// runCancelAll drives it against the account's exchange and tells the hub what became of each
// hub order, as a cancel would.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/backoff.hpp"
#include "core/context.hpp"
#include "exchange/aster_records.hpp"

namespace aster {

class OrderManager;

// One exchange order cancel-all works on.
struct CancelTarget {
  std::string asterSymbol;
  int64_t orderID = 0;  // 0: known by its client order id only (a placement not answered yet)
  std::string cloid;
};

class CancelAllMachine {
 public:
  enum class Result {
    cancelled,  // the exchange took the cancel
    gone,       // the exchange does not know the order as open (filled, cancelled before)
    failed,     // anything else: tried again after the back-off
  };
  enum class TargetState { pending, inFlight, retrying, cancelled, gone };

  CancelAllMachine(std::vector<std::string> asterSymbols, size_t maxInflight, int64_t retryBaseMs,
                   int64_t retryMaxMs, Backoff::Rand jitter = {});
  CancelAllMachine(CancelAllMachine&&) = default;

  // A hub order the tracker holds (before any list is asked).
  void track(CancelTarget t);

  // Symbols whose open-order list is due now: never asked, or every order found there settled
  // and the list not yet seen empty since; marked as asked.
  std::vector<std::string> listsDue(Clock::time_point now);
  // The exchange's open orders of a symbol: each one not settled yet is to be cancelled (again,
  // for one the exchange still lists after its cancel); an empty list settles the symbol.
  void listed(const std::string& asterSymbol, const std::vector<OrderResponse>& open, Clock::time_point now);
  void listFailed(const std::string& asterSymbol, Clock::time_point now);

  // The next cancel to send now, marked in flight; none when the in-flight limit is reached or
  // nothing is due.
  std::optional<CancelTarget> nextCancel(Clock::time_point now);
  void answered(const CancelTarget& t, Result r, Clock::time_point now);

  // Every symbol's list came back empty after its last cancel, and no cancel is left.
  bool finished() const;
  // When something waiting for a back-off becomes due; none when nothing waits.
  std::optional<Clock::time_point> nextWake() const;

  size_t inFlight() const { return inFlight_; }
  size_t count(TargetState s) const;
  // The orders not settled (still open as far as cancel-all knows), in the order found.
  std::vector<CancelTarget> unsettled() const;
  // The orders in state s, in the order found.
  std::vector<CancelTarget> inState(TargetState s) const;

 private:
  struct Entry {
    CancelTarget t;
    TargetState state = TargetState::pending;
    bool tookCancel = false;  // a cancel of it was taken once: it counts as cancelled
    Clock::time_point notBefore{};
    std::optional<Backoff> backoff;
  };
  struct SymbolList {
    std::string asterSymbol;
    bool asked = false;
    bool asking = false;
    bool clean = false;  // the list came back empty after every cancel of its symbol
    Clock::time_point notBefore{};
    std::optional<Backoff> backoff;
  };
  bool unsettledOn(const std::string& asterSymbol) const;
  Entry* find(const CancelTarget& t);
  SymbolList* listOf(const std::string& asterSymbol);
  Backoff newBackoff() const { return Backoff(retryBaseMs_, retryMaxMs_, jitter_); }

  std::vector<Entry> entries_;
  std::vector<SymbolList> lists_;
  size_t maxInflight_;
  size_t inFlight_ = 0;
  int64_t retryBaseMs_, retryMaxMs_;
  Backoff::Rand jitter_;
};

struct CancelAllOptions {
  std::string requestID;
  std::string by = "hub";  // "hub", "hub_loss", "shutdown"
  bool halt = false;       // the kill switch: reported as such
  Clock::duration deadline = std::chrono::seconds(30);
  size_t maxInflight = 4;
  int64_t retryBaseMs = 200;
  int64_t retryMaxMs = 2000;
  Backoff::Rand jitter;
};

struct StillOpenOrder {
  std::string symbol;  // hub symbol
  int64_t venueOid = 0;
  std::string cloid;
  std::string orderID;  // the hub order that claims it; empty when none does
};

struct CancelAllReport {
  std::string accountID;
  std::string requestID;
  std::string by;
  bool halt = false;
  size_t cancelled = 0;
  size_t alreadyGone = 0;
  size_t failed = 0;
  std::vector<StillOpenOrder> stillOpen;
  // Not on the wire: the orders cancelled, "SYMBOL:venue_oid" (the client order id when no
  // exchange id is known), for the log at shutdown.
  std::vector<std::string> cancelledOrders;
};
// {"account_id","request_id","by","halt","cancelled","already_gone","failed","still_open":[...]}
std::string encodeCancelAllReport(const CancelAllReport& r);
// "trading.{venue}.{account_id}.cancel_all"
std::string cancelAllTopic(std::string_view venue, std::string_view accountID);

// Cancels everything of the account's configured symbols; each hub order gets its "cancelled"
// update (or "filled", when it filled first), one still open at the deadline an exception with
// meta action "cancel_all". Logs one summary line; returns the report (the caller publishes
// it).
asio::awaitable<CancelAllReport> runCancelAll(Context ctx, std::shared_ptr<OrderManager> om, CancelAllOptions opts);

}  // namespace aster
