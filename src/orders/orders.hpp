#pragma once
// The per-account order manager: reads the hub's order commands, carries them out on the
// exchange through the account's REST client, turns the exchange's order-trade events into
// order updates, and ties the hub's order id, the exchange's order id and the client order id
// together through its order tracker.
//
// Everything runs on the one io_context thread: the manager's task, the order-update listener
// and every sync task interleave only at their suspension points, so each tracker operation is
// atomic, and a record's fee fields are always seen whole. No operation assumes that it is the
// only command in flight: after every suspension it works from the record it holds, which the
// stream or a sync may have moved on or finished meanwhile.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/backoff.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/metrics.hpp"
#include "orders/positions_seam.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/aster_records.hpp"
#include "exchange/user_stream.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"
#include "orders/exchange_orders.hpp"
#include "orders/limiter.hpp"
#include "orders/limits.hpp"
#include "orders/order_envelopes.hpp"
#include "orders/tracker.hpp"
#include "orders/trading_state.hpp"

namespace aster {

// Hub symbol -> precision of its exchange symbol; built once at start, read-only afterwards.
using PrecisionMap = std::map<std::string, SymbolPrecision>;


struct SymbolLookup {
  std::string asterSymbol;
  SymbolPrecision precision;
  bool ok = false;
};

// What the hub sent, read as a command: its kind, base topic and action (from the topic), and
// whether it is one at all (our own updates come back on the order topics too).
struct CommandTopic {
  enum class Kind { none, place, cancel, reprice, resize, sync };
  Kind k = Kind::none;
  std::string baseTopic;
  std::string action;       // "place", "cancel", "expiry", "reprice", "resize", "sync"
  std::string requestedBy;  // cancel and expiry: "user" or "ttl"
};
// By the topic alone; a plain topic is a new order only with status "new", which the caller
// knows from the payload.
CommandTopic commandOf(std::string_view topic, std::string_view status);

// Numbers the exchange must never see in a new order: a quantity that is not finite, a price
// that is negative or not finite (it would go out as a market order or as nonsense). Empty when
// both may go out, else the refusal text.
std::string unsendableNumbers(double qty, double price);

struct OrderManagerOptions {
  // How long an order whose placing or cancel outcome is unknown is asked for; zero: the
  // configuration's unknown_outcome_seconds.
  Clock::duration unknownOutcomeBound{};
  // How long after a placement's request failed the exchange's "order does not exist" proves
  // nothing (the request may still be queued inside the exchange); zero: the configuration's
  // not_found_grace_seconds.
  Clock::duration notFoundGrace{};
  // The back-off between those questions.
  int64_t retryBaseMs = 500;
  int64_t retryMaxMs = 8000;
  Backoff::Rand jitter;  // random when empty
  // Sync queries of the account that may run at once; later ones wait their turn.
  size_t syncQueries = 4;
  // Commands on different hub orders that run at once; the commands of one hub order always run
  // one after another, in the order they came. 0: the account's max_inflight_commands when the
  // manager is made with the account's REST client, else 1. 1 is one command at a time.
  size_t maxInflight = 0;
  // The tracked-order count is logged at most this often, and only when it changed.
  Clock::duration countLogPeriod = std::chrono::seconds(5);
  // How long a placement or replacement that the exchange answered "FILLED" waits for the
  // stream to finish it: only the stream's trade events carry the commissions, and the
  // "filled" update should carry the order's fee.
  Clock::duration streamFillWait = std::chrono::seconds(2);
  // The account's positions as the position publisher writes them (the entry point owns the
  // map and hands it to both); a map of the manager's own when null.
  std::shared_ptr<PositionsMap> positions;
  // The latest mark and mid of a hub symbol, for valuing market orders against
  // max_order_notional; none known when empty.
  LimitPriceSource prices;
  // The accounts' trading states (the entry point owns them); every order admitted when null.
  std::shared_ptr<const TradingStates> trading;
};

class OrderManager : public std::enable_shared_from_this<OrderManager> {
 public:
  // Use newOrderManager.
  OrderManager(std::shared_ptr<const Config> cfg, std::string accountID, std::shared_ptr<ExchangeOrders> exchange,
               std::shared_ptr<const PrecisionMap> precision, std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send,
               OrderManagerOptions opts = {});
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  const Config& config() const { return *cfg_; }
  const std::string& accountID() const { return accountID_; }
  ExchangeOrders& exchange() const { return *exchange_; }
  OrderTracker& tracker() { return tracker_; }
  const OrderTracker& tracker() const { return tracker_; }
  // Orders whose outcome is unknown (a gauge): placements and replacement legs whose request
  // failed without an answer and that the exchange has not confirmed yet, and cancels whose
  // request failed so and that are being asked about.
  size_t unknownOutcomes() const;

