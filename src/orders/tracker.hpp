#pragma once
// The order tracker: the one owner of what an account's order manager knows about its orders,
// the three maps that tie the hub's order id, the exchange's order id and the client order id
// together. Placing, replacing, the stream listener, sync, reconciliation and the resync after
// a stream gap all go through its operations, so its rules hold in one place:
//
// - A hub order is tracked under all its keys or none. Bound: zentoryMap[H] = E, oidMap[E] =
//   the record, cloidMap[C] = the record (when C is not empty). Pending (its placement has no
//   exchange id yet): cloidMap[C] = the record, and H only in the register of pending
//   placements (which keeps a second placement of H out), not in zentoryMap. Exchange orders
//   that a replace retired stay in oidMap as the same hub order's, so their late events count.
// - After a hub order ends nothing of it remains in the maps.
// - The filled quantity reported for a hub order never goes down, and never exceeds its
//   quantity.
//
// Everything runs on the one io_context thread; each operation is atomic (no suspension).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "exchange/aster_records.hpp"
#include "exchange/user_stream.hpp"
#include "hub/wire.hpp"

namespace aster {

// What the hub is told about an order, by the exchange's status of it. The one reading of an
// exchange status, used for the placing and cancel replies, stream events, sync,
// reconciliation and the resync.
enum class OrderOutcome {
  open,        // "NEW"
  partial,     // "PARTIALLY_FILLED"
  filled,      // "FILLED"
  cancelled,   // "CANCELED", "EXPIRED"
  rejected,    // "REJECTED"
  unexpected,  // anything else
};
OrderOutcome outcomeOf(std::string_view venueStatus);

// One thing the exchange said about one exchange order: a reply, a stream event, a query answer.
struct VenueReport {
  std::string status;
  double filled = 0;    // cumulative executed quantity of that exchange order
  double avgPrice = 0;  // its average fill price; 0 when not known
};
VenueReport reportOf(const OrderResponse& r);
VenueReport reportOf(const AsterOrderTradeUpdate& u);

// An update to publish about a hub order (buildUpdate's status, quantity and average price);
// no status: nothing to publish.
struct HubUpdate {
  std::string status;
  double qty = 0;
  double avgPx = 0;
  explicit operator bool() const { return !status.empty(); }
};

// What the manager remembers of one tracked hub order, across the exchange orders that served
// it (a replace moves the hub order on to a new exchange order).
struct ActiveOrder {
  std::string baseTopic;  // "." + suffix is appended for every envelope about the order
  OrderPayload orig;      // the command's payload: qty is the hub order's total quantity, price
                          // the last one sent; fee and fee_asset accumulate its commissions
  std::string cloid;      // client order id of the current exchange order; may be empty
  int64_t orderID = 0;    // the current exchange order; 0 while its placement has no answer
  bool isMarket = false;  // placed without a limit price

  // Executed by the exchange orders that served the hub order before the current one, and the
  // sum of their price × quantity (for the hub order's average price).
  double priorFilled = 0;
  double priorNotional = 0;
  std::map<int64_t, double> retired;  // those exchange orders -> what each executed

  double venueFilled = 0;     // executed by the current exchange order, as last reported
  double venueAvg = 0;        // its average price, 0 when not known
  double reportedFilled = 0;  // the hub order's filled quantity as last published
  bool progressed = false;    // a fill or the end of the current exchange order was published

  // Reports that moved the order on (an update to publish, or an end held): a question asked
  // before the last of them gets an answer that may be older than what the hub was told.
  uint64_t reports = 0;

  // The current placement's request failed with its outcome unknown (zero time: it did not),
  // and the exchange's "order does not exist" answers about it since: a request can still be
  // queued inside the exchange, so only answers after a grace prove it was never placed.
  Clock::time_point placeFailedAt{};
  int notFoundAnswers = 0;

  bool finished = false;  // the hub order ended; the record is in no map any more
  Waker changed;          // notified whenever the tracker changes the record

  // A command holds the order's lease (the tracker grants and ends it): an end of the current
  // exchange order ("CANCELED", "EXPIRED") is then held for the command instead of ending the
  // hub order.
  bool leased() const { return leased_; }
  const std::optional<VenueReport>& heldEnd() const { return heldEnd_; }

 private:
  friend class OrderTracker;
  bool leased_ = false;
  std::optional<VenueReport> heldEnd_;
};
using OrderRecord = std::shared_ptr<ActiveOrder>;

class OrderTracker {
 public:
  enum class ReportMode {
    changes,  // stream events and the resync: only what is new, nothing for an order still open
    always,   // sync: the order's state even when nothing changed
  };

