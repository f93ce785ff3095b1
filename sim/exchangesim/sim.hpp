#pragma once
// A simulated perpetual-futures venue for tests and the local sandbox: the signed REST API under
// /fapi/v3, the public market stream at "/ws" and one user-data stream per listen key at
// "/ws/<listenKey>", all on one loopback port and one io_context thread.
//
// Everything is scriptable for deterministic tests: a seeded random source, an injectable
// clock, prices set by hand, trades printed by hand, market timers that can be paused, and
// fault switches, some of them random (faults.hpp). Every REST request received is recorded
// and can be awaited; every order taken can be looked at.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/aster_signing.hpp"
#include "exchangesim/faults.hpp"

namespace aster::sim {

struct InstrumentConfig {
  std::string symbol;         // exchange symbol, e.g. "BTCUSDT"
  int pricePrecision = 2;     // decimals of prices
  int quantityPrecision = 3;  // decimals of quantities
  double tickSize = 0;        // 0: one unit of the last price decimal
  double stepSize = 0;        // 0: one unit of the last quantity decimal
  double minQty = 0;          // 0: one step
  double maxQty = 1000000;
  double minPrice = 0;        // 0: one tick
  double maxPrice = 10000000;
  double startPrice = 100;    // first mid price (rounded to the tick)
  double fundingRate = 0.0001;
};

// "BTCUSDT:2:3,ETHUSDT:2:3" (symbol:price decimals:quantity decimals[:start price]).
Result<std::vector<InstrumentConfig>> parseInstrumentList(std::string_view list);
// A JSON array of objects with the keys symbol, pricePrecision, quantityPrecision, tickSize,
// stepSize, minQty, maxQty, startPrice, fundingRate (all but symbol optional).
Result<std::vector<InstrumentConfig>> parseInstrumentJSON(std::string_view text);

struct SimOptions {
  std::vector<InstrumentConfig> instruments;
  EIP712Domain domain{"AsterSignTransaction", "1", 714, "0x0000000000000000000000000000000000000000"};
  uint64_t seed = 1;
  double startingBalance = 10000;  // USDT of every account when first seen
  double makerFeeRate = 0.0002;
  double takerFeeRate = 0.0004;
  int leverage = 20;
  int halfSpreadTicks = 1;  // best bid = mid - this many ticks, best ask = mid + this many

  // Unix milliseconds; the system clock when empty. clockSkew and advanceClock() add to either
  // (a venue whose clock is off from the service's).
  std::function<int64_t()> clock;
  std::chrono::milliseconds clockSkew{0};
  std::chrono::milliseconds nonceWindow{60000};

  // Market timers. The market starts paused when marketPaused is set.
  std::chrono::milliseconds depthPeriod{100};
  std::chrono::milliseconds markPeriod{1000};
  std::chrono::milliseconds fundingInterval{8 * 3600 * 1000};
  std::chrono::milliseconds pingPeriod{30000};
  bool marketPaused = false;
  bool randomWalk = true;          // the mid moves by a few ticks at each depth period
  double randomTradeChance = 0.3;  // per depth period and symbol, a trade at the touch

  std::chrono::milliseconds listenKeyValidity{60 * 60 * 1000};

  // user address -> the only signer accepted for it (compared without case). Users not listed
  // accept any signer.
  std::map<std::string, std::string> signers;

  // Random faults, drawn from a source seeded from `seed` (kept apart from the market's).
  FaultConfig faults;

  // Keep every request for requests() and waitForRequest(); off for long runs, which would
  // otherwise keep every answer ever sent.
  bool recordRequests = true;

  bool verbose = false;  // log every request and stream connection
  size_t requestLogLimit = 10000;  // REST requests kept for requests(): the most recent ones
};

// Answers signed requests as a venue that limits its rate does.
struct RateLimitFault {
  int status = 429;        // 429 (too many requests) or 418 (temporarily banned)
  int times = 1;           // how many signed requests get it
  std::string retryAfter;  // the Retry-After header; none when empty
  std::string path;        // only requests to this path; every signed path when empty
};

// One REST request as received.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<KV> params;  // decoded, in the order sent (query for GET/DELETE, body otherwise)
  std::string query;       // raw query text
  std::string body;
  std::string contentType;
  bool signed_ = false;         // carried a signature
  bool signatureValid = false;  // the recovered signer equals the signer parameter
  int status = 0;               // the status answered (0: none, the connection was closed)
  std::string answer;           // the body answered
  std::string fault;            // the random fault injected into the answer ("rest.timeout", ...), if any
  std::string param(std::string_view key) const;
  bool hasParam(std::string_view key) const;
};

