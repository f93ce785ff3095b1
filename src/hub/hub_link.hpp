#pragma once
// The service's one WebSocket link to the hub: connection headers, the control.ack handshake,
// subscriptions, one writer task draining the outbound queue, the read loop that routes order
// commands to account queues and route changes to the routes manager, and the reconnect loop.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backoff.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/metrics.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace aster {

inline constexpr std::size_t kAccountQueueCapacity = 256;
inline constexpr std::size_t kChangesQueueCapacity = 64;
// Trading commands (halt, reduce, resume, cancel_all) wait here for the orders area's task,
// which takes each at once and never waits on the exchange: the reader offers without waiting,
// and this holds far more commands than the hub sends between two of the task's turns.
inline constexpr std::size_t kTradingQueueCapacity = 1024;
// Order commands held back while a standby's take-over runs; more are refused as a full account
// queue refuses them.
inline constexpr std::size_t kMaxHeldCommands = 1024;
// Bytes the hub link takes from its socket at a time: every frame that has arrived, not one
// per system call.
inline constexpr std::size_t kHubReadBufferBytes = 64 * 1024;

// "Bearer <key>"
std::string APIKeyHeader(std::string_view key);

// The headers of the opening request: Authorization when the key is set, X-Service-Name and
// X-Protocol-Version when the name is set, X-Service-Cid when a connection ID is known.
net::HttpHeaders ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid);

// Longest connection ID taken from a control.ack and presented again on the next dial.
inline constexpr std::size_t kMaxCidLength = 128;
// A connection ID that may go back to the hub in a request header: 1 to 128 printable ASCII
// characters, no space at either end.
bool usableCid(std::string_view cid);

// The warning logged at start when the hub key would cross the network in clear text (a plain
// ws:// URL, whose HTTP queries are plain http://, to a host that is not loopback); empty when
// there is nothing to say. The key itself is never part of it.
std::string plainTextKeyWarning(std::string_view wsURL, std::string_view apiKey);

// Timings and sources the running service takes as they are; tests shorten or replace them.
struct HubLinkOptions {
  Clock::duration handshakeTimeout = std::chrono::seconds(5);  // wait for control.ack
  Clock::duration writeTimeout = std::chrono::seconds(5);      // per outbound frame
  Clock::duration dialTimeout = std::chrono::seconds(45);      // opening handshake
  // Ping period; the link is given up after three of them without any frame from the hub. Unset:
  // hub_ping_seconds of the configuration (0 or less: no pings and no silence limit).
  std::optional<Clock::duration> pingInterval;
  std::size_t readLimit = 16u * 1024 * 1024;                   // larger messages end the link
  Backoff::Rand rand;  // jitter factor in [0.9, 1.1); default: a seeded uniform generator
  Backoff::Now now;    // clock that times attempts; default: the steady clock
};

class HubLink {
 private:
  // The link's own queues when it is built without the entry point's (tests, tools). Declared
  // first: the references below are bound to them.
  std::unique_ptr<OutboundQueue> ownSend_;
  std::unique_ptr<EnvelopeQueue> ownChanges_;

 public:
  // The queues belong to the entry point and must outlive the link: send is drained by the
  // current connection's writer, changes gets the route changes read from the hub.
  HubLink(OutboundQueue& send, EnvelopeQueue& changes, HubLinkOptions opts = {});
  // With queues of its own.
  explicit HubLink(HubLinkOptions opts = {});
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  // The outbound queue: every publisher writes to it; the current connection's writer reads it.
  OutboundQueue& send;
  // Inbound changes envelopes for the routes manager.
  EnvelopeQueue& changesCh;
  // Inbound trading commands (type "trading") for the orders area's trading task.
  EnvelopeQueue tradingCh{kTradingQueueCapacity};
  // The connection ID from the last successful handshake; presented on every later dial.
  std::string currentCid;

