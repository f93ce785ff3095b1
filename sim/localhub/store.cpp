/*
 * Implements topic syntax and matching, the bounded store of kept envelopes, the tracker of open
 * orders and the route table that the hub uses. Topics and patterns are dot-separated, non-empty
 * elements; a pattern may use "*" for exactly one element and a final ">" for one or more.
 * DurableStore keeps a deque per topic plus a global arrival queue of (topic, serial) pairs, which
 * it uses to evict the oldest envelope overall once the total bound is exceeded. OrderTracker
 * keeps each order's history, the base topic of every open order and the open ids per base topic,
 * bounded by order count in order of first sighting. Routes keep their trimmed JSON text verbatim.
 */
#include "localhub/store.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace aster::localhub {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits on "."; false when an element is empty.
bool splitElements(std::string_view s, std::vector<std::string_view>& out) {
  // "a.b" gives {"a", "b"}, while "", ".a", "a." and "a..b" all fail.
  out.clear();
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view el = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (el.empty()) return false;
    out.push_back(el);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool hasControlOrSpace(std::string_view s) {
  // The unsigned comparison rejects control bytes, space and DEL but lets bytes of 0x80 and above
  // through, so UTF-8 topics pass.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

struct RouteKeys {
  std::string route_id;
  std::string venue;
  std::string account_id;
  // Only these three keys are decoded. The route's full text is kept separately as given.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("route_id", &RouteKeys::route_id), json::field("venue", &RouteKeys::venue),
                      json::field("account_id", &RouteKeys::account_id)};
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// "order.x.new" is valid, while "order.*.new" or "order.>" are not, because a concrete topic may
// not contain wildcards.
bool validTopic(std::string_view topic) {
  std::vector<std::string_view> els;
  if (hasControlOrSpace(topic) || !splitElements(topic, els)) return false;
  return std::none_of(els.begin(), els.end(), [](std::string_view e) { return e == "*" || e == ">"; });
}

bool validPattern(std::string_view pattern) {
  std::vector<std::string_view> els;
  if (hasControlOrSpace(pattern) || !splitElements(pattern, els)) return false;
  // ">" may appear only as the last element: "a.>" is valid and "a.>.b" is not. "*" may appear
  // anywhere.
  for (size_t i = 0; i + 1 < els.size(); ++i)
    if (els[i] == ">") return false;
  return true;
}

// The pattern is not validated here, so a ">" that is not last is compared as a literal element.
bool topicMatches(std::string_view pattern, std::string_view topic) {
  std::vector<std::string_view> p, t;
  if (!splitElements(pattern, p) || !splitElements(topic, t)) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    // For "order.>" against "order.x.new", the check at i = 1 gives 3 > 1, which matches. Against
    // plain "order" it gives 1 > 1, which does not match.
    if (p[i] == ">" && i + 1 == p.size()) return t.size() > i;  // one or more elements left
    if (i >= t.size()) return false;
    if (p[i] != "*" && p[i] != t[i]) return false;
  }
  // Without a trailing ">", lengths must be equal: "a.*" matches "a.b" but not "a.b.c".
  return p.size() == t.size();
}

bool isOrderTopic(std::string_view topic) {
  // substr clips to the string's length, so topics shorter than the prefixes are handled without
  // special cases.
  return topic.substr(0, 6) == "order." || topic.substr(0, 7) == "expiry.";
}

bool keepsEnvelope(const Envelope& env) { return env.Durable || isOrderTopic(env.Topic); }

bool isCommandOnExistingOrder(std::string_view topic) {
  return endsWith(topic, ".cancel") || endsWith(topic, ".reprice") || endsWith(topic, ".resize") ||
         endsWith(topic, ".sync");
}

// ---- DurableStore

void DurableStore::add(StoredPtr e) {
  const std::string& topic = e->env.Topic;
  auto it = byTopic_.find(topic);
  if (it == byTopic_.end()) it = byTopic_.emplace(topic, std::deque<StoredPtr>{}).first;
  arrival_.emplace_back(topic, e->serial);
  it->second.push_back(std::move(e));
  ++total_;
  // A per-topic trim leaves that envelope's arrival entry behind. stale() skips such entries
  // later.
  if (it->second.size() > maxPerTopic_) {
    it->second.pop_front();
    --total_;
  }
  // An arrival entry is stale once its topic's oldest kept envelope is newer than it.
  auto stale = [this](const std::pair<std::string, uint64_t>& a) {
    auto t = byTopic_.find(a.first);
    return t == byTopic_.end() || t->second.empty() || t->second.front()->serial > a.second;
  };
  // With maxTotal_ 2 and publications A(1) on t1, B(2) on t2 and C(3) on t1, the total reaches 3.
  // Arrival (t1, 1) is not stale because t1's front serial is 1, so A is evicted.
  while (total_ > maxTotal_ && !arrival_.empty()) {
    auto a = std::move(arrival_.front());
    arrival_.pop_front();
    if (stale(a)) continue;
    auto t = byTopic_.find(a.first);
    t->second.pop_front();
    --total_;
    if (t->second.empty()) byTopic_.erase(t);
  }
  // Stale entries are otherwise dropped only when they reach the front. Compacting once the queue
  // exceeds twice the live count plus 64 keeps it bounded.
  if (arrival_.size() > 2 * total_ + 64) {
    std::deque<std::pair<std::string, uint64_t>> kept;
    for (auto& a : arrival_)
      if (!stale(a)) kept.push_back(std::move(a));
    arrival_ = std::move(kept);
  }
}

std::vector<StoredPtr> DurableStore::replay(std::string_view topic, size_t limit, bool newestFirst, int64_t now) const {
  std::vector<StoredPtr> out;
  auto it = byTopic_.find(topic);
  if (it == byTopic_.end()) return out;
  // TTL is in seconds and receivedAt is in nanoseconds. With receivedAt 5e9 and TTL 2, the
  // envelope is live while now < 7e9. A TTL of 0 or less never expires.
  auto live = [now](const StoredPtr& e) {
    return e->env.TTL <= 0 || now < e->receivedAt + e->env.TTL * int64_t{1'000'000'000};
  };
  // Expired envelopes do not count toward the limit. Returning false stops the walk once `limit`
  // envelopes have been taken, and a limit of 0 takes all.
  auto take = [&](const StoredPtr& e) {
    if (!live(e)) return true;
    out.push_back(e);
    return limit == 0 || out.size() < limit;
  };
  if (newestFirst) {
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
      if (!take(*r)) break;
  } else {
    for (const auto& e : it->second)
      if (!take(e)) break;
  }
  return out;
}

// ---- OrderTracker

bool exceptionEndsOrder(const OrderPayload& p) {
  // Action and message come from the payload's meta, and the decision depends on them alone.
  const std::string action = metaText(p.Meta, "action");
  const std::string message = metaText(p.Meta, "message");
  // Not the service's (no action): as before, the exception ends the order.
  if (action.empty()) return true;
  if (action == "place") {
    // The placement whose outcome stayed unknown is still tracked under its client order id and
    // may live on the exchange; a second placement of a known order id leaves the first alone.
    return message.find("still tracked") == std::string::npos && message != "duplicate order_id";
  }
  // A start-up reconciliation that found the order rejected: it never lived on the exchange.
  if (action == "reconcile") return message == "unexpected status: REJECTED";
  // Cancel, expiry, reprice, resize and sync exceptions (a failed or dropped command, a failed
  // query, a replacement whose outcome is unknown) leave the order as it was; a replace whose
  // new order failed ends it with "cancelled".
  return false;
}

void OrderTracker::add(const StoredPtr& e) {
  OrderPayload p;
  // Payloads that do not decode, or that carry no order id, leave the tracker unchanged.
  if (!json::decodeRaw(e->env.Payload, p).ok() || p.OrderID.empty()) return;

  auto h = histories_.find(p.OrderID);
  if (h == histories_.end()) {
    h = histories_.emplace(p.OrderID, std::deque<StoredPtr>{}).first;
    // Arrival order is fixed at first sighting; later envelopes do not refresh it, so eviction
    // removes the earliest-seen order.
    orderArrival_.push_back(p.OrderID);
  }
  h->second.push_back(e);
  if (h->second.size() > maxPerOrder_) h->second.pop_front();

  const std::string& topic = e->env.Topic;
  // An order opens at its first "new" status on an "order." topic that is not a cancel, reprice,
  // resize or sync command. That topic becomes its base, and a repeated "new" does not move it.
  // Topics starting with "expiry." never open orders.
  if (p.Status == "new" && topic.substr(0, 6) == "order." && !isCommandOnExistingOrder(topic)) {
    if (!openBase_.count(p.OrderID)) {
      openBase_.emplace(p.OrderID, topic);
      openByBase_[topic].push_back(p.OrderID);
    }
  } else if (p.Status == "filled" || p.Status == "cancelled" || (p.Status == "exception" && exceptionEndsOrder(p))) {
    closeOrder(p.OrderID);
  }
  while (histories_.size() > maxOrders_) evictOldest();
}

void OrderTracker::closeOrder(const std::string& orderID) {
  auto o = openBase_.find(orderID);
  // Closing an order that is not open does nothing.
  if (o == openBase_.end()) return;
  auto b = openByBase_.find(o->second);
  if (b != openByBase_.end()) {
    auto& ids = b->second;
    ids.erase(std::remove(ids.begin(), ids.end(), orderID), ids.end());
    // An empty base entry is erased, so open() on that base returns an empty list.
    if (ids.empty()) openByBase_.erase(b);
  }
  openBase_.erase(o);
}

void OrderTracker::evictOldest() {
  if (orderArrival_.empty()) return;
  std::string id = std::move(orderArrival_.front());
  orderArrival_.pop_front();
  histories_.erase(id);
  closeOrder(id);
}

std::vector<std::string> OrderTracker::open(std::string_view baseTopic) const {
  auto b = openByBase_.find(baseTopic);
  if (b == openByBase_.end()) return {};
  // Ids come back in the order their orders opened.
  return b->second;
}

std::vector<StoredPtr> OrderTracker::history(std::string_view orderID) const {
  auto h = histories_.find(std::string(orderID));
  if (h == histories_.end()) return {};
  return {h->second.begin(), h->second.end()};
}

// ---- routes

Result<Route> parseRoute(std::string_view text) {
  std::string_view t = trim(text);
  // The text must be an object with a non-empty route_id. Its trimmed text is stored verbatim, so
  // routesJSON() returns routes as given.
  if (t.empty() || t.front() != '{') return Error("route is not a JSON object");
  auto keys = json::decodeAs<RouteKeys>(t);
  if (!keys.ok()) return wrap("route", keys.error());
  if (keys->route_id.empty()) return Error("route has no route_id");
  return Route{keys->route_id, keys->venue, keys->account_id, std::string(t)};
}

Result<std::vector<Route>> parseRoutes(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.front() != '[') return Error("routes: not a JSON array");
  auto items = json::decodeAs<std::vector<json::RawJSON>>(t);
  if (!items.ok()) return wrap("routes", items.error());
  std::vector<Route> out;
  for (size_t i = 0; i < items->size(); ++i) {
    auto r = parseRoute((*items)[i].text);
    // The error names the index of the first bad element, as in "routes[2]".
    if (!r.ok()) return wrap("routes[" + std::to_string(i) + "]", r.error());
    out.push_back(std::move(r.value()));
  }
  return out;
}

void RouteTable::setAll(std::vector<Route> routes) {
  routes_.clear();
  // Because setAll goes through upsert, a later duplicate id replaces the earlier route while
  // keeping the earlier route's position.
  for (auto& r : routes) upsert(std::move(r));
}

// Returns true when the id is new and false when an existing route was replaced in place.
bool RouteTable::upsert(Route r) {
  for (auto& have : routes_) {
    if (have.id == r.id) {
      have = std::move(r);
      return false;
    }
  }
  routes_.push_back(std::move(r));
  return true;
}

std::optional<Route> RouteTable::remove(std::string_view id) {
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (it->id == id) {
      Route r = std::move(*it);
      routes_.erase(it);
      return r;
    }
  }
  return std::nullopt;
}

std::optional<Route> RouteTable::find(std::string_view id) const {
  for (const auto& r : routes_)
    if (r.id == id) return r;
  return std::nullopt;
}

std::string RouteTable::json() const {
  std::string out = "[";
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (i) out += ',';
    // The stored texts are joined unchanged between brackets.
    out += routes_[i].text;
  }
  out += ']';
  return out;
}

std::string changesPayloadFor(const Route& r, bool deleted) {
  ChangesPayload p;
  p.Deleted = deleted;
  p.Data = json::RawJSON(r.text);
  return json::encode(p);
}

// No checks are done here. Callers test the result with validTopic, since an id with a dot adds
// elements and an empty venue or id makes an empty element.
std::string changesTopicFor(const Route& r) { return "changes." + r.venue + ".route." + r.id; }

}  // namespace aster::localhub
