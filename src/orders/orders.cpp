#include "orders/orders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace aster {

namespace {

constexpr std::string_view kSuffixSync = ".sync";
constexpr std::string_view kSuffixCancel = ".cancel";
constexpr std::string_view kSuffixReprice = ".reprice";
constexpr std::string_view kSuffixResize = ".resize";
constexpr std::string_view kPrefixExpiry = "expiry.";

// A meta value that is a JSON number greater than 0; nothing for any other value (a string
// holding a number included).
std::optional<double> positiveNumber(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.isNumber()) return std::nullopt;
  double v = 0;
  if (!json::decodeRaw(it->second, v).ok() || !(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A meta value that is a JSON string, unescaped; empty for any other value.
std::string metaText(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.isString()) return {};
  std::string s;
  if (!json::decodeRaw(it->second, s).ok()) return {};
  return s;
}

}  // namespace

double signedQty(std::string_view side, double size) {
  if (side == "flat") return 0;
  if (side == "short") return -size;
  return size;
}

json::RawJSON metaString(std::string_view s) {
  json::RawJSON r;
  r.text.reserve(s.size() + 2);
  json::appendString(r.text, s);
  return r;
}

json::RawJSON metaInt(int64_t v) { return json::RawJSON(std::to_string(v)); }

json::RawMap excMeta(std::string_view action, std::string_view message) {
  json::RawMap m;
  m.emplace("action", metaString(action));
  m.emplace("message", metaString(message));
  m.emplace("source", metaString("aster"));
  return m;
}

// ---- construction -------------------------------------------------------------------------

orderManager::orderManager(std::shared_ptr<const Config> cfg_, std::string accountID_,
                           std::shared_ptr<exchangeClient> exchange_, std::shared_ptr<const PrecisionMap> precision_,
                           std::shared_ptr<FeeQueue> feeCh_, EnvelopeQueue* send_)
    : cfg(std::move(cfg_)),
      accountID(std::move(accountID_)),
      exchange(std::move(exchange_)),
      precision(precision_ ? std::move(precision_) : std::make_shared<const PrecisionMap>()),
      feeCh(std::move(feeCh_)),
      send(send_) {
  if (!cfg) cfg = std::make_shared<const Config>();
  for (const auto& s : cfg->Symbols) symbols.emplace(s.Symbol, s.AsterSymbol);
}

std::shared_ptr<orderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<exchangeClient> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, EnvelopeQueue* send) {
  return std::make_shared<orderManager>(std::move(cfg), std::move(accountID), std::move(exchange),
                                        std::move(precision), std::move(feeCh), send);
}

symbolLookup orderManager::lookupSymbol(std::string_view symbol) const {
  symbolLookup out;
  auto s = symbols.find(std::string(symbol));
  if (s == symbols.end()) return out;
  auto p = precision->find(std::string(symbol));
  if (p == precision->end()) return out;
  out.asterSymbol = s->second;
  out.precision = p->second;
  out.ok = true;
  return out;
}

// ---- tasks --------------------------------------------------------------------------------

asio::awaitable<void> orderManager::run(Context ctx, std::shared_ptr<EnvelopeQueue> orders) {
  while (!ctx.done()) {
    auto env = co_await orders->pop(ctx);
    if (!env || ctx.done()) co_return;
    co_await handle(ctx, std::move(*env));
  }
}

