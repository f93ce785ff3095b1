#pragma once
// The simulated venue's matching and accounting, with no sockets and no coroutines: instruments
// and their touch, the order book, fills, positions, wallets, income and funding. What the venue
// says on its streams goes out through Streams (market events by stream name, user events by
// user), so tests drive the engine directly and read what it published.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "exchange/aster_signing.hpp"
#include "exchangesim/sim.hpp"
#include "exchangesim/units.hpp"

namespace aster::sim {

struct Instrument {
  InstrumentConfig cfg;
  int pp = 2, qp = 3;
  int64_t tickU = 1, stepU = 1, minQtyU = 1, maxQtyU = 0, minPriceU = 1, maxPriceU = 0;
  int64_t midU = 0;
  double fundingRate = 0;
  int64_t nextFunding = 0;  // Unix ms
  std::vector<int64_t> bidQty, askQty;  // per level, refreshed every depth round

  double px(int64_t u) const { return static_cast<double>(u) / static_cast<double>(pow10(pp)); }
  double qty(int64_t u) const { return static_cast<double>(u) / static_cast<double>(pow10(qp)); }
  double mark() const { return px(midU); }
};

struct Order {
  int64_t id = 0;
  std::string cloid;
  std::string symbol;
  std::string user;  // lower case
  bool buy = true;
  std::string type;  // "LIMIT", "MARKET"
  std::string tif;   // "GTC", "IOC", "FOK", "GTX"; empty for market orders
  int64_t priceU = 0;
  int64_t qtyU = 0;
  int64_t filledU = 0;
  double quote = 0;  // sum of price × quantity filled
  bool reduceOnly = false;
  std::string status = "NEW";
  int64_t time = 0, updateTime = 0;
  bool indexed = false;  // in the open-order indexes (see Engine::track)
  int fills = 0;
  double commission = 0;
  int undeliveredFills = 0;  // trade events that found no user stream
  double undeliveredCommission = 0;
  int64_t afterCancelOf = 0;  // see OrderView::afterCancelOf
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

// The average fill price as the venue writes it ("0" before the first fill).
std::string avgPrice(const Order& o, const Instrument& in);

// Sums of remaining quantity × price in raw units can pass int64 at high precisions.
__extension__ using WideUnits = __int128;

// Open LIMIT orders of one symbol, best price first, then oldest: bids keyed (-price, id),
// asks (price, id).
struct Book {
  std::set<std::pair<int64_t, int64_t>> bids, asks;
};

struct Position {
  int64_t amtU = 0;
  double entry = 0;
};

struct Income {
  std::string symbol, type;
  double amount = 0;
  int64_t time = 0;
  int64_t tranId = 0;
  std::string info;
};

struct Account {
  std::string user;
  double wallet = 0;
  std::map<std::string, Position> pos;
  std::vector<Income> income;
  bool dual = false;
};

// Where the engine's events go. Both calls are made synchronously from inside the engine call
// that caused them.
class Streams {
 public:
  virtual ~Streams() = default;
  // A market event for the connections subscribed to one of the names; build() makes the text,
  // called only when some connection wants it.
  virtual void market(std::initializer_list<std::string> names, const std::function<std::string()>& build) = 0;
  // True when some user stream of the user took the text (a fill nobody heard of is counted).
  virtual bool user(const std::string& user, const std::string& text) = 0;
};

class Engine {
 public:
  // Adds opts.instruments.
  explicit Engine(SimOptions opts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Events go nowhere until set.
  void setStreams(Streams* s) { streams_ = s; }
  const SimOptions& options() const { return opts; }
  void setFaults(const FaultConfig& f) { opts.faults = f; }
  // The REST faults are drawn from the same source and counted here too.
  FaultCounts& faultCounts() { return faultCounts_; }
  const FaultCounts& faultCounts() const { return faultCounts_; }

  int64_t nowMs() const;
  void advanceClock(std::chrono::milliseconds d) { clockOffset += d.count(); }
  // The market's random source (also used for listen keys) and the faults' own.
  int64_t randInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  double rand01() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  int64_t faultInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(faultRng); }
  double fault01() { return std::uniform_real_distribution<double>(0, 1)(faultRng); }

  // ---- instruments and the market -------------------------------------------------------------
  void addInstrument(const InstrumentConfig& c);
  Instrument* instrument(const std::string& sym);
  const Instrument* instrument(const std::string& sym) const;
  const std::map<std::string, Instrument>& instruments() const { return instruments_; }
  int64_t bestBidU(const Instrument& in) const { return in.midU - in.tickU * opts.halfSpreadTicks; }
  int64_t bestAskU(const Instrument& in) const { return in.midU + in.tickU * opts.halfSpreadTicks; }
  // Moves the mid (rounded to the tick, kept above the minimum price); crossed orders fill.
  void setPrice(Instrument& in, double mid);
  // A trade print: the event, then resting orders at or through the price fill up to qty on
  // each side, best price first, then oldest.
  void tradeUnits(Instrument& in, int64_t pU, int64_t qU, bool buyerMaker);
  // Books funding for every position in the symbol now.
  void settleFunding(Instrument& in);
  // One depth round: the random walk when on, fresh levels, crossed orders fill, depth events,
  // and now and then a random trade at the touch.
  void depthRound();
  // One mark round: funding when due, mark price events.
  void markRound();

