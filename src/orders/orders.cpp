/*
 * Takes an account's order commands from the hub and carries them out against the exchange. run
 * pops envelopes from the orders queue, and handle decodes each one, classifies its topic with
 * commandOf and dispatches to sync, cancel, replace or place. When maxInflight is above 1,
 * runLanes runs up to that many hub orders at once while keeping each hub order's commands in
 * arrival order. settle keeps asking the exchange about a call whose outcome is unknown until the
 * stream or an answer settles it or the bound passes. inFlight_ counts commands taken from the
 * queue and not yet finished, including those waiting in lanes.
 */
#include "orders/orders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "json/reader.hpp"

namespace aster {

namespace {

constexpr std::string_view kSuffixSync = ".sync";
constexpr std::string_view kSuffixCancel = ".cancel";
constexpr std::string_view kSuffixReprice = ".reprice";
constexpr std::string_view kSuffixResize = ".resize";
constexpr std::string_view kPrefixExpiry = "expiry.";
// The exception text answerDropped publishes for a command the full queue could not take.
constexpr std::string_view kDroppedText = "orders queue full — command dropped, not carried out";

// A meta value that is a JSON number greater than 0; nothing for any other value (a string
// holding a number included).
std::optional<double> positiveNumber(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.isNumber()) return std::nullopt;
  double v = 0;
  // !(v > 0) also turns away NaN, and isfinite turns away infinity.
  if (!json::decodeRaw(it->second, v).ok() || !(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

OrderManager::OrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                           std::shared_ptr<ExchangeOrders> exchange, std::shared_ptr<const PrecisionMap> precision,
                           std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send, OrderManagerOptions opts)
    : cfg_(std::move(cfg)),
      accountID_(std::move(accountID)),
      exchange_(std::move(exchange)),
      precision_(precision ? std::move(precision) : std::make_shared<const PrecisionMap>()),
      feeCh_(std::move(feeCh)),
      send_(send),
      positions_(opts.positions ? opts.positions : std::make_shared<PositionsMap>()),
      opts_(std::move(opts)),
      syncLimiter_(opts_.syncQueries) {
  // A null config becomes a default one, so later reads of cfg_ need no null check.
  if (!cfg_) cfg_ = std::make_shared<const Config>();
  for (const auto& s : cfg_->Symbols) symbols_.emplace(s.Symbol, s.AsterSymbol);
  limits_ = cfg_->limitsFor(accountID_);
  // The bucket is made only when a rate is configured; checkLimits only takes from it in that
  // case, so the default bucket is never consulted.
  if (limits_.MaxOrdersPerSecond) orderRate_ = OrderRateBucket(*limits_.MaxOrdersPerSecond, Clock::now());
}

std::optional<LimitRefusal> OrderManager::checkOrderLimits(const LimitOrder& o, std::string_view replacing) {
  // No limits configured: the scan of tracked orders is skipped.
  if (limits_.empty()) return std::nullopt;
  LimitAccount acct;
  if (positions_) {
    if (auto it = positions_->find(std::string(o.symbol)); it != positions_->end()) acct.position = it->second;
  }
  // Every unfinished tracked order except the one being replaced counts toward openOrders, on all
  // symbols; only those on the order's symbol add to openBuys or openSells.
  for (const auto& rec : tracker_.all()) {
    if (rec->finished || rec->orig.OrderID == replacing) continue;
    ++acct.openOrders;
    if (rec->orig.Symbol != o.symbol) continue;
    // What may still fill, never below 0: Qty 10 with 3 filled earlier and 2 on the venue leaves
    // 5.
    const double left = std::max(0.0, rec->orig.Qty - rec->priorFilled - rec->venueFilled);
    (rec->orig.Side == "sell" ? acct.openSells : acct.openBuys) += left;
  }
  // checkLimits judges the rate last, so a token goes only to an order that passed every other
  // limit.
  return checkLimits(limits_, o, acct, opts_.prices, &orderRate_, Clock::now());
}

std::shared_ptr<OrderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<ExchangeOrders> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send,
                                              OrderManagerOptions opts) {
  return std::make_shared<OrderManager>(std::move(cfg), std::move(accountID), std::move(exchange),
                                        std::move(precision), std::move(feeCh), send, std::move(opts));
}

std::shared_ptr<OrderManager> newOrderManager(std::shared_ptr<const Config> cfg, std::string accountID,
                                              std::shared_ptr<ExchangeClient> exchange,
                                              std::shared_ptr<const PrecisionMap> precision,
                                              std::shared_ptr<FeeQueue> feeCh, OutboundQueue* send,
                                              OrderManagerOptions opts) {
  // A maxInflight of 0 means not set, and the account's MaxInflightCommands is used instead; a
  // value of 0, 1 or below becomes 1, that is, one command at a time.
  if (opts.maxInflight == 0 && exchange) {
    const int64_t n = exchange->account().MaxInflightCommands;
    opts.maxInflight = n > 1 ? static_cast<size_t>(n) : 1;
  }
  return newOrderManager(std::move(cfg), std::move(accountID), exchangeOrdersOf(std::move(exchange)),
                         std::move(precision), std::move(feeCh), send, std::move(opts));
}

// ok only when the symbol is both configured and has a precision; otherwise the lookup is returned
// empty.
SymbolLookup OrderManager::lookupSymbol(std::string_view symbol) const {
  SymbolLookup out;
  auto s = symbols_.find(std::string(symbol));
  if (s == symbols_.end()) return out;
  auto p = precision_->find(std::string(symbol));
  if (p == precision_->end()) return out;
  out.asterSymbol = s->second;
  out.precision = p->second;
  out.ok = true;
  return out;
}

// A positive option wins; otherwise the configured seconds, or 60 when those are 0 or less.
Clock::duration OrderManager::unknownOutcomeBound() const {
  if (opts_.unknownOutcomeBound > Clock::duration::zero()) return opts_.unknownOutcomeBound;
  return std::chrono::seconds(cfg_->UnknownOutcomeSeconds > 0 ? cfg_->UnknownOutcomeSeconds : 60);
}

// The same rule as unknownOutcomeBound, with 10 seconds as the fallback.
Clock::duration OrderManager::notFoundGrace() const {
  if (opts_.notFoundGrace > Clock::duration::zero()) return opts_.notFoundGrace;
  return std::chrono::seconds(cfg_->NotFoundGraceSeconds > 0 ? cfg_->NotFoundGraceSeconds : 10);
}

// Every "does not exist" answer counts, even an early one, but proof needs at least two and an ask
// made no sooner than the grace after the failed placement: with the failure at t and a 10s grace,
// answers at t+2 and t+12 prove it on the second.
bool OrderManager::provesNeverPlaced(ActiveOrder& rec, Clock::time_point askedAt) const {
  ++rec.notFoundAnswers;
  return rec.notFoundAnswers >= 2 && askedAt >= rec.placeFailedAt + notFoundGrace();
}

// ---- commands as the hub sends them -------------------------------------------------------

CommandTopic commandOf(std::string_view t, std::string_view status) {
  CommandTopic c;
  // The tests run in this order, so a ".sync" suffix wins over the others. A topic that matches
  // none is a placement only with status "new"; otherwise the kind stays none.
  if (t.ends_with(kSuffixSync)) {
    c.k = CommandTopic::Kind::sync;
    c.baseTopic = t.substr(0, t.size() - kSuffixSync.size());
    c.action = "sync";
  } else if (t.starts_with(kPrefixExpiry)) {
    c.k = CommandTopic::Kind::cancel;
    c.baseTopic = "order.";
    // "expiry.abc" becomes the base topic "order.abc", cancelled as requested by "ttl".
    c.baseTopic.append(t.substr(kPrefixExpiry.size()));
    c.action = "expiry";
    c.requestedBy = "ttl";
  } else if (t.ends_with(kSuffixCancel)) {
    c.k = CommandTopic::Kind::cancel;
    c.baseTopic = t.substr(0, t.size() - kSuffixCancel.size());
    c.action = "cancel";
    c.requestedBy = "user";
  } else if (t.ends_with(kSuffixReprice)) {
    c.k = CommandTopic::Kind::reprice;
    c.baseTopic = t.substr(0, t.size() - kSuffixReprice.size());
    c.action = "reprice";
  } else if (t.ends_with(kSuffixResize)) {
    c.k = CommandTopic::Kind::resize;
    c.baseTopic = t.substr(0, t.size() - kSuffixResize.size());
    c.action = "resize";
  } else if (status == "new") {
    c.k = CommandTopic::Kind::place;
    c.baseTopic = t;
    c.action = "place";
  }
  return c;
}

// ---- tasks --------------------------------------------------------------------------------

asio::awaitable<void> OrderManager::run(Context ctx, std::shared_ptr<EnvelopeQueue> orders) {
  // The count reporter runs as a task of its own and holds the manager alive through
  // shared_from_this.
  asio::co_spawn(
      ctx.executor(),
      [](std::shared_ptr<OrderManager> self, Context c) -> asio::awaitable<void> {
        co_await self->reportTrackedCount(std::move(c));
      }(shared_from_this(), ctx),
      onTaskEnd);
  if (maxInflight() > 1) {
    co_await runLanes(ctx, *orders);
    co_return;
  }
  while (!ctx.done()) {
    auto env = co_await orders->pop(ctx);
    // An empty pop or a finished ctx ends the loop; an envelope popped as ctx ended is dropped
    // untried.
    if (!env || ctx.done()) co_return;
    ++inFlight_;
    co_await handle(ctx, std::move(*env));
    --inFlight_;
  }
}

namespace {
// The hub order a command is about: the payload's order_id, read on its own (empty when it does
// not read; such commands share one lane).
std::string commandOrderID(std::string_view payload);
// Commands that may wait in lanes behind a running command of their hub order; beyond it the
// manager takes no more from the orders queue until some have run.
constexpr size_t kLaneBacklog = 256;
}  // namespace

// Shared by runLanes and each lane task through a shared_ptr.
struct OrderManager::LaneSet {
  // Hub order id -> its commands waiting behind the one running; an entry exists exactly while
  // a lane of that hub order runs.
  std::unordered_map<std::string, std::deque<Envelope>> waiting;
  size_t backlog = 0;  // commands in `waiting`
  Waker changed;       // a lane ended or took its next command
};

asio::awaitable<void> OrderManager::runLanes(const Context& ctx, EnvelopeQueue& orders) {
  auto lanes = std::make_shared<LaneSet>();
  while (!ctx.done()) {
    // With the backlog full, nothing more is popped until a lane takes its next command or ends.
    if (lanes->backlog >= kLaneBacklog) {
      co_await lanes->changed.wait(ctx);
      continue;
    }
    auto env = co_await orders.pop(ctx);
    if (!env || ctx.done()) break;
    ++inFlight_;
    // The lane key: the pre-decoded order id, else the id read from the payload text.
    std::string hubID = env->Order ? env->Order->OrderID : commandOrderID(env->Payload.text);
    if (auto it = lanes->waiting.find(hubID); it != lanes->waiting.end()) {
      // Behind the command of the same hub order that runs now.
      it->second.push_back(std::move(*env));
      ++lanes->backlog;
      continue;
    }
    // A new lane waits for a free one; later commands wait in the orders queue meanwhile.
    while (lanes->waiting.size() >= maxInflight() && !ctx.done()) co_await lanes->changed.wait(ctx);
    // The popped envelope is given up here, so its inFlight_ count is taken back.
    if (ctx.done()) {
      --inFlight_;
      break;
    }
    // The entry is made before the task starts, so later commands of this hub order find the lane
    // and queue behind it.
    lanes->waiting.emplace(hubID, std::deque<Envelope>{});
    asio::co_spawn(
        ctx.executor(),
        [](std::shared_ptr<OrderManager> self, Context c, std::shared_ptr<LaneSet> l, std::string id,
           Envelope e) -> asio::awaitable<void> {
          co_await self->runLane(std::move(c), std::move(l), std::move(id), std::move(e));
        }(shared_from_this(), ctx, lanes, std::move(hubID), std::move(*env)),
        onTaskEnd);
  }
  // As with one command at a time, nothing of the manager's runs once run returns.
  auto waitCtx = Context::background(ctx.executor());
  while (!lanes->waiting.empty()) co_await lanes->changed.wait(waitCtx);
}

asio::awaitable<void> OrderManager::runLane(Context ctx, std::shared_ptr<LaneSet> lanes, std::string hubID,
                                            Envelope first) {
  Envelope env = std::move(first);
  for (;;) {
    co_await handle(ctx, std::move(env));
    --inFlight_;
    // at() relies on the entry existing for as long as this lane runs.
    auto& queued = lanes->waiting.at(hubID);
    // On stop, the queued commands are dropped, and both backlog and inFlight_ are lowered by
    // their count.
    if (queued.empty() || ctx.done()) {
      // Left untried when the service stops, as commands still in the orders queue are.
      lanes->backlog -= queued.size();
      inFlight_ -= queued.size();
      break;
    }
    env = std::move(queued.front());
    queued.pop_front();
    --lanes->backlog;
    // Wakes runLanes if it is waiting for room in the backlog.
    lanes->changed.notify();
  }
  // Erasing the entry before notifying lets runLanes start a lane in its place or end its final
  // wait.
  lanes->waiting.erase(hubID);
  lanes->changed.notify();
}

asio::awaitable<void> OrderManager::reportTrackedCount(Context ctx) {
  size_t logged = 0;  // nothing is tracked at start: no line until that changes
  std::optional<Clock::time_point> loggedAt;
  while (!ctx.done()) {
    const size_t n = tracker_.size();
    // Unchanged count: wait for the tracker to report a change.
    if (n == logged) {
      co_await tracker_.countChanged().wait(ctx);
      continue;
    }
    // The line tells the count when it is written, so changes within one period make one line.
    if (loggedAt && Clock::now() < *loggedAt + opts_.countLogPeriod) {
      // A false sleepUntil means ctx ended.
      if (!co_await sleepUntil(ctx, *loggedAt + opts_.countLogPeriod)) co_return;
      continue;
    }
    log::info("aster: account_id={} tracked_orders={}", quote(accountID_), n);
    logged = n;
    loggedAt = Clock::now();
  }
}

// The answer runs in a task of its own, so the caller does not wait for it to be published.
void OrderManager::rejectDropped(const Context& ctx, Envelope env) {
  asio::co_spawn(
      ctx.executor(),
      [](std::shared_ptr<OrderManager> self, Context c, Envelope e) -> asio::awaitable<void> {
        co_await self->answerDropped(std::move(c), std::move(e));
      }(shared_from_this(), ctx, std::move(env)),
      onTaskEnd);
}

namespace {

// What can still be read of a payload that does not decode whole.
struct CommandIdentity {
  std::string OrderID;
  static constexpr auto jsonFields() { return std::tuple{json::field("order_id", &CommandIdentity::OrderID)}; }
};
struct CommandStatus {
  std::string Status;
  static constexpr auto jsonFields() { return std::tuple{json::field("status", &CommandStatus::Status)}; }
};
struct CommandDetails {
  std::string AccountID;
  std::string Symbol;
  std::string Side;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("account_id", &CommandDetails::AccountID), json::field("symbol", &CommandDetails::Symbol),
                      json::field("side", &CommandDetails::Side)};
  }
};

// The payload to answer about a command: decoded whole when it can be, else its order id and
// whatever else reads as text. False when not even the order id reads.
bool commandPayload(std::string_view text, OrderPayload& p) {
  // Decoding field by field is tried only when the whole payload fails to decode.
  if (json::decode(text, p).ok()) return true;
  CommandIdentity id;
  // An order id that is missing or empty leaves nothing to answer about.
  if (!json::decode(text, id).ok() || id.OrderID.empty()) return false;
  p = OrderPayload{};
  p.OrderID = std::move(id.OrderID);
  CommandStatus st;
  if (json::decode(text, st).ok()) p.Status = std::move(st.Status);
  CommandDetails d;
  // The details are taken only when all three of them decode; the status is read on its own.
  if (json::decode(text, d).ok()) {
    p.AccountID = std::move(d.AccountID);
    p.Symbol = std::move(d.Symbol);
    p.Side = std::move(d.Side);
  }
  return true;
}

std::string commandOrderID(std::string_view payload) {
  CommandIdentity id;
  // A payload that does not decode gives an empty id, and such commands share one lane.
  if (!json::decode(payload, id).ok()) return {};
  return std::move(id.OrderID);
}

}  // namespace

