#pragma once
// A scripted exchange for the order manager: a small book of orders that place, cancel, query
// and the open-order list act on, every call recorded, and a fault that can be put on any call
// by its number (the way Boost.MySQL's tests fail every network step in turn). Faults that
// leave the outcome unknown come in two kinds: the exchange acted and the answer was lost, or
// it never acted; a later question then tells which.
#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/text.hpp"
#include "exchange/user_stream.hpp"
#include "orders/exchange_orders.hpp"

namespace aster::orders_testing {

enum class Fault {
  none,
  refused,       // 400 with the exchange's code; nothing done
  notSent,       // the connection could not be made; nothing sent
  lostBefore,    // the connection dropped after sending, before the exchange acted
  timeoutAfter,  // the exchange acted, the answer came too late
  gatewayAfter,  // the exchange acted, then a 502 page
  garbledAfter,  // the exchange acted, then a 200 answer that does not decode
  unknownOrder,  // "Unknown order sent." (code -2011); nothing done
};

inline const char* faultName(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::refused: return "refused";
    case Fault::notSent: return "notSent";
    case Fault::lostBefore: return "lostBefore";
    case Fault::timeoutAfter: return "timeoutAfter";
    case Fault::gatewayAfter: return "gatewayAfter";
    case Fault::garbledAfter: return "garbledAfter";
    case Fault::unknownOrder: return "unknownOrder";
  }
  return "?";
}

// Whether the exchange carried out a call that failed this way.
inline bool actedDespite(Fault f) {
  return f == Fault::timeoutAfter || f == Fault::gatewayAfter || f == Fault::garbledAfter;
}

inline const std::vector<Fault>& everyFault() {
  static const std::vector<Fault> all = {Fault::refused,      Fault::notSent,      Fault::lostBefore, Fault::timeoutAfter,
                                         Fault::gatewayAfter, Fault::garbledAfter, Fault::unknownOrder};
  return all;
}

// The error the real client returns for that fault on that call.
inline Error faultError(Fault f, std::string_view method, std::string_view path) {
  const std::string at = fmt::format("aster: {} {}", method, path);
  Error e;
  switch (f) {
    case Fault::refused:
      e = Error(at + ": 400 boom (code -1)", ErrorKind::exchange, 400);
      e.code = -1;
      e.maybeSent = true;
      break;
    case Fault::notSent:
      e = Error(at + ": dial: connection refused", ErrorKind::network);
      break;
    case Fault::lostBefore:
      e = Error(at + ": read: connection reset by peer", ErrorKind::network);
      e.maybeSent = true;
      break;
    case Fault::timeoutAfter:
      e = Error(at + ": context deadline exceeded", ErrorKind::timeout);
      e.maybeSent = true;
      break;
    case Fault::gatewayAfter:
      e = Error(at + ": status 502: <html>bad gateway</html>", ErrorKind::http, 502);
      e.maybeSent = true;
      break;
    case Fault::garbledAfter:
      e = Error(at + ": decode response: json: unexpected end of input", ErrorKind::decode, 200);
      e.maybeSent = true;
      break;
    case Fault::unknownOrder:
      e = Error(at + ": 400 Unknown order sent. (code -2011)", ErrorKind::exchange, 400);
      e.code = -2011;
      e.maybeSent = true;
      break;
    case Fault::none:
      break;
  }
  return e;
}

struct FakeOrder {
  int64_t id = 0;
  std::string cloid, symbol, side, type;
  double qty = 0, price = 0, executed = 0, notional = 0;
  std::string status = "NEW";
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
  double avg() const { return executed > 0 ? notional / executed : 0; }
};

struct FakeCall {
  std::string op;  // "place", "cancel", "query", "openOrders"
  OrderRef ref;
  PlaceRequest place;
  Fault injected = Fault::none;
};

class ScriptedExchange final : public ExchangeOrders {
 public:
  std::map<int64_t, FakeOrder> orders;
  std::vector<FakeCall> calls;
  std::map<size_t, Fault> faults;  // by call number, from 0
  // Calls waiting in `hold` now, and the most there ever were at once.
  size_t outstanding = 0;
  size_t maxOutstanding = 0;
  int64_t nextID = 1001;
  double marketPrice = 100;                        // market orders fill here at once
  std::function<void(const FakeCall&)> beforeAnswer;  // the world may move before a call answers
  std::function<asio::awaitable<void>()> hold;     // a call waits for this before the exchange acts
  // Runs after the exchange acted on a call, before it answers (a stream event that beats the
  // reply, say).
  std::function<asio::awaitable<void>(const FakeCall&)> afterEffect;

  // The order a placement request makes, under the next exchange id (not booked yet).
  FakeOrder orderOf(const PlaceRequest& req) {
    FakeOrder o;
    o.id = nextID++;
    o.cloid = req.clientOrderID;
    o.symbol = req.symbol;
    o.side = req.side;
    o.type = req.orderType;
    o.qty = parseDecimalOrZero(req.quantity);
    o.price = parseDecimalOrZero(req.price);
    return o;
  }