// What tests see of an account.
struct PositionView {
  double amount = 0;  // signed
  double entryPrice = 0;
};
// One order as the venue holds it, finished ones included.
struct OrderView {
  int64_t id = 0;
  std::string cloid;
  std::string symbol;
  std::string user;  // lower case
  bool buy = true;
  std::string type;    // "LIMIT", "MARKET"
  std::string status;  // "NEW", "PARTIALLY_FILLED", "FILLED", "CANCELED", "EXPIRED"
  bool reduceOnly = false;
  double price = 0;  // 0 for market orders
  double origQty = 0;
  double executedQty = 0;
  double avgPrice = 0;
  int fills = 0;
  double commission = 0;  // over every fill
  // Fills whose trade event reached no user-data stream of the user (none was open, or the one
  // open was being dropped): a client learns of them only by asking.
  int undeliveredFills = 0;
  double undeliveredCommission = 0;
  // The order of the same symbol that the user's last successful cancel took off, when this
  // order's place call was the user's first after it: the order it replaced, for a client that
  // replaces by a cancel and then a place. 0 otherwise.
  int64_t afterCancelOf = 0;
  int64_t time = 0;
  int64_t updateTime = 0;
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

struct AccountView {
  double walletBalance = 0;
  double unrealizedProfit = 0;
  double availableBalance = 0;
  std::map<std::string, PositionView> positions;  // symbols with a non-zero amount
  size_t openOrders = 0;
};

class SimExchange {
 public:
  SimExchange(Executor ex, SimOptions opts);
  ~SimExchange();  // stops
  SimExchange(const SimExchange&) = delete;
  SimExchange& operator=(const SimExchange&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and starts the market timers.
  Result<uint16_t> listen(uint16_t port = 0);
  uint16_t port() const;
  std::string restURL() const;  // "http://127.0.0.1:<port>"
  std::string wsURL() const;    // "ws://127.0.0.1:<port>"
  void stop();

  // ---- instruments and prices -------------------------------------------------------------
  void addInstrument(const InstrumentConfig& ic);
  // Moves the mid; resting orders the new touch crosses fill at their own price.
  void setPrice(const std::string& symbol, double mid);
  double price(const std::string& symbol) const;
  double bestBid(const std::string& symbol) const;
  double bestAsk(const std::string& symbol) const;
  // Prints a trade: an aggTrade event, and resting orders at or through the price fill (best
  // price first, then time) up to qty, so partial fills happen when qty is short.
  void trade(const std::string& symbol, double price, double qty, bool buyerMaker = false);
  void setFundingRate(const std::string& symbol, double rate);
  // Books funding for every position in the symbol now, as the funding timer does.
  void settleFunding(const std::string& symbol);
  int64_t nextFundingTime(const std::string& symbol) const;

  // ---- market timers ----------------------------------------------------------------------
  void pauseMarket(bool paused);
  // One depth round (all symbols, with the random walk when on) and one mark-price round, now.
  void stepMarket();
  void advanceClock(std::chrono::milliseconds d);
  int64_t nowMs() const;

  // ---- fault switches ---------------------------------------------------------------------
  void dropMarketConnections();
  void dropUserStreams(const std::string& listenKey = "");  // empty: every user stream
  void refuseNextDials(int n, int status);  // the next n WebSocket upgrades get this status
  void delayRest(std::chrono::milliseconds d);
  // Every request to method + path is answered with status and body until cleared.
  void overrideRoute(const std::string& method, const std::string& path, int status, std::string body);
  void clearOverrides();
  // The next signed requests are refused with a rate-limit status (see RateLimitFault).
  void RateLimit(RateLimitFault fault);
  // Sends text as is on every market connection.
  void sendMalformedMarketEvent(const std::string& text);
  // Sends text as is on the user streams of a listen key (empty: all).
  void sendRawUserEvent(const std::string& listenKey, const std::string& text);
  // The random faults from now on (counts are kept); the draws go on from the same source. A
  // user stream already open notices a new stream.drop_every when it next writes or pings.
  void setFaults(const FaultConfig& f);
  FaultConfig faults() const;
  FaultCounts faultCounts() const;
  // Ends a listen key now, as if not kept alive ("listenKeyExpired" on its streams).
  void expireListenKey(const std::string& listenKey);

  // ---- observation ------------------------------------------------------------------------
  // The most recent requests (at most requestLogLimit), oldest first.
  std::vector<ReceivedRequest> requests() const;
  // Every request received since the start, recorded or not, kept or not.
  size_t requestCount() const;
  // fn sees every REST request as soon as it is parsed, before it is checked or answered (so
  // signed_, signatureValid, status and answer are not set yet); latency probes time it here.
  void onRequest(std::function<void(const ReceivedRequest&)> fn);
  // The first request at index >= from that matches, counting recorded requests (so
  // requestCount() while every request is recorded); those no longer kept are skipped. Waits
  // for it until ctx ends.
  asio::awaitable<Result<ReceivedRequest>> waitForRequest(const Context& ctx,
                                                          std::function<bool(const ReceivedRequest&)> match,
                                                          size_t from = 0);
  asio::awaitable<Result<ReceivedRequest>> waitForRequest(const Context& ctx, std::string method,
                                                          std::string path, size_t from = 0);
  std::vector<std::string> listenKeys(const std::string& user) const;  // live keys of a user
  size_t marketConnections() const;
  size_t userConnections() const;
  std::vector<std::string> subscriptions() const;  // stream names over all market connections
  AccountView account(const std::string& user) const;
  // Every order taken for the user (empty: every user), oldest first.
  std::vector<OrderView> orders(const std::string& user = "") const;
  std::optional<OrderView> order(int64_t id) const;
  std::optional<OrderView> orderByClientID(const std::string& user, const std::string& symbol,
                                           const std::string& cloid) const;  // the newest with that id
  // Credits (or debits) a user's wallet, creating the account when new.
  void deposit(const std::string& user, double amount);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace aster::sim