  // ---- tasks -----------------------------------------------------------------------------
  // The manager's task: commands until ctx ends, one at a time or, with maxInflight above 1,
  // those of different hub orders side by side; also logs the tracked-order count when it
  // changes. Returns once no command of it runs any more.
  asio::awaitable<void> run(Context ctx, std::shared_ptr<EnvelopeQueue> orders);
  // Commands that may run at once (at least 1).
  size_t maxInflight() const { return opts_.maxInflight > 1 ? opts_.maxInflight : 1; }
  // Commands taken from the orders queue by run and not finished yet.
  size_t commandsInFlight() const { return inFlight_; }
  // Decodes and carries out one command; a sync is started in a task of its own (which holds
  // the manager until it ends).
  asio::awaitable<void> handle(Context ctx, Envelope env);
  // A command the hub connection dropped because the orders queue was full: answered with an
  // exception from a task of its own, so the caller never waits.
  void rejectDropped(const Context& ctx, Envelope env);
  // The order-update listener: one order-trade event at a time until ctx ends.
  asio::awaitable<void> runUserDataListener(Context ctx, std::shared_ptr<OrderTradeQueue> orderCh);
  // One order-trade event, as the listener handles it.
  asio::awaitable<void> processOrderTradeUpdate(Context ctx, const AsterOrderTradeUpdate& upd);
  // After a gap in the user-data stream: asks the exchange for every tracked order and
  // reports what changed meanwhile.
  asio::awaitable<void> resyncOrders(Context ctx);

  // ---- for start-up reconciliation and cancel-all ------------------------------------------
  SymbolLookup lookupSymbol(std::string_view symbol) const;
  // Turns the exchange's record of an order into tracking and, for trigger "sync", updates.
  // Start-up reconciliation uses it with trigger "reconcile".
  asio::awaitable<void> resolveVenueOrder(Context ctx, std::string baseTopic, OrderPayload orig, std::string cloid,
                                          OrderResponse resp, std::string trigger, double priorFilled = 0);
  // The account's order envelopes (orderUpdate, orderException from this service; "filled"
  // and "cancelled" updates are counted).
  Envelope buildUpdate(std::string_view baseTopic, const OrderPayload& orig, std::string_view status, double qty,
                       double avgPx, const json::RawMap* meta = nullptr) const;
  Envelope buildException(std::string_view baseTopic, const OrderPayload& orig, const json::RawMap& meta) const;
  // The waiting hand-over into the outbound queue; false when ctx ended first (envelope dropped).
  asio::awaitable<bool> publish(const Context& ctx, Envelope env);

 private:
  // How an order call with an unknown outcome was settled.
  struct Settlement {
    enum class Kind {
      answered,  // the exchange answered the question: `answer`
      byStream,  // the stream told us first
      notFound,  // the exchange does not know the order
      unknown,   // still unknown at the bound (or the service stops)
    } k = Kind::unknown;
    OrderResponse answer;
    Error lastError;
  };
  // What a replace works with, from its admission to its answer.
  struct Replacement;

  // ---- commands --------------------------------------------------------------------------
  asio::awaitable<void> doPlace(Context ctx, std::string topic, OrderPayload p);
  asio::awaitable<void> doCancel(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                 std::string requestedBy);
  asio::awaitable<void> doReplace(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                  double newPrice, double newQty);
  asio::awaitable<void> syncOrder(Context ctx, std::string baseTopic, OrderPayload syncPayload, std::string cloid);
  asio::awaitable<void> answerDropped(Context ctx, Envelope env);

  // ---- admission -------------------------------------------------------------------------
  // Empty when the order may go ahead, else the reason for refusing it.
  std::string checkReduceOnly(const OrderPayload& p) const;
  // The account's pre-trade limits for a new order, or a replacement of hub order replacing
  // (left out of what is open); none when the order may go ahead.
  std::optional<LimitRefusal> checkOrderLimits(const LimitOrder& o, std::string_view replacing = {});
  // A command over a limit: one warn line, the refusal counted, an exception at once.
  asio::awaitable<void> refuseByLimit(const Context& ctx, std::string_view baseTopic, const OrderPayload& p,
                                      std::string_view action, const LimitRefusal& refused);
  // The account's trading state at the admission of a new order or replacement that would put
  // qty of p's side on the exchange: empty when it may go ahead, else the refusal text (logged
  // and counted).
  std::string admitByState(const OrderPayload& p, double qty, std::string_view action) const;

