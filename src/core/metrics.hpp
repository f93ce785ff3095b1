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
inline SymbolMarket market(std::string_view hubSymbol) { return on() ? installed()->market(hubSymbol) : SymbolMarket{}; }
inline Histogram streamLag(std::string_view stream) { return on() ? installed()->streamLag(stream) : Histogram(); }
// An exchange clock reading refused as too far off: the offset it asked for, and one more refusal.
void clockReadingRefused(double offsetSeconds);
// Observes the lag of an event stamped eventMs (Unix ms) by the exchange; nothing for 0.
void observeLagMs(const Histogram& h, int64_t eventMs);

// The moment an order command's frame was read from the hub socket: carried with the command
// and its contexts so that the exchange client times the order path once, when the first
// signed request of the command has been written. Only made while metrics are on.
struct CommandStamp {
  Clock::time_point readAt{};
  bool taken = false;
};
// The read time of a hub frame: now while metrics are on, else the zero time (no stamp).
inline Clock::time_point frameReadAt() { return on() ? Clock::now() : Clock::time_point{}; }
// ctx carrying a fresh stamp of a command read at readAt; ctx itself when readAt is zero.
inline Context stamped(const Context& ctx, Clock::time_point readAt) {
  if (readAt == Clock::time_point{}) return ctx;
  return ctx.withCommandStamp(std::make_shared<CommandStamp>(CommandStamp{readAt, false}));
}

}  // namespace aster::metrics