  // ---- accounts -------------------------------------------------------------------------------
  // The account of a user (any case), created with the starting balance when first seen.
  Account& account(const std::string& user);
  struct Totals {
    double unrealized = 0, positionMargin = 0, orderMargin = 0;
  };
  Totals totals(const Account& a) const;
  double available(const Account& a) const;
  double unrealized(const Instrument& in, const Position& p) const;
  double liquidationPrice(const Account& a, const Instrument& in, const Position& p) const;

  // ---- orders ---------------------------------------------------------------------------------
  // The order calls with their decoded parameters, as the venue checks them; a refusal is an
  // Error of kind exchange with the HTTP status and the venue's code.
  Result<const Order*> place(const std::string& user, const std::vector<KV>& params);
  Result<const Order*> cancel(const std::string& user, const std::vector<KV>& params);
  Result<const Order*> query(const std::string& user, const std::vector<KV>& params);
  // Open orders of a user, of one symbol when not empty, by id.
  std::vector<const Order*> openOrders(const std::string& user, const std::string& symbol = "") const;
  size_t openOrderCount(const std::string& user) const;

  // ---- what tests see -------------------------------------------------------------------------
  AccountView accountView(const std::string& user);
  std::vector<OrderView> orderViews(const std::string& user = "") const;
  std::optional<OrderView> orderView(int64_t id) const;
  std::optional<OrderView> orderByClientID(const std::string& user, const std::string& symbol,
                                           const std::string& cloid) const;

 private:
  void vlog(std::string_view s) const;
  int64_t firstFundingTime() const;
  void refreshBook(Instrument& in);
  void matchTouch(Instrument& in);
  void track(Order& o);
  void untrack(Order& o);
  void addIncome(Account& a, const std::string& sym, const std::string& type, double amount, std::string info = "");
  double applyPosition(Position& p, int64_t deltaU, double px, const Instrument& in);
  int64_t fill(Order& o, int64_t q, int64_t priceU, bool maker);
  int64_t fillOnce(Order& o, int64_t q, int64_t priceU, bool maker);
  void expireStaleReduceOnly(const std::string& user, const std::string& sym);
  void finish(Order& o, const std::string& status, const std::string& execType);
  Result<Order*> findOrder(const Account& a, const std::vector<KV>& ps, int unknownCode, std::string_view unknownMsg);
  OrderView view(const Order& o) const;
  void publishMarket(std::initializer_list<std::string> names, const std::function<std::string()>& build);
  bool publishUser(const std::string& user, const std::string& text);

  // Stream events (engine_market.cpp).
  std::string depthEvent(const Instrument& in, int levels) const;
  std::string markEvent(const Instrument& in) const;
  std::string tradeEvent(const Instrument& in, int64_t id, int64_t pU, int64_t qU, bool buyerMaker) const;
  std::string orderEvent(const Order& o, const std::string& execType, int64_t lastU, int64_t lastPxU, double fee,
                         double realized, bool maker, int64_t tradeId) const;
  std::string accountEvent(const Account& a, const std::string& reason, const std::vector<std::string>& syms) const;

  SimOptions opts;
  Streams* streams_ = nullptr;
  std::mt19937_64 rng;
  // Fault draws have their own source, so switching faults on leaves the market's walk as it was.
  std::mt19937_64 faultRng;
  FaultCounts faultCounts_;
  int64_t clockOffset = 0;

  std::map<std::string, Instrument> instruments_;
  std::map<std::string, Account> accounts;  // by lower-case user address
  std::map<int64_t, Order> orders;           // every order ever taken, finished ones included

  // Indexes of the OPEN orders, so the order path never walks finished ones. track() and
  // untrack() keep them in step with each order's status and remaining quantity.
  std::map<std::string, Book> books;                    // symbol -> open LIMIT orders
  std::map<std::string, std::set<int64_t>> openByUser;  // user -> open order ids
  // user -> the order (and its symbol) the user's last order call cancelled, until the next
  // place call.
  std::map<std::string, std::pair<int64_t, std::string>> lastCancelled;
  std::map<std::pair<std::string, std::string>, std::set<int64_t>> openReduceOnly;  // (user, symbol)
  std::map<std::pair<std::string, std::string>, int> openCloids;  // (user, client id) -> open orders
  // (user, symbol, client id) -> newest order id, open or not.
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> newestByCloid;
  // user -> symbol -> sum of remaining quantity × price units over open non-reduce-only orders.
  std::map<std::string, std::map<std::string, WideUnits>> orderMarginUnits;
  int64_t nextOrderId = 1000001, nextTranId = 1, nextTradeId = 1, nextAggId = 1;
};

}  // namespace aster::sim
