#pragma once
// The exchange as the order manager sees it: the four order operations and nothing else, so
// the order logic can run against the account's REST client in the service and against a
// scripted exchange in tests. Also the one reading of an order call's failure: whether the
// exchange refused, or whether the order may have been acted on after all.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/aster_records.hpp"

namespace aster {

class ExchangeClient;

// One new order as sent: every text already in the exchange's form.
struct PlaceRequest {
  std::string symbol;         // exchange symbol
  std::string side;           // "BUY", "SELL"
  std::string orderType;      // "LIMIT", "MARKET"
  std::string quantity;       // at the symbol's precision
  std::string price;          // empty for a market order
  std::string timeInForce;    // empty for a market order
  std::string clientOrderID;  // newClientOrderId
  bool reduceOnly = false;
};

class ExchangeOrders {
 public:
  virtual ~ExchangeOrders() = default;
  virtual asio::awaitable<Result<OrderResponse>> placeOrder(Context ctx, PlaceRequest req) = 0;
  virtual asio::awaitable<Result<OrderResponse>> cancelOrder(Context ctx, OrderRef ref) = 0;
  virtual asio::awaitable<Result<OrderResponse>> queryOrder(Context ctx, OrderRef ref) = 0;
  virtual asio::awaitable<Result<std::vector<OrderResponse>>> fetchOpenOrders(Context ctx, std::string symbol) = 0;
};

// The account's REST client seen through ExchangeOrders.
std::shared_ptr<ExchangeOrders> exchangeOrdersOf(std::shared_ptr<ExchangeClient> client);

// How a failed order call left the order.
enum class CallOutcome {
  refused,  // known: the exchange answered with its own error code, or nothing was sent
  unknown,  // the order may have been acted on: time-out or lost connection after sending, a
            // 5xx answer, or a success answer that does not decode
};
CallOutcome outcomeOfFailure(const Error& e);

// The exchange's answer for an order it does not know ("Order does not exist.", "Unknown order
// sent.").
bool isUnknownOrder(const Error& e);

}  // namespace aster