  OrderTracker() = default;
  OrderTracker(const OrderTracker&) = delete;
  OrderTracker& operator=(const OrderTracker&) = delete;

  // ---- look-ups ---------------------------------------------------------------------------
  OrderRecord byHub(std::string_view hubID) const;  // bound or pending
  OrderRecord byOrderID(int64_t orderID) const;     // current or retired exchange order
  OrderRecord byCloid(std::string_view cloid) const;
  // The exchange order that stands for a hub order; none while pending or untracked.
  std::optional<int64_t> orderIDOf(std::string_view hubID) const;
  bool tracks(std::string_view hubID) const { return byHub(hubID) != nullptr; }
  size_t size() const { return zentoryMap_.size() + pending_.size(); }  // hub orders tracked
  std::vector<OrderRecord> all() const;  // every tracked hub order

  // ---- operations -------------------------------------------------------------------------
  // A new placement, known by its client order id until bind. False, and nothing changes, when
  // the hub order is already tracked.
  bool registerPending(const OrderRecord& rec);
  // The exchange took the current placement as orderID: tracked under all its keys.
  void bind(const OrderRecord& rec, int64_t orderID);
  // The exchange reports the record's client order id under another exchange order than the
  // one it is bound to: that one is the hub order's current exchange order from now on, the
  // old one is retired (its late events still count).
  void rebind(const OrderRecord& rec, int64_t orderID);
  // A replace: the current exchange order ended having executed `executed` at `avgPrice`; the
  // hub order goes on pending under newCloid at the new price and total quantity.
  void replaceLeg(const OrderRecord& rec, double executed, double avgPrice, std::string newCloid, double price,
                  double totalQty);
  // A replace that leaves nothing to place: the hub order's total becomes what it executed.
  void setTotal(const OrderRecord& rec, double totalQty);
  // Applies a report about the record's current exchange order; the update to publish.
  HubUpdate apply(const OrderRecord& rec, const VenueReport& r, ReportMode mode = ReportMode::changes);
  // Applies a late report about an exchange order the hub order had before a replace.
  HubUpdate applyRetired(const OrderRecord& rec, int64_t orderID, const VenueReport& r);
  // The lease: a command works on the order from now on, and an end of its current exchange
  // order waits for that command.
  void lease(const OrderRecord& rec);
  // The command is done with the order: an end held meanwhile is applied now.
  HubUpdate release(const OrderRecord& rec);
  // The command is done and answers for the order's end itself (it read heldEnd, or has a
  // fresher word): the lease ends and an end held meanwhile is dropped.
  void endLease(const OrderRecord& rec);
  // The hub order ended: every key goes.
  void finish(const OrderRecord& rec);
  // An order found open on the exchange at reconciliation or by a sync: tracked anew under all
  // its keys, replacing whatever the maps held under any of them. `current` is what its
  // exchange order has executed, `priorFilled` what earlier exchange orders of the hub order
  // executed.
  OrderRecord restore(std::string baseTopic, OrderPayload orig, int64_t orderID, std::string cloid,
                      const VenueReport& current, double priorFilled = 0);

  // The hub symbol of a recently ended hub order's exchange order: commissions reported after
  // the end still reach the fee total. A bounded memory of the last kEndedMemo exchange orders.
  static constexpr size_t kEndedMemo = 4096;
  std::optional<std::string> endedSymbol(int64_t orderID) const;

  // The hub order's average price over all its exchange orders; 0 when not known.
  static double averagePrice(const ActiveOrder& rec);

  // Notified whenever the number of tracked hub orders may have changed.
  Waker& countChanged() { return countChanged_; }

  // Empty when every rule of the maps holds, else what is wrong (for tests).
  std::string checkInvariants() const;

 private:
  void remember(int64_t orderID, const std::string& symbol);
  HubUpdate applyReport(const OrderRecord& rec, const VenueReport& r, ReportMode mode);

  std::unordered_map<std::string, int64_t> zentoryMap_;   // hub order id -> current exchange id
  std::unordered_map<int64_t, OrderRecord> oidMap_;       // exchange id -> record
  std::unordered_map<std::string, OrderRecord> cloidMap_;  // client order id -> record
  std::unordered_map<std::string, OrderRecord> pending_;  // hub order id -> record awaiting its id
  std::unordered_map<int64_t, std::string> ended_;        // exchange id -> hub symbol
  std::deque<int64_t> endedOrder_;
  Waker countChanged_;
};

}  // namespace aster