  // ---- the exchange's answers ------------------------------------------------------------
  // The request of a new order or a replacement leg: p's side and flags, the quantity given at
  // the symbol's precision, a limit order at limitPrice (post-only: "GTX") or, without one, a
  // market order.
  static PlaceRequest orderRequest(const SymbolLookup& sym, const OrderPayload& p, std::string quantity,
                                   std::optional<double> limitPrice, std::string cloid);
  Clock::duration unknownOutcomeBound() const;
  Clock::duration notFoundGrace() const;
  // Asks the exchange for an order whose outcome is unknown, with back-off, until it answers,
  // says it does not know the order, `settled` holds (the stream told us), or the bound. For the
  // record's unsettled placement (`placement`) "does not exist" settles it only once
  // provesNeverPlaced says so; until then the questions go on, past the bound up to the grace.
  // `askedOnce`: a question was answered just before; the first one waits its back-off.
  asio::awaitable<Settlement> settle(const Context& ctx, const OrderRecord& rec, OrderRef ref,
                                     std::function<bool()> settled, bool placement = false, bool askedOnce = false);
  // Counts an "order does not exist" answer, to a question asked at askedAt, about the record's
  // placement whose request failed: true once the answers prove it was never placed (at least
  // two, and one asked when the grace after the failure had passed).
  bool provesNeverPlaced(ActiveOrder& rec, Clock::time_point askedAt) const;
  // The exception text of an order call whose outcome stayed unknown.
  std::string unknownOutcomeText(std::string_view what, const Error& err) const;
  Envelope buildRelaying(std::string_view baseTopic, const OrderPayload& orig, const json::RawMap& meta) const;
  // Publishes an update about a tracked order on the record's base topic (or the given one).
  asio::awaitable<void> publishUpdate(const Context& ctx, std::string_view baseTopic, const OrderRecord& rec,
                                      const HubUpdate& u, const json::RawMap* meta = nullptr);
  // The command is done with the record: the tracker ends its lease, and an end held meanwhile
  // is reported now.
  asio::awaitable<void> releaseRecord(const Context& ctx, const OrderRecord& rec);
  // Waits, up to streamFillWait, for the stream to finish an order the exchange said is filled.
  asio::awaitable<void> awaitStreamFill(const Context& ctx, const OrderRecord& rec);
  // `asked`: the reply is the answer to our question after an unknown outcome; fills it shows
  // are reported, as the order's state says.
  asio::awaitable<void> answerPlaced(const Context& ctx, const std::string& topic, const OrderRecord& rec,
                                     const OrderResponse* reply, bool asked = false);
  asio::awaitable<void> answerCancelled(const Context& ctx, const std::string& baseTopic, const OrderRecord& rec,
                                        VenueReport end);
  // The legs of a replace: the cancel of the old exchange order and, once it ended, the new
  // limit order for what is left; each with what its failure means.
  asio::awaitable<std::optional<VenueReport>> cancelLeg(const Context& ctx, const Replacement& r);
  asio::awaitable<std::optional<VenueReport>> cancelLegFailed(const Context& ctx, const Replacement& r,
                                                              const Error& err);
  asio::awaitable<void> placeLeg(const Context& ctx, const Replacement& r, VenueReport ended);
  asio::awaitable<void> placeLegFailed(const Context& ctx, const Replacement& r, const Error& err,
                                       const OrderPayload& before, double sentQty);
  asio::awaitable<void> answerReplaced(const Context& ctx, const Replacement& r, double sentQty,
                                       const OrderResponse* reply, bool asked = false);
  asio::awaitable<void> resyncOne(const Context& ctx, const OrderRecord& rec, const std::string& asterSymbol);

  // ---- running commands ------------------------------------------------------------------
  // Logs "tracked_orders" whenever the count changed, at most once per countLogPeriod.
  asio::awaitable<void> reportTrackedCount(Context ctx);
  // Commands side by side: one lane per hub order with a command running, at most
  // maxInflight() lanes at once.
  struct LaneSet;
  asio::awaitable<void> runLanes(const Context& ctx, EnvelopeQueue& orders);
  asio::awaitable<void> runLane(Context ctx, std::shared_ptr<LaneSet> lanes, std::string hubID, Envelope first);

  // Name (every envelope's source), Symbols, UnknownOutcomeSeconds, NotFoundGraceSeconds
  std::shared_ptr<const Config> cfg_;
  std::string accountID_;
  std::shared_ptr<ExchangeOrders> exchange_;
  std::shared_ptr<const PrecisionMap> precision_;
  std::unordered_map<std::string, std::string> symbols_;  // hub symbol -> exchange symbol
  std::shared_ptr<FeeQueue> feeCh_;                       // may be null: no fee deltas then
  OutboundQueue* send_;                                   // the shared outbound queue
  // Hub symbol -> signed position size; written by the position publisher only.
  std::shared_ptr<PositionsMap> positions_;
  OrderManagerOptions opts_;
  OrderTracker tracker_;
  LimitsConfig limits_;
  OrderRateBucket orderRate_;  // max_orders_per_second, when configured
  FifoLimiter syncLimiter_;
  size_t inFlight_ = 0;
  size_t cancelsAskedAbout_ = 0;  // settle calls for a cancel or a cancel leg under way
  metrics::AccountOrders counts_ = metrics::account(accountID_);
};

std::shared_ptr<OrderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<ExchangeOrders> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send,
                                              OrderManagerOptions opts = {});
// With the account's REST client, as the entry point builds it.
std::shared_ptr<OrderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<ExchangeClient> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send,
                                              OrderManagerOptions opts = {});

}  // namespace aster
