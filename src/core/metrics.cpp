#include "core/metrics.hpp"

#include <prometheus/text_serializer.h>

#include <new>
#include <string>
#include <vector>

namespace aster::metrics {

namespace {

Registry* gInstalled = nullptr;

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Seconds. The order path and signing take tens of microseconds: their buckets are fine there
// so that percentiles read from them are close; REST calls and stream lag take milliseconds.
const prometheus::Histogram::BucketBoundaries kOrderPathBuckets{
    5e-6,   10e-6,  15e-6,  20e-6,  25e-6,  30e-6, 35e-6, 40e-6, 50e-6, 60e-6, 70e-6,
    80e-6,  90e-6,  100e-6, 125e-6, 150e-6, 200e-6, 250e-6, 300e-6, 400e-6, 500e-6, 750e-6,
    1e-3,   2.5e-3, 5e-3,   10e-3,  25e-3,  50e-3, 100e-3, 250e-3, 500e-3, 1.0};
const prometheus::Histogram::BucketBoundaries kSigningBuckets{5e-6,  10e-6, 15e-6,  20e-6,  25e-6, 30e-6, 40e-6,
                                                               50e-6, 75e-6, 100e-6, 200e-6, 500e-6, 1e-3};
const prometheus::Histogram::BucketBoundaries kRestBuckets{0.5e-3, 1e-3, 2.5e-3, 5e-3, 10e-3, 25e-3, 50e-3,
                                                           0.1,    0.25, 0.5,    1.0,  2.5,   5.0,   10.0};
const prometheus::Histogram::BucketBoundaries kLagBuckets{1e-3, 2.5e-3, 5e-3, 10e-3, 25e-3, 50e-3, 0.1,
                                                          0.25, 0.5,    1.0,  2.5,   5.0,   10.0};

int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string str(std::string_view s) { return std::string(s); }

// Blocks of one size kept for reuse once freed: a command's stamp is made and dropped with each
// command, and once the first few have come and gone the order path allocates none. Per thread
// (the service runs on one), holding at most kKeep blocks, freed when the thread ends.
template <class T>
struct Recycling {
  using value_type = T;
  static constexpr std::size_t kKeep = 1024;
  struct Kept {
    std::vector<void*> blocks;
    Kept() { blocks.reserve(kKeep); }
    ~Kept() {
      for (void* p : blocks) ::operator delete(p);
    }
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }

  Recycling() = default;
  template <class U>
  explicit Recycling(const Recycling<U>&) {}
  T* allocate(std::size_t n) {
    auto& k = kept().blocks;
    if (n == 1 && !k.empty()) {
      void* p = k.back();
      k.pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    auto& k = kept().blocks;
    if (n == 1 && k.size() < kKeep) {
      k.push_back(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const Recycling<U>&) const {
    return true;
  }
};

}  // namespace

void Link::set(bool up) const {
  if (!state_) return;
  if (!up) reconnects_->Increment();
  up_->Set(up ? 1 : 0);
  if (state_->up == up) return;
  state_->up = up;
  state_->sinceUnixNs = (*now_)();
}

Registry::Registry(std::function<int64_t()> now)
    : now_(now ? std::move(now) : std::function<int64_t()>(systemNowNs)),
      reg_(std::make_shared<prometheus::Registry>()),
      commands_(BuildCounter().Name("aster_commands_received_total").Help("Order commands taken from the hub").Register(*reg_)),
      placed_(BuildCounter()
                  .Name("aster_orders_placed_total")
                  .Help("Orders the exchange accepted (placements and replacements)")
                  .Register(*reg_)),
      refused_(BuildCounter().Name("aster_orders_refused_total").Help("Order calls the exchange refused").Register(*reg_)),
      rejected_(BuildCounter()
                    .Name("aster_orders_rejected_total")
                    .Help("Commands the service refused before sending anything, by reason")
                    .Register(*reg_)),
      filled_(BuildCounter().Name("aster_orders_filled_total").Help("Hub orders reported filled").Register(*reg_)),
      cancelled_(BuildCounter().Name("aster_orders_cancelled_total").Help("Hub orders reported cancelled").Register(*reg_)),
      unclaimed_(BuildCounter()
                     .Name("aster_unclaimed_orders_total")
                     .Help("Exchange open orders found at start that no hub order claims")
                     .Register(*reg_)),
      publishedFamily_(
          BuildCounter().Name("aster_envelopes_published_total").Help("Envelopes written to the hub").Register(*reg_)),
      droppedFamily_(BuildCounter()
                         .Name("aster_envelopes_dropped_total")
                         .Help("Envelopes dropped or conflated away before the hub")
                         .Register(*reg_)),
      resentFamily_(BuildCounter()
                        .Name("aster_envelopes_resent_total")
                        .Help("Must-deliver envelopes of a failed hub write, queued again for the next connection")
                        .Register(*reg_)),
      outboundDepthFamily_(
          BuildGauge().Name("aster_outbound_queue_depth").Help("Envelopes waiting for the hub writer").Register(*reg_)),
      accountQueueDepth_(BuildGauge().Name("aster_account_queue_depth").Help("Per-account queue depths").Register(*reg_)),
      reconnects_(BuildCounter().Name("aster_reconnects_total").Help("Reconnects per link").Register(*reg_)),
      linkUp_(BuildGauge().Name("aster_link_up").Help("1 while the link is up").Register(*reg_)),
      rest_(BuildHistogram().Name("aster_rest_request_seconds").Help("Exchange REST latency").Register(*reg_)),
      orderPathFamily_(BuildHistogram()
                           .Name("aster_order_path_seconds")
                           .Help("Command frame read from the hub socket to signed request written to the exchange socket")
                           .Register(*reg_)),
      signingFamily_(BuildHistogram().Name("aster_signing_seconds").Help("EIP-712 signing time").Register(*reg_)),
      orderStageFamily_(BuildHistogram()
                            .Name("aster_order_stage_seconds")
                            .Help("Order command path by stage: frame read, routed, taken, signed, written; reply read, "
                                  "answered")
                            .Register(*reg_)),
      marketReceived_(BuildCounter()
                          .Name("aster_market_events_received_total")
                          .Help("Exchange market events decoded")
                          .Register(*reg_)),
      marketPublished_(BuildCounter()
                           .Name("aster_market_envelopes_published_total")
                           .Help("Market envelopes handed to the outbound queue")
                           .Register(*reg_)),
      marketEvents_(BuildCounter()
                        .Name("aster_market_events_published_total")
                        .Help("Exchange market events at least one envelope of which was handed to the outbound queue")
                        .Register(*reg_)),
      marketDropped_(BuildCounter()
                         .Name("aster_market_events_dropped_total")
                         .Help("Market events or envelopes dropped (full queue)")
                         .Register(*reg_)),
      streamLag_(BuildHistogram().Name("aster_stream_lag_seconds").Help("Exchange event time to receipt").Register(*reg_)),
      clockOffsetFamily_(BuildGauge()
                             .Name("aster_exchange_clock_offset_seconds")
                             .Help("Exchange clock minus local clock")
                             .Register(*reg_)),
      clockOffsetRefusedFamily_(BuildGauge()
                                    .Name("aster_exchange_clock_offset_refused_seconds")
                                    .Help("Offset asked for by the last exchange clock reading refused as too far off")
                                    .Register(*reg_)),
      clockReadingsRefusedFamily_(BuildCounter()
                                      .Name("aster_exchange_clock_readings_refused_total")
                                      .Help("Exchange clock readings refused as too far off")
                                      .Register(*reg_)),
      tracked_(BuildGauge()
                   .Name("aster_tracked_orders")
                   .Help("Hub orders tracked by the account's order manager")
                   .Register(*reg_)),
      unknownOutcomes_(BuildGauge()
                           .Name("aster_orders_outcome_unknown")
                           .Help("Orders whose placing or cancel request failed without an answer, not yet settled")
                           .Register(*reg_)),
      rateLimitedUntil_(BuildGauge()
                            .Name("aster_rate_limited_until_seconds")
                            .Help("Unix time until which the exchange asked the account to wait, 0 when not limited")
                            .Register(*reg_)),
      endpointRefused_(BuildCounter()
                           .Name("aster_metrics_endpoint_refused_total")
                           .Help("Connections the metrics endpoint closed itself, by reason")
                           .Register(*reg_)),
      tradingState_(BuildGauge()
                        .Name("aster_trading_state")
                        .Help("1 for the account's current trading state, 0 for the others")
                        .Register(*reg_)),
      tradingCommands_(BuildCounter()
                           .Name("aster_trading_commands_total")
                           .Help("Trading commands from the hub, by command and result")
                           .Register(*reg_)),
      cancelAll_(BuildCounter()
                     .Name("aster_cancel_all_orders_total")
                     .Help("Orders settled by cancel-all, by result")
                     .Register(*reg_)) {
  for (size_t i = 0; i < kActions.size(); ++i) commandByAction_[i] = &commands_.Add({{"action", str(kActions[i])}});
  for (size_t i = 0; i < kEnvelopeTypes.size(); ++i) {
    publishedByType_[i] = &publishedFamily_.Add({{"type", str(kEnvelopeTypes[i])}});
    droppedByType_[i] = &droppedFamily_.Add({{"type", str(kEnvelopeTypes[i])}});
  }
  outboundDepth_ = &outboundDepthFamily_.Add({});
  orderPath_ = &orderPathFamily_.Add({}, kOrderPathBuckets);
  signing_ = &signingFamily_.Add({}, kSigningBuckets);
  for (size_t i = 0; i < kOrderStages.size(); ++i)
    orderStages_[i] = &orderStageFamily_.Add({{"stage", str(kOrderStages[i])}}, kOrderPathBuckets);
  clockOffset_ = &clockOffsetFamily_.Add({});
  clockOffsetRefused_ = &clockOffsetRefusedFamily_.Add({});
  clockReadingsRefused_ = &clockReadingsRefusedFamily_.Add({});
  for (std::string_view s : {"market", "user"}) streamLag_.Add({{"stream", str(s)}}, kLagBuckets);
  for (std::string_view r : kEndpointRefusals) endpointRefused_.Add({{"reason", str(r)}});
}

Registry::~Registry() {
  if (gInstalled == this) gInstalled = nullptr;
}

std::string Registry::scrape() {
  for (auto& h : hooks_) h();
  return prometheus::TextSerializer().Serialize(reg_->Collect());
}

void Registry::onScrape(std::function<void()> fn) { hooks_.push_back(std::move(fn)); }

int Registry::actionIndex(std::string_view action) {
  for (size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i] == action) return static_cast<int>(i);
  return -1;
}

int Registry::typeIndex(std::string_view type) {
  for (size_t i = 0; i < kEnvelopeTypes.size(); ++i)
    if (kEnvelopeTypes[i] == type) return static_cast<int>(i);
  return -1;
}

Counter Registry::command(std::string_view action) {
  int i = actionIndex(action);
  return Counter(commandByAction_[i < 0 ? kActions.size() - 1 : static_cast<size_t>(i)]);
}

AccountOrders Registry::account(std::string_view accountID) {
  const prometheus::Labels l{{"account", str(accountID)}};
  // Every family shows from the start: a refusal series without a code, at 0.
  refused_.Add({{"account", str(accountID)}, {"code", "none"}});
  return AccountOrders{Counter(&placed_.Add(l)), Counter(&filled_.Add(l)), Counter(&cancelled_.Add(l)),
                       Counter(&unclaimed_.Add(l))};
}

Counter Registry::refused(std::string_view accountID, std::string_view code) {
  return Counter(&refused_.Add({{"account", str(accountID)}, {"code", str(code)}}));
}

Counter Registry::rejected(std::string_view accountID, std::string_view reason) {
  return Counter(&rejected_.Add({{"account", str(accountID)}, {"reason", str(reason)}}));
}

Counter Registry::published(std::string_view type) {
  int i = typeIndex(type);
  return i >= 0 ? publishedAt(i) : Counter(&publishedFamily_.Add({{"type", str(type)}}));
}

Counter Registry::dropped(std::string_view type) {
  int i = typeIndex(type);
  return i >= 0 ? droppedAt(i) : Counter(&droppedFamily_.Add({{"type", str(type)}}));
}

Gauge Registry::accountQueueDepth(std::string_view accountID, std::string_view queue) {
  return Gauge(&accountQueueDepth_.Add({{"account", str(accountID)}, {"queue", str(queue)}}));
}

Link Registry::link(std::string_view name, std::string_view accountID) {
  const prometheus::Labels l{{"link", str(name)}, {"account", str(accountID)}};
  Link h;
  auto [it, added] = linkStates_.try_emplace({str(name), str(accountID)});
  if (added) it->second.sinceUnixNs = now_();
  h.state_ = &it->second;
  h.up_ = &linkUp_.Add(l);
  h.reconnects_ = &reconnects_.Add(l);
  h.now_ = &now_;
  return h;
}

Histogram Registry::rest(std::string_view method, std::string_view path) {
  std::string endpoint;
  endpoint.reserve(method.size() + 1 + path.size());
  endpoint.append(method).push_back(' ');
  endpoint.append(path);
  return Histogram(&rest_.Add({{"endpoint", std::move(endpoint)}}, kRestBuckets));
}

SymbolMarket Registry::market(std::string_view hubSymbol) {
  const std::string s = str(hubSymbol);
  return SymbolMarket{Counter(&marketReceived_.Add({{"symbol", s}, {"kind", "depth"}})),
                      Counter(&marketReceived_.Add({{"symbol", s}, {"kind", "trade"}})),
                      Counter(&marketReceived_.Add({{"symbol", s}, {"kind", "mark"}})),
                      Counter(&marketPublished_.Add({{"symbol", s}})), Counter(&marketDropped_.Add({{"symbol", s}})),
                      Counter(&marketEvents_.Add({{"symbol", s}}))};
}

Histogram Registry::streamLag(std::string_view stream) {
  return Histogram(&streamLag_.Add({{"stream", str(stream)}}, kLagBuckets));
}

Gauge Registry::trackedOrders(std::string_view accountID) {
  return Gauge(&tracked_.Add({{"account", str(accountID)}}));
}

Gauge Registry::unknownOutcomes(std::string_view accountID) {
  return Gauge(&unknownOutcomes_.Add({{"account", str(accountID)}}));
}

Gauge Registry::rateLimitedUntil(std::string_view accountID) {
  return Gauge(&rateLimitedUntil_.Add({{"account", str(accountID)}}));
}

Counter Registry::endpointRefused(std::string_view reason) {
  return Counter(&endpointRefused_.Add({{"reason", str(reason)}}));
}

Gauge Registry::TradingState(std::string_view accountID, std::string_view state) {
  return Gauge(&tradingState_.Add({{"account", str(accountID)}, {"state", str(state)}}));
}

Counter Registry::TradingCommand(std::string_view command, std::string_view result) {
  return Counter(&tradingCommands_.Add({{"command", str(command)}, {"result", str(result)}}));
}

Counter Registry::cancelAll(std::string_view accountID, std::string_view result) {
  return Counter(&cancelAll_.Add({{"account", str(accountID)}, {"result", str(result)}}));
}

Registry* installed() { return gInstalled; }
void install(Registry* r) { gInstalled = r; }

void orderRefused(std::string_view accountID, int64_t code) {
  if (!on()) return;
  installed()->refused(accountID, code == 0 ? std::string("none") : std::to_string(code)).inc();
}

void orderRejected(std::string_view accountID, std::string_view reason) {
  if (!on()) return;
  installed()->rejected(accountID, reason).inc();
}

void TradingCommand(std::string_view command, std::string_view result) {
  if (!on()) return;
  installed()->TradingCommand(command, result).inc();
}

void cancelAllResult(std::string_view accountID, std::string_view result, double n) {
  if (!on() || n <= 0) return;
  installed()->cancelAll(accountID, result).inc(n);
}

void envelopePublished(std::string_view type) {
  Registry* r = installed();
  if (!r) return;
  int i = Registry::typeIndex(type);
  (i >= 0 ? r->publishedAt(i) : r->published(type)).inc();
}

void envelopeDropped(std::string_view type) {
  Registry* r = installed();
  if (!r) return;
  int i = Registry::typeIndex(type);
  (i >= 0 ? r->droppedAt(i) : r->dropped(type)).inc();
}

void envelopesResent(std::size_t n) {
  if (Registry* r = installed(); r && n > 0) r->resent().inc(static_cast<double>(n));
}

void clockReadingRefused(double offsetSeconds) {
  if (!on()) return;
  installed()->clockOffsetRefused().set(offsetSeconds);
  installed()->clockReadingsRefused().inc();
}

Context stamped(const Context& ctx, Clock::time_point readAt, Clock::time_point routedAt, Clock::time_point takenAt) {
  if (readAt == Clock::time_point{}) return ctx;
  // A stage whose stamp is missing (a command handed on without one) counts as taking no time.
  if (routedAt == Clock::time_point{}) routedAt = readAt;
  if (takenAt == Clock::time_point{}) takenAt = routedAt;
  CommandStamp s;
  s.readAt = readAt;
  s.routedAt = routedAt;
  s.takenAt = takenAt;
  return ctx.withCommandStamp(std::allocate_shared<CommandStamp>(Recycling<CommandStamp>(), s));
}

OrderStages orderStages() {
  OrderStages h;
  Registry* r = installed();
  if (!r) return h;
  h.path = r->orderPath();
  for (size_t i = 0; i < kOrderStages.size(); ++i) h.stage[i] = r->orderStage(static_cast<OrderStage>(i));
  return h;
}

void requestWritten(const OrderStages& h, CommandStamp& s, Clock::time_point writtenAt) {
  if (s.timed || writtenAt == Clock::time_point{}) return;
  s.timed = true;
  h.path.observe(writtenAt - s.readAt);
  h[OrderStage::routed].observe(s.routedAt - s.readAt);
  h[OrderStage::taken].observe(s.takenAt - s.routedAt);
  const Clock::time_point signedAt = s.signedAt == Clock::time_point{} ? s.takenAt : s.signedAt;
  h[OrderStage::signedRequest].observe(signedAt - s.takenAt);
  h[OrderStage::written].observe(writtenAt - signedAt);
}

void observeLagMs(const Histogram& h, int64_t eventMs) {
  if (!h || eventMs == 0) return;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // In doubles: the event time is the exchange's, any int64 at all.
  h.observe((static_cast<double>(nowMs) - static_cast<double>(eventMs)) / 1000.0);
}

}  // namespace aster::metrics