asio::awaitable<void> orderManager::handle(Context ctx, Envelope env) {
  OrderPayload p;
  // Decoded in place: the envelope is ours and its text is not needed afterwards.
  if (!json::decode(env.Payload.text, p).ok()) co_return;
  if (p.AccountID.empty()) p.AccountID = accountID;

  std::string topic = std::move(env.Topic);
  std::string_view t = topic;

  if (t.ends_with(kSuffixSync)) {
    std::string base(t.substr(0, t.size() - kSuffixSync.size()));
    std::string cloid = metaText(p.Meta, "cloid");
    // A sync never holds up the next command: it runs in a task of its own, which keeps the
    // manager alive until it ends.
    asio::co_spawn(
        ctx.executor(),
        [](std::shared_ptr<orderManager> self, Context c, std::string b, OrderPayload pl,
           std::string cl) -> asio::awaitable<void> {
          co_await self->syncOrder(std::move(c), std::move(b), std::move(pl), std::move(cl));
        }(shared_from_this(), ctx, std::move(base), std::move(p), std::move(cloid)),
        asio::detached);
    co_return;
  }

  if (t.ends_with(kSuffixCancel) || t.starts_with(kPrefixExpiry)) {
    std::string base;
    std::string action = "cancel";
    std::string requestedBy = "user";
    if (t.starts_with(kPrefixExpiry)) {
      base = "order.";
      base.append(t.substr(kPrefixExpiry.size()));
      action = "expiry";
      requestedBy = "ttl";
    } else {
      base.assign(t.substr(0, t.size() - kSuffixCancel.size()));
    }
    co_await doCancel(ctx, std::move(base), std::move(p), std::move(action), std::move(requestedBy));
    co_return;
  }

  if (t.ends_with(kSuffixReprice)) {
    std::string base(t.substr(0, t.size() - kSuffixReprice.size()));
    if (auto v = positiveNumber(p.Meta, "new_price")) {
      co_await doReplace(ctx, std::move(base), std::move(p), "reprice", *v, 0);
    } else {
      auto meta = excMeta("reprice", "missing or invalid new_price in meta");
      co_await publish(ctx, buildException(base, p, meta));
    }
    co_return;
  }

  if (t.ends_with(kSuffixResize)) {
    std::string base(t.substr(0, t.size() - kSuffixResize.size()));
    if (auto v = positiveNumber(p.Meta, "new_qty")) {
      co_await doReplace(ctx, std::move(base), std::move(p), "resize", 0, *v);
    } else {
      auto meta = excMeta("resize", "missing or invalid new_qty in meta");
      co_await publish(ctx, buildException(base, p, meta));
    }
    co_return;
  }

  if (p.Status == "new") {
    co_await doPlace(ctx, std::move(topic), std::move(p));
  }
  // Anything else (our own "open", "relaying", "exception" echoed back...) is not a command.
}

// ---- builders -----------------------------------------------------------------------------

std::string encodeOrderPayload(const OrderPayload& p, const payloadChanges& c) {
  std::string out;
  out.reserve(256 + p.OrderID.size() + p.Symbol.size());
  {
    json::Writer w(out);
    w.beginObject();
    w.field("order_id", p.OrderID);
    w.fieldIfNotEmpty("account_id", p.AccountID);
    w.field("symbol", p.Symbol);
    w.field("side", p.Side);
    w.fieldIfNonZero("orig_qty", c.origQty);
    w.key("qty").number(c.qty);
    w.fieldIfNonZero("filled_qty", c.filledQty);
    w.fieldIfNonZero("leaves_qty", c.leavesQty);
    w.fieldIfNonZero("price", c.price);
    w.fieldIfTrue("reduce_only", p.ReduceOnly);
    w.fieldIfTrue("post_only", p.PostOnly);
    w.fieldIfNonZero("fee", p.Fee);
    w.fieldIfNotEmpty("fee_asset", p.FeeAsset);
    w.field("status", c.status);
    const json::RawMap& meta = c.meta ? *c.meta : p.Meta;
    if (!meta.empty()) w.key("meta").value(meta);
    w.endObject();
  }
  return out;
}

Envelope orderManager::buildOrderEnvelope(std::string_view baseTopic, std::string_view suffix,
                                          std::string payload) const {
  std::string topic;
  topic.reserve(baseTopic.size() + 1 + suffix.size());
  topic.append(baseTopic).push_back('.');
  topic.append(suffix);
  Envelope env = newEnvelope(cfg->Name, "order", topic, std::move(payload));
  env.Durable = true;
  return env;
}