asio::awaitable<void> OrderManager::answerDropped(Context ctx, Envelope env) {
  OrderPayload p;
  if (!commandPayload(env.Payload.text, p)) co_return;
  CommandTopic cmd = commandOf(env.Topic, p.Status);
  // Only commands are answered; none-kind topics are dropped with no reply.
  if (cmd.k == CommandTopic::Kind::none) co_return;  // not a command: our own update coming back
  if (p.AccountID.empty()) p.AccountID = accountID_;
  metrics::orderRejected(accountID_, "queue_full");
  co_await publish(ctx, buildException(cmd.baseTopic, p, excMeta(cmd.action, kDroppedText)));
}

asio::awaitable<void> OrderManager::handle(Context ctx, Envelope env) {
  // Taken at once, so the time spent before decoding is measured too.
  const Clock::time_point takenAt = metrics::nowIfStamped(env.ReadAt);
  OrderPayload p;
  // Decoded once: by the hub link when it routed the command, here when it came another way.
  if (env.Order) {
    p = std::move(*env.Order);
  } else if (auto st = json::decode(env.Payload.text, p); !st.ok()) {
    // A command whose order id still reads is answered, so no order command is lost without a
    // word; anything else is dropped as before.
    OrderPayload known;
    // Not even an order id reads: dropped with no answer.
    if (!commandPayload(env.Payload.text, known)) co_return;
    CommandTopic cmd = commandOf(env.Topic, known.Status);
    if (cmd.k == CommandTopic::Kind::none) co_return;
    if (known.AccountID.empty()) known.AccountID = accountID_;
    const std::string msg = "payload does not decode: " + st.error().text;
    log::warn("aster: {} order {}: {}", cmd.action, known.OrderID, msg);
    metrics::orderRejected(accountID_, "bad_command");
    co_await publish(ctx, buildException(cmd.baseTopic, known, excMeta(cmd.action, msg)));
    co_return;
  }
  if (p.AccountID.empty()) p.AccountID = accountID_;

  CommandTopic cmd = commandOf(env.Topic, p.Status);
  // Counted under the command's action; a non-command from another source also counts, while our
  // own echoes do not.
  if (cmd.k != CommandTopic::Kind::none || env.Source != cfg_->Name) metrics::command(cmd.action).inc();
  // Only commands other than sync are stamped, as a sync runs detached.
  if (cmd.k != CommandTopic::Kind::sync) ctx = metrics::stamped(ctx, env.ReadAt, env.RoutedAt, takenAt);
  switch (cmd.k) {
    case CommandTopic::Kind::sync: {
      std::string cloid = metaText(p.Meta, "cloid");
      // A sync never holds up the next command: it runs in a task of its own, which keeps the
      // manager alive until it ends.
      asio::co_spawn(
          ctx.executor(),
          [](std::shared_ptr<OrderManager> self, Context c, std::string b, OrderPayload pl,
             std::string cl) -> asio::awaitable<void> {
            co_await self->syncOrder(std::move(c), std::move(b), std::move(pl), std::move(cl));
          }(shared_from_this(), ctx, std::move(cmd.baseTopic), std::move(p), std::move(cloid)),
          onTaskEnd);
      co_return;
    }
    case CommandTopic::Kind::cancel:
      co_await doCancel(ctx, std::move(cmd.baseTopic), std::move(p), std::move(cmd.action),
                        std::move(cmd.requestedBy));
      co_return;
    case CommandTopic::Kind::reprice:
      // The replace gets the new value in its own slot and 0 in the other.
      if (auto v = positiveNumber(p.Meta, "new_price")) {
        co_await doReplace(ctx, std::move(cmd.baseTopic), std::move(p), "reprice", *v, 0);
      } else {
        metrics::orderRejected(accountID_, "bad_command");
        auto meta = excMeta("reprice", "missing or invalid new_price in meta");
        co_await publish(ctx, buildException(cmd.baseTopic, p, meta));
      }
      co_return;
    case CommandTopic::Kind::resize:
      if (auto v = positiveNumber(p.Meta, "new_qty")) {
        co_await doReplace(ctx, std::move(cmd.baseTopic), std::move(p), "resize", 0, *v);
      } else {
        metrics::orderRejected(accountID_, "bad_command");
        auto meta = excMeta("resize", "missing or invalid new_qty in meta");
        co_await publish(ctx, buildException(cmd.baseTopic, p, meta));
      }
      co_return;
    case CommandTopic::Kind::place:
      co_await doPlace(ctx, std::move(cmd.baseTopic), std::move(p));
      co_return;
    case CommandTopic::Kind::none:
      // Anything else (our own "open", "relaying", "exception" echoed back...) is not a command.
      co_return;
  }
}