  // Called with a command dropped because its account's queue was full, from the reader: it
  // must not wait.
  using OverflowFn = std::function<void(Envelope)>;
  void addAccountRoute(std::string accountID, std::shared_ptr<EnvelopeQueue> queue, OverflowFn onFull = {});

  // Runs connections until ctx ends, with the jittered doubling back-off.
  asio::awaitable<void> reconnectLoop(const Context& ctx, const Config& cfg);

  // One connection's whole life: success when it ended because ctx ended, an error otherwise.
  asio::awaitable<Status> connect(const Context& ctx, const Config& cfg);

  // Hands one inbound order envelope to its account's queue without waiting.
  void routeOrder(Envelope env);

  // The configuration's name (set by connect): the hub echoes the service's own order updates,
  // which are not commands, and takeFrame keeps them out of the account queues.
  void serviceName(std::string name) { ownName_ = std::move(name); }

  // One frame read from the hub: decoded and handed on without waiting (orders to their
  // account's queue, route changes to changesCh); a frame that does not decode is ignored.
  // readAt: when the frame had been read (zero while metrics are off), carried by the envelope.
  void takeFrame(std::string_view text, Clock::time_point readAt = {});

  // A standby's take-over: when the link connects for the first time after one or more dials
  // the hub refused (409: another connection holds the service name), order commands are held
  // back until this has run (the service reconciles every route's open orders with it), then
  // handed over in the order they came, each waiting for room in its account's queue; commands
  // read meanwhile queue behind them. At most kMaxHeldCommands are held: the ones beyond are
  // refused as a full account queue refuses them. Set before the reconnect loop starts.
  using TakeOverFn = std::function<asio::awaitable<void>(Context)>;
  void onTakeOver(TakeOverFn fn) { takeOver_ = std::move(fn); }
  // Order commands held back while a take-over runs.
  std::size_t heldCommands() const { return held_.size(); }

  const HubLinkOptions& options() const { return opts_; }

  // The socket and message counts of the current connection (the last one once it ended;
  // zero before the first): diagnostics, benchmarks and tests.
  net::WsConn::Counters linkCounters() const;

 private:
  struct WriterState;
  asio::awaitable<void> writer(Context ctx, Context connCtx, std::shared_ptr<net::WsConn> ws, std::shared_ptr<WriterState> st);
  void dispatch(Envelope env);
  // The account queue and overflow callback of an order command; false (with a log line where
  // it needs one) when it has none. Leaves the decoded payload in env.Order.
  bool routeOf(Envelope& env, EnvelopeQueue*& q, const OverflowFn*& onFull) const;
  const OverflowFn& overflowOf(std::string_view accountID) const;
  // The connection ID of a control.ack: kept when usable, cleared when empty, else ignored.
  void takeCid(const std::string& reason);
  Clock::duration pingInterval(const Config& cfg) const;

  HubLinkOptions opts_;
  // Account ID ("" in single-account mode) -> that account's orders queue. Filled by
  // addAccountRoute before the reconnect loop starts, only read afterwards.
  std::map<std::string, std::shared_ptr<EnvelopeQueue>, std::less<>> accountRoutes;
  std::shared_ptr<net::WsConn> current_;  // the current or last connection, for linkCounters
  // Account ID -> its overflow callback; set by addAccountRoute, only read afterwards.
  std::map<std::string, OverflowFn, std::less<>> accountOverflow_;
  metrics::Link link_ = metrics::link("hub");
  metrics::Histogram answered_ = metrics::orderStage(metrics::OrderStage::answered);
  TakeOverFn takeOver_;
  int refusedDials_ = 0;        // 409s before the first connection
  bool connectedBefore_ = false;
  std::string ownName_;
  bool holding_ = false;        // a take-over runs or hands over: order commands wait in held_
  std::deque<Envelope> held_;
  // Runs the take-over, then hands the held commands over.
  asio::awaitable<void> takeOver(Context ctx);
};

std::unique_ptr<HubLink> newAsterConn(OutboundQueue& send, EnvelopeQueue& changes, HubLinkOptions opts = {});

}  // namespace aster