Envelope orderManager::buildUpdate(std::string_view baseTopic, const OrderPayload& orig, std::string_view status,
                                   double qty, double avgPx, const json::RawMap* meta) const {
  const double Q = orig.Qty;
  payloadChanges c;
  c.status = status;
  c.origQty = Q;
  c.qty = qty;
  c.price = avgPx > 0 ? avgPx : orig.Price;
  c.meta = meta;
  std::string_view suffix = status;
  if (status == "open") {
    c.filledQty = 0;
    c.leavesQty = 0;
  } else if (status == "partial") {
    c.filledQty = qty;
    c.leavesQty = Q - qty;
    suffix = "filled";  // partial fills share the filled topic
  } else if (status == "filled") {
    c.filledQty = Q;
    c.leavesQty = 0;
  } else if (status == "cancelled") {
    c.filledQty = Q - qty;
    c.leavesQty = qty;
  } else {
    c.filledQty = orig.FilledQty;
    c.leavesQty = orig.LeavesQty;
  }
  return buildOrderEnvelope(baseTopic, suffix, encodeOrderPayload(orig, c));
}

Envelope orderManager::buildRelaying(std::string_view baseTopic, const OrderPayload& orig,
                                     const json::RawMap& meta) const {
  payloadChanges c{"relaying", orig.Qty, orig.Qty, orig.FilledQty, orig.LeavesQty, orig.Price, &meta};
  return buildOrderEnvelope(baseTopic, "relaying", encodeOrderPayload(orig, c));
}

Envelope orderManager::buildException(std::string_view baseTopic, const OrderPayload& orig,
                                      const json::RawMap& meta) const {
  payloadChanges c{"exception", orig.Qty, orig.Qty, orig.FilledQty, orig.LeavesQty, orig.Price, &meta};
  return buildOrderEnvelope(baseTopic, "exception", encodeOrderPayload(orig, c));
}

asio::awaitable<bool> orderManager::publish(const Context& ctx, Envelope env) {
  co_return co_await sendOrderEnv(ctx, *send, std::move(env));
}

// ---- tracking -----------------------------------------------------------------------------

void orderManager::forgetHubID(const std::string& hubID, int64_t orderID) {
  auto it = zentoryMap.find(hubID);
  if (it != zentoryMap.end() && it->second == orderID) zentoryMap.erase(it);
}

void orderManager::clearTracking(const std::string& zentoryOrderID) {
  auto z = zentoryMap.find(zentoryOrderID);
  if (z == zentoryMap.end()) return;
  const int64_t oid = z->second;
  zentoryMap.erase(z);
  auto o = oidMap.find(oid);
  if (o == oidMap.end()) return;
  std::shared_ptr<activeOrder> rec = std::move(o->second);
  oidMap.erase(o);
  if (rec) cloidMap.erase(rec->cloid);
}

void orderManager::clearTrackingByOrderID(int64_t orderID, const activeOrder& ao) {
  // Copies first: ao may be the last owner of itself through the maps.
  const std::string hubID = ao.orig.OrderID;
  const std::string cloid = ao.cloid;
  oidMap.erase(orderID);
  forgetHubID(hubID, orderID);
  cloidMap.erase(cloid);
}

void orderManager::registerOrder(const std::string& hubID, int64_t orderID, std::string baseTopic,
                                 OrderPayload orig, std::string cloid) {
  auto rec = std::make_shared<activeOrder>();
  rec->baseTopic = std::move(baseTopic);
  rec->orig = std::move(orig);
  rec->cloid = std::move(cloid);
  rec->isMarket = false;
  zentoryMap[hubID] = orderID;
  oidMap[orderID] = rec;
  if (!rec->cloid.empty()) cloidMap[rec->cloid] = rec;
}

}  // namespace aster
