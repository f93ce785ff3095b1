#pragma once
// The service's metrics: one registry (prometheus-cpp's core) holding every family the service
// exposes, and cheap handles to its series for the layers above. A handle is a pointer to a
// series looked up once, when the component that uses it is built; an empty handle (metrics
// off, or nothing installed yet) costs one test of a null pointer per event.
//
// The service installs one registry at start when metrics_addr is set; everything runs on the
// one io_context thread, so the installed pointer is read without locking.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace aster::metrics {

class Counter {
 public:
  Counter() = default;
  explicit Counter(prometheus::Counter* c) : c_(c) {}
  void inc(double v = 1) const {
    if (c_) c_->Increment(v);
  }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  prometheus::Counter* c_ = nullptr;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(prometheus::Gauge* g) : g_(g) {}
  void set(double v) const {
    if (g_) g_->Set(v);
  }
  explicit operator bool() const { return g_ != nullptr; }

 private:
  prometheus::Gauge* g_ = nullptr;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(prometheus::Histogram* h) : h_(h) {}
  void observe(double seconds) const {
    if (h_) h_->Observe(seconds);
  }
  void observe(Clock::duration d) const {
    if (h_) h_->Observe(std::chrono::duration<double>(d).count());
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  prometheus::Histogram* h_ = nullptr;
};

// The seven command actions and the seven envelope types, in the order of their series.
inline constexpr std::array<std::string_view, 7> kActions{"place", "cancel", "expiry", "reprice",
                                                          "resize", "sync", "other"};
inline constexpr std::array<std::string_view, 7> kEnvelopeTypes{"order",    "snapshot", "ticker", "trade",
                                                                "position", "account",  "changes"};
// The stages of an order command's path through the service, each timed from the stamp before
// it: "routed" (frame read from the hub socket -> handed to its account's queue), "taken" (->
// taken up by the account's order manager), "signed" (-> its first request signed: the checks,
// the tracking and the relaying notice on the hub connection come before), "written" (-> that
// request written to the exchange socket); and for the answer, "answered" (the exchange's reply
// read -> the update it leads to written to the hub). The first four add up to the order path.
enum class OrderStage { routed, taken, signedRequest, written, answered };
inline constexpr std::array<std::string_view, 5> kOrderStages{"routed", "taken", "signed", "written", "answered"};

// The per-account queues whose depths are exposed.
inline constexpr std::array<std::string_view, 5> kAccountQueues{"orders", "order_trades", "account_updates",
                                                                 "mark_prices", "fees"};

// One link's state for /healthz: up or down, and since when (Unix ns).
struct LinkState {
  bool up = false;
  int64_t sinceUnixNs = 0;
};

// A link's handle: its up gauge, its reconnect counter and its state.
class Link {
 public:
  Link() = default;
  // Up, or down (every down is followed by a new attempt: one reconnect). A report that does
  // not change the state changes nothing but the reconnect count.
  void set(bool up) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Registry;
  LinkState* state_ = nullptr;
  prometheus::Gauge* up_ = nullptr;
  prometheus::Counter* reconnects_ = nullptr;
  std::function<int64_t()>* now_ = nullptr;
};

// An account's order series, looked up once by its order manager.
struct AccountOrders {
  Counter placed, filled, cancelled;
  Counter unclaimed;  // exchange open orders found at start that no hub order claims
};

// One symbol's market series (hub symbol), looked up once by its market task and the stream.
struct SymbolMarket {
  Counter depth, trade, mark;  // received, by kind
  Counter published, dropped;  // envelopes
  Counter events;              // events at least one envelope of which was queued
};

// Why the metrics endpoint closed a connection itself.
inline constexpr std::array<std::string_view, 3> kEndpointRefusals{"too_many_connections", "body_too_large",
                                                                    "request_timeout"};

class Registry {
 public:
  // now: Unix ns of link changes (tests fix it); the system clock when empty.
  explicit Registry(std::function<int64_t()> now = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The text exposition (format 0.0.4) of every family, after the scrape hooks ran.
  std::string scrape();
  // Runs at every scrape before the exposition is built: gauges sampled then (queue depths,
  // tracked orders, the clock offset).
  void onScrape(std::function<void()> fn);
  // The families underneath, for figures registered elsewhere (the process's own).
  prometheus::Registry& families() { return *reg_; }

  // ---- lookups: each resolves a series once; keep the handle ---------------------------
  Counter command(std::string_view action);  // an unknown action counts as "other"
  AccountOrders account(std::string_view accountID);
  Counter refused(std::string_view accountID, std::string_view code);
  // A command the service itself refused before sending anything, by reason.
  Counter rejected(std::string_view accountID, std::string_view reason);
  Counter published(std::string_view type);
  Counter dropped(std::string_view type);
  // Must-deliver envelopes of a failed hub write, queued again for the next connection.
  Counter resent() { return Counter(&resentFamily_.Add({})); }
  Gauge outboundDepth() { return Gauge(outboundDepth_); }
  Gauge accountQueueDepth(std::string_view accountID, std::string_view queue);
  // link: "hub", "market" or "user"; account "" except for user streams. Registers the link
  // (down since now) for /healthz on its first lookup.
  Link link(std::string_view link, std::string_view accountID = {});
  Histogram rest(std::string_view method, std::string_view path);
  Histogram orderPath() { return Histogram(orderPath_); }
  Histogram signing() { return Histogram(signing_); }
  Histogram orderStage(OrderStage s) { return Histogram(orderStages_[static_cast<size_t>(s)]); }
  SymbolMarket market(std::string_view hubSymbol);
  Histogram streamLag(std::string_view stream);
  Gauge clockOffset() { return Gauge(clockOffset_); }
  Gauge clockOffsetRefused() { return Gauge(clockOffsetRefused_); }
  Counter clockReadingsRefused() { return Counter(clockReadingsRefused_); }
  Gauge trackedOrders(std::string_view accountID);
  // Orders whose outcome is unknown: a request failed without an answer (sampled at scrape).
  Gauge unknownOutcomes(std::string_view accountID);
  // Unix seconds until which the exchange asked the account to wait; 0 when it did not.
  Gauge rateLimitedUntil(std::string_view accountID);
  // A connection the metrics endpoint closed itself, by reason (kEndpointRefusals).
  Counter endpointRefused(std::string_view reason);
  // 1 for the account's current trading state, 0 for the others.
  Gauge TradingState(std::string_view accountID, std::string_view state);
  // Trading commands from the hub by command ("unknown" for any other) and result ("applied",
  // "refused").
  Counter TradingCommand(std::string_view command, std::string_view result);
  // Orders a cancel-all settled, by result ("cancelled", "already_gone", "failed").
  Counter cancelAll(std::string_view accountID, std::string_view result);

  // The state of every registered link, by (link, account).
  const std::map<std::pair<std::string, std::string>, LinkState>& links() const { return linkStates_; }

  // The hot-path lookups by fixed label: the index in kActions / kEnvelopeTypes, -1 for none.
  static int actionIndex(std::string_view action);
  static int typeIndex(std::string_view type);
  Counter publishedAt(int i) const { return Counter(publishedByType_[i]); }
  Counter droppedAt(int i) const { return Counter(droppedByType_[i]); }

 private:
  std::function<int64_t()> now_;
  std::shared_ptr<prometheus::Registry> reg_;
  prometheus::Family<prometheus::Counter>& commands_;
  prometheus::Family<prometheus::Counter>& placed_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Counter>& rejected_;
  prometheus::Family<prometheus::Counter>& filled_;
  prometheus::Family<prometheus::Counter>& cancelled_;
  prometheus::Family<prometheus::Counter>& unclaimed_;
  prometheus::Family<prometheus::Counter>& publishedFamily_;
  prometheus::Family<prometheus::Counter>& droppedFamily_;
  prometheus::Family<prometheus::Counter>& resentFamily_;
  prometheus::Family<prometheus::Gauge>& outboundDepthFamily_;
  prometheus::Family<prometheus::Gauge>& accountQueueDepth_;
  prometheus::Family<prometheus::Counter>& reconnects_;
  prometheus::Family<prometheus::Gauge>& linkUp_;
  prometheus::Family<prometheus::Histogram>& rest_;
  prometheus::Family<prometheus::Histogram>& orderPathFamily_;
  prometheus::Family<prometheus::Histogram>& signingFamily_;
  prometheus::Family<prometheus::Histogram>& orderStageFamily_;
  prometheus::Family<prometheus::Counter>& marketReceived_;
  prometheus::Family<prometheus::Counter>& marketPublished_;
  prometheus::Family<prometheus::Counter>& marketEvents_;
  prometheus::Family<prometheus::Counter>& marketDropped_;
  prometheus::Family<prometheus::Histogram>& streamLag_;
  prometheus::Family<prometheus::Gauge>& clockOffsetFamily_;
  prometheus::Family<prometheus::Gauge>& clockOffsetRefusedFamily_;
  prometheus::Family<prometheus::Counter>& clockReadingsRefusedFamily_;
  prometheus::Family<prometheus::Gauge>& tracked_;
  prometheus::Family<prometheus::Gauge>& unknownOutcomes_;
  prometheus::Family<prometheus::Gauge>& rateLimitedUntil_;
  prometheus::Family<prometheus::Counter>& endpointRefused_;
  prometheus::Family<prometheus::Gauge>& tradingState_;
  prometheus::Family<prometheus::Counter>& tradingCommands_;
  prometheus::Family<prometheus::Counter>& cancelAll_;

  std::array<prometheus::Counter*, kActions.size()> commandByAction_{};
  std::array<prometheus::Counter*, kEnvelopeTypes.size()> publishedByType_{};
  std::array<prometheus::Counter*, kEnvelopeTypes.size()> droppedByType_{};
  prometheus::Gauge* outboundDepth_ = nullptr;
  prometheus::Histogram* orderPath_ = nullptr;
  prometheus::Histogram* signing_ = nullptr;
  std::array<prometheus::Histogram*, kOrderStages.size()> orderStages_{};
  prometheus::Gauge* clockOffset_ = nullptr;
  prometheus::Gauge* clockOffsetRefused_ = nullptr;
  prometheus::Counter* clockReadingsRefused_ = nullptr;
  std::map<std::pair<std::string, std::string>, LinkState> linkStates_;  // node-based: stable
  std::vector<std::function<void()>> hooks_;
};

// ---- the installed registry --------------------------------------------------------------
// The service's registry; null while metrics are off.
Registry* installed();
// Installs r (null uninstalls); the caller keeps it alive while installed. Handles looked up
// before the install stay empty: install before building the components.
void install(Registry* r);
inline bool on() { return installed() != nullptr; }

// Shorthands on the installed registry: empty handles (or nothing done) when none is.
inline Counter command(std::string_view action) { return on() ? installed()->command(action) : Counter(); }
inline AccountOrders account(std::string_view accountID) {
  return on() ? installed()->account(accountID) : AccountOrders{};
}
// An order call the exchange refused; code is the exchange's error code, 0 for none.
void orderRefused(std::string_view accountID, int64_t code);
// A command refused by the service before anything was sent; reason is a short lower snake case
// word ("precision", "unknown_symbol", "queue_full", a limit's key, a trading state, ...).
void orderRejected(std::string_view accountID, std::string_view reason);
inline Gauge TradingState(std::string_view accountID, std::string_view state) {
  return on() ? installed()->TradingState(accountID, state) : Gauge();
}
void TradingCommand(std::string_view command, std::string_view result);
void cancelAllResult(std::string_view accountID, std::string_view result, double n);
// An envelope written to the hub (by type); an envelope dropped or conflated away before it.
void envelopePublished(std::string_view type);
void envelopeDropped(std::string_view type);
// Must-deliver envelopes of a failed write that go out again on the next connection.
void envelopesResent(std::size_t n);
inline Link link(std::string_view name, std::string_view accountID = {}) {
  return on() ? installed()->link(name, accountID) : Link();
}
inline Histogram rest(std::string_view method, std::string_view path) {
  return on() ? installed()->rest(method, path) : Histogram();
}
inline Histogram orderPath() { return on() ? installed()->orderPath() : Histogram(); }
inline Histogram signing() { return on() ? installed()->signing() : Histogram(); }
inline Histogram orderStage(OrderStage s) { return on() ? installed()->orderStage(s) : Histogram(); }
inline SymbolMarket market(std::string_view hubSymbol) { return on() ? installed()->market(hubSymbol) : SymbolMarket{}; }
inline Histogram streamLag(std::string_view stream) { return on() ? installed()->streamLag(stream) : Histogram(); }
// An exchange clock reading refused as too far off: the offset it asked for, and one more refusal.
void clockReadingRefused(double offsetSeconds);
// Observes the lag of an event stamped eventMs (Unix ms) by the exchange; nothing for 0.
void observeLagMs(const Histogram& h, int64_t eventMs);

// The moments of an order command's path, made when its manager takes it up and carried with
// the command and its contexts: the exchange client times the request side once, when the
// command's first signed request has been written, and the hub writer times the answer. Only
// made while metrics are on; reading the clock is all a stage costs.
struct CommandStamp {
  Clock::time_point readAt{};    // frame read from the hub socket
  Clock::time_point routedAt{};  // handed to the account's queue
  Clock::time_point takenAt{};   // taken up by the manager
  Clock::time_point signedAt{};  // the request being timed signed
  // The last reply read and not yet answered by an update; zero once one took it.
  Clock::time_point repliedAt{};
  bool timed = false;  // the request side has been observed
};
// The read time of a hub frame: now while metrics are on, else the zero time (no stamp).
inline Clock::time_point frameReadAt() { return on() ? Clock::now() : Clock::time_point{}; }
// A later stamp of a command read at readAt: now, or the zero time when it carries none.
inline Clock::time_point nowIfStamped(Clock::time_point readAt) {
  return readAt == Clock::time_point{} ? readAt : Clock::now();
}
// ctx carrying a fresh stamp of a command read at readAt, routed at routedAt and taken up at
// takenAt; ctx itself when readAt is zero. The stamps' memory is reused from command to command.
Context stamped(const Context& ctx, Clock::time_point readAt, Clock::time_point routedAt = {},
                Clock::time_point takenAt = {});

// The handles of the order path and its stages.
struct OrderStages {
  Histogram path;
  std::array<Histogram, kOrderStages.size()> stage;
  const Histogram& operator[](OrderStage s) const { return stage[static_cast<size_t>(s)]; }
};
OrderStages orderStages();
// A signed request of the command of s about to go out: the moment it was signed, unless the
// request side has been timed already.
inline void requestSigned(CommandStamp* s) {
  if (s && !s->timed) s->signedAt = Clock::now();
}
// The command's request written at writtenAt (zero: not written, nothing timed): the order path
// and its four request stages, once per command.
void requestWritten(const OrderStages& h, CommandStamp& s, Clock::time_point writtenAt);
// A reply to one of the command's requests read now.
inline void replyRead(CommandStamp* s) {
  if (s && s->timed) s->repliedAt = Clock::now();
}
// The reply an update published under ctx answers: its read time, taken (so one reply times one
// update); zero when there is none.
inline Clock::time_point takeReply(const Context& ctx) {
  CommandStamp* s = ctx.commandStamp();
  if (!s) return {};
  return std::exchange(s->repliedAt, Clock::time_point{});
}

}  // namespace aster::metrics