  asio::awaitable<Result<OrderResponse>> placeOrder(Context, PlaceRequest req) override {
    const size_t i = record("place");
    calls[i].place = req;
    co_await wait();
    if (beforeAnswer) beforeAnswer(calls[i]);
    const Fault f = calls[i].injected;
    if (f != Fault::none && !actedDespite(f)) co_return faultError(f, "POST", "/fapi/v3/order");
    FakeOrder o = orderOf(req);
    if (req.orderType == "MARKET") {
      o.executed = o.qty;
      o.notional = o.qty * marketPrice;
      o.status = "FILLED";
    }
    orders[o.id] = o;
    if (afterEffect) co_await afterEffect(calls[i]);
    if (f != Fault::none) co_return faultError(f, "POST", "/fapi/v3/order");
    co_return responseOf(orders.at(o.id));
  }

  asio::awaitable<Result<OrderResponse>> cancelOrder(Context, OrderRef ref) override {
    const size_t i = record("cancel");
    calls[i].ref = ref;
    co_await wait();
    if (beforeAnswer) beforeAnswer(calls[i]);
    const Fault f = calls[i].injected;
    if (f != Fault::none && !actedDespite(f)) co_return faultError(f, "DELETE", "/fapi/v3/order");
    FakeOrder* o = find(ref);
    if (!o || !o->open()) co_return faultError(Fault::unknownOrder, "DELETE", "/fapi/v3/order");
    o->status = "CANCELED";
    if (afterEffect) co_await afterEffect(calls[i]);
    if (f != Fault::none) co_return faultError(f, "DELETE", "/fapi/v3/order");
    co_return responseOf(*o);
  }

  asio::awaitable<Result<OrderResponse>> queryOrder(Context, OrderRef ref) override {
    const size_t i = record("query");
    calls[i].ref = ref;
    co_await wait();
    if (beforeAnswer) beforeAnswer(calls[i]);
    if (calls[i].injected != Fault::none) co_return faultError(calls[i].injected, "GET", "/fapi/v3/order");
    FakeOrder* o = find(ref);
    if (!o) {
      Error e("aster: GET /fapi/v3/order: 400 Order does not exist. (code -2013)", ErrorKind::exchange, 400);
      e.code = -2013;
      e.maybeSent = true;
      co_return e;
    }
    co_return responseOf(*o);
  }

  asio::awaitable<Result<std::vector<OrderResponse>>> fetchOpenOrders(Context, std::string symbol) override {
    const size_t i = record("openOrders");
    co_await wait();
    if (beforeAnswer) beforeAnswer(calls[i]);
    if (calls[i].injected != Fault::none) co_return faultError(calls[i].injected, "GET", "/fapi/v3/openOrders");
    std::vector<OrderResponse> out;
    for (const auto& [id, o] : orders)
      if (o.open() && o.symbol == symbol) out.push_back(responseOf(o));
    co_return out;
  }

  // ---- the world moves ----------------------------------------------------------------------

  // Fills qty more of an open order at price; the stream's event of that trade.
  AsterOrderTradeUpdate fill(int64_t id, double qty, double price, double commission = 0) {
    FakeOrder& o = orders.at(id);
    o.executed += qty;
    o.notional += qty * price;
    o.status = o.executed >= o.qty ? "FILLED" : "PARTIALLY_FILLED";
    auto ev = eventOf(o);
    ev.ExecutionType = "TRADE";
    ev.Commission = formatG(commission);
    ev.CommissionAsset = "USDT";
    return ev;
  }
  // Ends an open order from the exchange's side (expired, cancelled by the venue).
  AsterOrderTradeUpdate end(int64_t id, std::string status = "EXPIRED") {
    FakeOrder& o = orders.at(id);
    o.status = std::move(status);
    auto ev = eventOf(o);
    ev.ExecutionType = o.status;
    return ev;
  }
  // The stream's event of an order as it stands.
  static AsterOrderTradeUpdate eventOf(const FakeOrder& o) {
    AsterOrderTradeUpdate u;
    u.Symbol = o.symbol;
    u.OrderID = o.id;
    u.ClientOrderID = o.cloid;
    u.OrderStatus = o.status;
    u.ExecutionType = o.status == "NEW" ? "NEW" : o.status;
    u.OrigQty = formatG(o.qty);
    u.FilledQty = formatG(o.executed);
    u.AvgPrice = formatG(o.avg());
    return u;
  }

  FakeOrder* byCloid(const std::string& cloid) {
    for (auto& [id, o] : orders)
      if (o.cloid == cloid) return &o;
    return nullptr;
  }
  size_t count(std::string_view op) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }

  static OrderResponse responseOf(const FakeOrder& o) {
    OrderResponse r;
    r.OrderID = o.id;
    r.ClientOrderID = o.cloid;
    r.Symbol = o.symbol;
    r.Status = o.status;
    r.Side = o.side;
    r.Type = o.type;
    r.Price = formatG(o.price);
    r.OrigQty = formatG(o.qty);
    r.ExecutedQty = formatG(o.executed);
    r.AvgPrice = formatG(o.avg());
    return r;
  }

 private:
  size_t record(std::string op) {
    FakeCall c;
    c.op = std::move(op);
    if (auto f = faults.find(calls.size()); f != faults.end()) c.injected = f->second;
    calls.push_back(std::move(c));
    return calls.size() - 1;
  }
  asio::awaitable<void> wait() {
    maxOutstanding = std::max(maxOutstanding, ++outstanding);
    if (hold) co_await hold();
    --outstanding;
  }
  FakeOrder* find(const OrderRef& ref) {
    if (ref.OrderID != 0) {
      auto it = orders.find(ref.OrderID);
      return it == orders.end() ? nullptr : &it->second;
    }
    return byCloid(ref.ClientOrderID);
  }
};

}  // namespace aster::orders_testing
