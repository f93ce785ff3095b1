#include "orders/exchange_orders.hpp"

#include <utility>

#include "exchange/aster_exchange.hpp"

namespace aster {

namespace {

// The exchange's codes for an order it does not know.
constexpr int64_t kOrderDoesNotExist = -2013;
constexpr int64_t kUnknownOrderSent = -2011;

class ClientOrders final : public ExchangeOrders {
 public:
  explicit ClientOrders(std::shared_ptr<ExchangeClient> c) : c_(std::move(c)) {}

  asio::awaitable<Result<OrderResponse>> placeOrder(Context ctx, PlaceRequest r) override {
    co_return co_await c_->placeOrder(ctx, r.symbol, r.side, r.orderType, r.quantity, r.price, r.timeInForce,
                                      r.clientOrderID, r.reduceOnly);
  }
  asio::awaitable<Result<OrderResponse>> cancelOrder(Context ctx, OrderRef ref) override {
    co_return co_await c_->cancelOrder(ctx, ref);
  }
  asio::awaitable<Result<OrderResponse>> queryOrder(Context ctx, OrderRef ref) override {
    co_return co_await c_->queryOrder(ctx, ref);
  }
  asio::awaitable<Result<std::vector<OrderResponse>>> fetchOpenOrders(Context ctx, std::string symbol) override {
    co_return co_await c_->fetchOpenOrders(ctx, symbol);
  }

 private:
  std::shared_ptr<ExchangeClient> c_;
};

}  // namespace

std::shared_ptr<ExchangeOrders> exchangeOrdersOf(std::shared_ptr<ExchangeClient> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientOrders>(std::move(client));
}

CallOutcome outcomeOfFailure(const Error& e) {
  // Any answer of 500 or above, with or without the exchange's own code: the request arrived
  // and nothing says it was not carried out.
  if (e.status >= 500) return CallOutcome::unknown;
  switch (e.kind) {
    case ErrorKind::decode:
      return CallOutcome::unknown;  // a success answer we could not read
    case ErrorKind::timeout:
    case ErrorKind::network:
    case ErrorKind::canceled:
      return e.maybeSent ? CallOutcome::unknown : CallOutcome::refused;
    default:
      return CallOutcome::refused;
  }
}

bool isUnknownOrder(const Error& e) {
  return e.kind == ErrorKind::exchange && (e.code == kOrderDoesNotExist || e.code == kUnknownOrderSent);
}

}  // namespace aster