// ---- builders -----------------------------------------------------------------------------

Envelope OrderManager::buildUpdate(std::string_view baseTopic, const OrderPayload& orig, std::string_view status,
                                   double qty, double avgPx, const json::RawMap* meta) const {
  // The counts are bumped when the update is built, whether or not its publish succeeds.
  if (status == "filled") counts_.filled.inc();
  if (status == "cancelled") counts_.cancelled.inc();
  return orderUpdate(cfg_->Name, baseTopic, orig, status, qty, avgPx, meta);
}

Envelope OrderManager::buildRelaying(std::string_view baseTopic, const OrderPayload& orig,
                                     const json::RawMap& meta) const {
  return orderRelaying(cfg_->Name, baseTopic, orig, meta);
}

Envelope OrderManager::buildException(std::string_view baseTopic, const OrderPayload& orig,
                                      const json::RawMap& meta) const {
  return orderException(cfg_->Name, baseTopic, orig, meta);
}

asio::awaitable<bool> OrderManager::publish(const Context& ctx, Envelope env) {
  co_return co_await publishMustDeliver(ctx, *send_, std::move(env));
}

// ---- tracked orders ------------------------------------------------------------------------

asio::awaitable<void> OrderManager::publishUpdate(const Context& ctx, std::string_view baseTopic,
                                                  const OrderRecord& rec, const HubUpdate& u, const json::RawMap* meta) {
  // An empty HubUpdate publishes nothing.
  if (!u) co_return;
  co_await publish(ctx, buildUpdate(baseTopic, rec->orig, u.status, u.qty, u.avgPx, meta));
}

