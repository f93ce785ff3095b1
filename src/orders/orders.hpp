#pragma once
// The per-account order manager: reads the hub's order commands, carries them out on the
// exchange through the account's REST client, turns the exchange's order-trade events into
// order updates, and ties the hub's order id, the exchange's order id and the client order id
// together in three tracking maps.
//
// Everything runs on the one io_context thread: the manager's task, the order-update listener
// and every sync task interleave only at their suspension points, so the plain maps below are
// atomic per operation, and a record's fee fields are always seen whole.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/shared_types.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/aster_records.hpp"
#include "exchange/aster_userdata.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"

namespace aster {

// Hub symbol -> precision of its exchange symbol; built once at start, read-only afterwards.
using PrecisionMap = std::map<std::string, SymbolPrecision>;

// What the manager remembers of one tracked order; one record is shared by its oidMap and
// cloidMap entries.
struct activeOrder {
  std::string baseTopic;  // "." + suffix is appended for every envelope about the order
  OrderPayload orig;      // the command's payload (status "new"), fees accumulated by the listener
  std::string cloid;      // client order id sent to the exchange; may be empty
  bool isMarket = false;  // placed without a limit price
};

// Signed position size: "flat" 0, "short" -size, anything else size.
double signedQty(std::string_view side, double size);

// Fixed-point text with exactly QuantityPrecision (PricePrecision) decimals, correctly rounded
// from the exact binary value (exact ties to the even digit), no exponent, no trimming, no point
// when the precision is 0, a leading "-" for negative values.
std::string formatQty(double qty, const SymbolPrecision& sp);
std::string formatPrice(double price, const SymbolPrecision& sp);
// The same with an explicit number of decimals (negative counts as 0).
std::string formatFixed(double x, int decimals);

// A meta value: the JSON form of a text or of an integer.
json::RawJSON metaString(std::string_view s);
json::RawJSON metaInt(int64_t v);

// {action, message, source "aster"}
json::RawMap excMeta(std::string_view action, std::string_view message);

struct symbolLookup {
  std::string asterSymbol;
  SymbolPrecision precision;
  bool ok = false;
};

class orderManager : public std::enable_shared_from_this<orderManager> {
 public:
  // Use newOrderManager.
  orderManager(std::shared_ptr<const Config> cfg, std::string accountID, std::shared_ptr<exchangeClient> exchange,
               std::shared_ptr<const PrecisionMap> precision, std::shared_ptr<FeeQueue> feeCh, EnvelopeQueue* send);
  orderManager(const orderManager&) = delete;
  orderManager& operator=(const orderManager&) = delete;

  // ---- fields ----------------------------------------------------------------------------
  std::shared_ptr<const Config> cfg;            // only Name is used: the source of every envelope
  std::string accountID;
  std::shared_ptr<exchangeClient> exchange;
  std::shared_ptr<const PrecisionMap> precision;
  std::unordered_map<std::string, std::string> symbols;  // hub symbol -> exchange symbol
  std::shared_ptr<FeeQueue> feeCh;                       // may be null: no fee deltas then
  EnvelopeQueue* send;                                   // the shared outbound queue
  std::unordered_map<std::string, int64_t> zentoryMap;                    // hub order id -> exchange id
  std::unordered_map<int64_t, std::shared_ptr<activeOrder>> oidMap;       // exchange id -> record
  std::unordered_map<std::string, std::shared_ptr<activeOrder>> cloidMap;  // client order id -> record
  // Hub symbol -> signed position size; written by the position publisher only.
  std::shared_ptr<PositionsMap> positions = std::make_shared<PositionsMap>();

  // ---- tasks -----------------------------------------------------------------------------
  // The manager's task: one command at a time until ctx ends.
  asio::awaitable<void> run(Context ctx, std::shared_ptr<EnvelopeQueue> orders);
  // The order-update listener: one order-trade event at a time until ctx ends.
  asio::awaitable<void> runUserDataListener(Context ctx, std::shared_ptr<orderTradeQueue> orderCh);

  // ---- dispatch and helpers --------------------------------------------------------------
  // Decodes and dispatches one command; a sync is started in a task of its own.
  asio::awaitable<void> handle(Context ctx, Envelope env);
  symbolLookup lookupSymbol(std::string_view symbol) const;

  // Order envelopes (type "order", durable) on base + "." + suffix.
  Envelope buildUpdate(std::string_view baseTopic, const OrderPayload& orig, std::string_view status, double qty,
                       double avgPx, const json::RawMap* meta = nullptr) const;
  Envelope buildRelaying(std::string_view baseTopic, const OrderPayload& orig, const json::RawMap& meta) const;
  Envelope buildException(std::string_view baseTopic, const OrderPayload& orig, const json::RawMap& meta) const;
  // The waiting hand-over into the outbound queue; false when ctx ended first (envelope dropped).
  asio::awaitable<bool> publish(const Context& ctx, Envelope env);

  void clearTracking(const std::string& zentoryOrderID);
  void clearTrackingByOrderID(int64_t orderID, const activeOrder& ao);

  // ---- commands --------------------------------------------------------------------------
  asio::awaitable<void> doPlace(Context ctx, std::string topic, OrderPayload p);
  // Empty when the order may go ahead, else the reason for refusing it.
  std::string checkReduceOnly(const OrderPayload& p) const;
  asio::awaitable<void> doCancel(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                 std::string requestedBy);
  asio::awaitable<void> doReplace(Context ctx, std::string baseTopic, OrderPayload p, std::string action,
                                  double newPrice, double newQty);

  // ---- sync and fills --------------------------------------------------------------------
  asio::awaitable<void> processOrderTradeUpdate(Context ctx, const asterOrderTradeUpdate& upd);
  asio::awaitable<void> syncOrder(Context ctx, std::string baseTopic, OrderPayload syncPayload, std::string cloid);
  // Turns the exchange's record of an order into tracking and, for trigger "sync", updates.
  // Also used by start-up reconciliation (trigger "reconcile").
  asio::awaitable<void> resolveVenueOrder(Context ctx, std::string baseTopic, OrderPayload orig, std::string cloid,
                                          OrderResponse resp, std::string trigger);

 private:
  Envelope buildOrderEnvelope(std::string_view baseTopic, std::string_view suffix, std::string payload) const;
  void registerOrder(const std::string& hubID, int64_t orderID, std::string baseTopic, OrderPayload orig,
                     std::string cloid);
  // zentoryMap[hubID] is removed only while it still names orderID: a replace may have moved
  // the hub order on to a new exchange order meanwhile.
  void forgetHubID(const std::string& hubID, int64_t orderID);
};

std::shared_ptr<orderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<exchangeClient> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, EnvelopeQueue* send);

// The payload of an order envelope, written straight from the recorded payload with the
// builder's changes (no copy of the record): status, orig_qty, qty, filled_qty, leaves_qty,
// price and meta replace the recorded values.
struct payloadChanges {
  std::string_view status;
  double origQty = 0;
  double qty = 0;
  double filledQty = 0;
  double leavesQty = 0;
  double price = 0;
  const json::RawMap* meta = nullptr;
};
std::string encodeOrderPayload(const OrderPayload& p, const payloadChanges& c);

}  // namespace aster
