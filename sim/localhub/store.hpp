#pragma once
// The local hub's state without sockets: topic and pattern rules, the bounded store of kept
// envelopes, open-order tracking with per-order histories, and the route table.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "hub/wire.hpp"

namespace aster::localhub {

// A topic is one or more non-empty elements joined by "."; wildcards are not allowed in it.
bool validTopic(std::string_view topic);
// A pattern is a topic whose elements may be "*" (exactly one element) and whose last element
// may be ">" (one or more further elements).
bool validPattern(std::string_view pattern);
bool topicMatches(std::string_view pattern, std::string_view topic);

// Order commands and updates live under "order." and "expiry."; strategies may publish their
// commands without `durable`, so those are kept whatever the flag says.
bool isOrderTopic(std::string_view topic);
bool keepsEnvelope(const Envelope& env);

// One published envelope as the hub keeps it: the decoded record, its encoded text (what
// subscribers and the replay answers get) and when the hub took it (Unix ns).
struct StoredEnvelope {
  Envelope env;
  std::string text;
  int64_t receivedAt = 0;
  uint64_t serial = 0;  // publication order over the hub's life
};
using StoredPtr = std::shared_ptr<const StoredEnvelope>;

// Kept envelopes per exact topic, oldest first. Bounded per topic and in total: the oldest go
// first, so a long local session does not grow without end.
class DurableStore {
 public:
  DurableStore(size_t maxPerTopic, size_t maxTotal) : maxPerTopic_(maxPerTopic), maxTotal_(maxTotal) {}

  void add(StoredPtr e);
  // At most `limit` (0: all) envelopes of the exact topic, newest first or oldest first.
  // Envelopes whose `ttl` ran out by `now` (Unix ns) are left out.
  std::vector<StoredPtr> replay(std::string_view topic, size_t limit, bool newestFirst, int64_t now) const;

  size_t size() const { return total_; }
  size_t topics() const { return byTopic_.size(); }

 private:
  size_t maxPerTopic_;
  size_t maxTotal_;
  size_t total_ = 0;
  std::map<std::string, std::deque<StoredPtr>, std::less<>> byTopic_;
  std::deque<std::pair<std::string, uint64_t>> arrival_;  // (topic, serial), oldest first
};

// Whether an "exception" order envelope means the order does not live on the exchange: the
// exception of its placement (refused, dropped, ended at once by the exchange; not one whose
// outcome is unknown and that the service still tracks, nor a duplicate placement), or of a
// start-up reconciliation that found it rejected. An exception of any other command (meta
// `action` "cancel", "expiry", "reprice", "resize", "sync") leaves the order open; one without
// an action ends it.
bool exceptionEndsOrder(const OrderPayload& p);

// Which hub order ids are open under which base topic, and every kept envelope of each order.
// An order opens with its command (status "new" on an "order." topic that is not a cancel,
// reprice, resize or sync command; the topic is its base) and closes with any envelope whose
// payload status is "filled" or "cancelled", or with an exception that ends it (above). A
// "partial" update travels on {base}.filled too, so the status decides, not the topic.
class OrderTracker {
 public:
  OrderTracker(size_t maxOrders, size_t maxPerOrder) : maxOrders_(maxOrders), maxPerOrder_(maxPerOrder) {}

  void add(const StoredPtr& e);
  // Open order ids under the base topic, in the order they opened.
  std::vector<std::string> open(std::string_view baseTopic) const;
  // The order's envelopes, oldest first.
  std::vector<StoredPtr> history(std::string_view orderID) const;

  size_t orders() const { return histories_.size(); }

 private:
  void closeOrder(const std::string& orderID);
  void evictOldest();

  size_t maxOrders_;
  size_t maxPerOrder_;
  std::unordered_map<std::string, std::deque<StoredPtr>> histories_;
  std::deque<std::string> orderArrival_;                // order ids in the order first seen
  std::unordered_map<std::string, std::string> openBase_;  // open order id -> base topic
  std::map<std::string, std::vector<std::string>, std::less<>> openByBase_;
};

// A command topic's suffixes that name commands on an existing order.
bool isCommandOnExistingOrder(std::string_view topic);

// Routes as given (JSON objects kept as text), in the order they were first set.
struct Route {
  std::string id;
  std::string venue;
  std::string accountID;
  std::string text;
};

// Reads the keys the hub needs from one route object: it must be an object with a non-empty
// text `route_id`; `venue` and `account_id`, when present, must be text.
Result<Route> parseRoute(std::string_view json);
// A JSON array of route objects.
Result<std::vector<Route>> parseRoutes(std::string_view json);

class RouteTable {
 public:
  void setAll(std::vector<Route> routes);  // the same id twice: the later one wins
  // Replaces the route with the same id in place, or appends it; true when it was new.
  bool upsert(Route r);
  std::optional<Route> remove(std::string_view id);
  std::optional<Route> find(std::string_view id) const;
  std::string json() const;  // the JSON array answered by GET /routes
  size_t size() const { return routes_.size(); }

 private:
  std::vector<Route> routes_;
};

// The payload of a route's `changes` envelope, and its topic: "changes.{venue}.route.{route_id}".
std::string changesPayloadFor(const Route& r, bool deleted);
std::string changesTopicFor(const Route& r);

}  // namespace aster::localhub