asio::awaitable<void> OrderManager::releaseRecord(const Context& ctx, const OrderRecord& rec) {
  HubUpdate u = tracker_.release(rec);
  co_await publishUpdate(ctx, rec->baseTopic, rec, u);
}

asio::awaitable<void> OrderManager::awaitStreamFill(const Context& ctx, const OrderRecord& rec) {
  // Waits until the record finishes, ctx ends or streamFillWait passes, waking on every change of
  // the record.
  const auto until = Clock::now() + opts_.streamFillWait;
  while (!rec->finished && !ctx.done() && Clock::now() < until) co_await rec->changed.wait(ctx, until);
}

asio::awaitable<OrderManager::Settlement> OrderManager::settle(const Context& ctx, const OrderRecord& rec, OrderRef ref,
                                                               std::function<bool()> settled, bool placement,
                                                               bool askedOnce) {
  // Lowers the count on every way out of settle, co_return included.
  struct AskedAbout {
    size_t* n;
    ~AskedAbout() {
      if (n) --*n;
    }
  };
  // A cancel being asked about counts here; a placement counts by its record.
  if (!placement) ++cancelsAskedAbout_;
  const AskedAbout counted{placement ? nullptr : &cancelsAskedAbout_};
  auto deadline = Clock::now() + unknownOutcomeBound();
  // A placement is asked for at least until "does not exist" can prove something.
  if (placement) deadline = std::max(deadline, rec->placeFailedAt + notFoundGrace());
  Backoff backoff(opts_.retryBaseMs, opts_.retryMaxMs, opts_.jitter);
  // askedOnce: the caller has already asked once, so the first pass waits before asking again.
  bool wait = askedOnce;
  Error last;
  for (;;) {
    if (wait) {
      if (ctx.done() || Clock::now() >= deadline) co_return Settlement{Settlement::Kind::unknown, {}, last};
      // Each wait lasts the jittered backoff, cut at the deadline, and ends early once settled()
      // holds.
      const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(backoff.jitteredMs()));
      backoff.advance();
      while (!settled() && !ctx.done() && Clock::now() < until) co_await rec->changed.wait(ctx, until);
      // A ctx that ends during the wait reports a canceled error rather than the last query error.
      if (ctx.done()) co_return Settlement{Settlement::Kind::unknown, {}, Context::canceledError()};
    }
    wait = true;
    if (settled()) co_return Settlement{Settlement::Kind::byStream, {}, {}};
    // The time is taken before the question goes out, so the grace is judged by when it was asked.
    const auto askedAt = Clock::now();
    auto answer = co_await exchange_->queryOrder(ctx, ref);
    // The stream may have told us while the question was out; it knows best.
    if (settled()) co_return Settlement{Settlement::Kind::byStream, {}, {}};
    if (answer.ok()) co_return Settlement{Settlement::Kind::answered, std::move(answer.value()), {}};
    // For a cancel, any unknown-order answer settles as notFound; a placement needs
    // provesNeverPlaced.
    if (isUnknownOrder(answer.error()) && (!placement || provesNeverPlaced(*rec, askedAt)))
      co_return Settlement{Settlement::Kind::notFound, {}, answer.error()};
    // Any other failure is logged and asked again after the next backoff.
    log::warn("aster: query order ref={{Symbol:{} OrderID:{} ClientOrderID:{}}}: {}", ref.Symbol, ref.OrderID,
              ref.ClientOrderID, answer.error().text);
    last = answer.error();
  }
}

size_t OrderManager::unknownOutcomes() const {
  // Cancels being settled now, plus placements with a failed call, no exchange order id and no end
  // yet.
  size_t n = cancelsAskedAbout_;
  for (const auto& rec : tracker_.all())
    if (rec->placeFailedAt != Clock::time_point{} && rec->orderID == 0 && !rec->finished) ++n;
  return n;
}

std::string OrderManager::unknownOutcomeText(std::string_view what, const Error& err) const {
  // Seconds as a double, so a bound below one second or a fractional one still shows, such as
  // 1.5s.
  const double seconds = std::chrono::duration_cast<std::chrono::duration<double>>(unknownOutcomeBound()).count();
  return fmt::format("{} outcome unknown: not confirmed by the exchange within {}s, still tracked — {}", what,
                     formatG(seconds), err.text);
}

}  // namespace aster
