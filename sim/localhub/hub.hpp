#pragma once
// A small pub/sub hub for tests and the local sandbox: WebSocket clients on /ws (bearer key,
// one live connection per service name, control.ack first, sub/pub frames, ">" and "*"
// wildcards), kept envelopes answered over HTTP (/replay, /orders/open, /orders/replay),
// routes (/routes, changes envelopes on every change), and fault switches for tests.
// Everything runs on the executor's one thread; call it only from there.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "hub/wire.hpp"
#include "net/http.hpp"

namespace aster::localhub {

// What the hub sends as the first message of a connection.
enum class AckMode {
  normal,       // control.ack, `ack.reason` = the connection id
  withhold,     // nothing: the client's handshake times out
  garble,       // a text that is not JSON
  wrongType,    // a valid envelope of type "control.error"
  noAckMember,  // a control.ack without `ack`
  emptyReason,  // a control.ack whose `ack.reason` is empty
};
Result<AckMode> parseAckMode(std::string_view name);

struct LocalHubOptions {
  std::string apiKey;               // when set, /ws and every HTTP request need "Bearer <key>"
  std::vector<std::string> routes;  // route objects as JSON, answered by GET /routes
  size_t maxDurablePerTopic = 1000;
  size_t maxDurableTotal = 200000;
  size_t maxOrders = 20000;       // orders whose history is kept; the oldest go first
  size_t maxPerOrder = 1000;      // envelopes kept per order
  // Messages waiting for one connection's writer. A subscriber that falls this far behind is
  // disconnected, so one slow reader never holds up the hub or the other clients.
  size_t maxOutboundQueue = 4096;
  Clock::duration writeTimeout = std::chrono::seconds(10);  // a write stuck this long drops the client
  size_t maxFrameBytes = 16u * 1024 * 1024;  // a larger frame ends its connection
  std::string name = "localhub";               // `source` of the envelopes the hub makes
  bool logConnections = false;                 // a log line per connection and refusal
  bool logEnvelopes = false;                   // a log line per published envelope
  bool recordPublished = true;                 // keep every envelope for published()/waitFor
  std::function<int64_t()> clock;              // Unix ns for `ttl`; the system clock when empty
};

struct ConnectionInfo {
  uint64_t id = 0;
  std::string name;  // X-Service-Name, may be empty
  std::string cid;   // the connection id given in control.ack
  net::HttpHeaders headers;
  std::vector<std::string> subscriptions;
  uint64_t pings = 0;  // pings received from the client
  bool silent = false;  // gone silent by the fault switch
  bool stalled = false;  // not read for now, by stallReading
};

// One envelope that went through the hub, with who published it (the service name, or empty
// for envelopes the hub itself or the library API published).
struct Published {
  Envelope env;
  std::string from;
  uint64_t connectionId = 0;  // 0 when not from a connection
};

class LocalHub {
 public:
  explicit LocalHub(Executor ex, LocalHubOptions opts = {});
  ~LocalHub();  // stops
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  // Binds 127.0.0.1:port (0 picks a free one); returns the bound port.
  Result<uint16_t> listen(uint16_t port = 0);
  uint16_t port() const;
  std::string wsURL() const;    // ws://127.0.0.1:<port>/ws
  std::string httpURL() const;  // http://127.0.0.1:<port>
  // Closes every connection and stops accepting; pending waits return.
  void stop();

  // Publishes as if a client had: kept, tracked, delivered to matching subscribers and
  // recorded. Fails only for an invalid topic.
  Status publish(Envelope env);

  // Observation of every published envelope, in publication order.
  void onPublish(std::function<void(const Published&)> fn);
  std::vector<Published> published() const;
  std::vector<Envelope> publishedOn(std::string_view topic) const;  // exact topic
  size_t publishedCount() const;  // also the index to pass as `from` to wait for later ones
  // The first envelope with index >= from that matches, waiting up to `timeout` for it.
  asio::awaitable<Result<Envelope>> waitFor(std::function<bool(const Envelope&)> pred, Clock::duration timeout,
                                            size_t from = 0);
  // Waits until cond() holds, re-checked after every connection, subscription and publication;
  // false on timeout.
  asio::awaitable<bool> waitUntil(std::function<bool()> cond, Clock::duration timeout);

  // Routes. setRoutes replaces the list without announcing anything; upsertRoute and
  // deleteRoute publish a `changes` envelope on "changes.{venue}.route.{route_id}".
  Status setRoutes(const std::vector<std::string>& routesJSON);
  Status setRoutesJSON(std::string_view arrayJSON);
  std::string routesJSON() const;
  Status upsertRoute(std::string_view routeJSON);
  bool deleteRoute(std::string_view routeID);  // false when no such route

  // The answers of the HTTP queries, for in-process checks.
  std::vector<Envelope> replay(std::string_view topic, size_t limit, bool newestFirst = true) const;
  std::vector<std::string> openOrders(std::string_view baseTopic) const;
  std::vector<Envelope> orderHistory(std::string_view orderID) const;

  // Fault switches.
  size_t dropConnections(std::string_view name);  // empty name: every connection
  void refuseNextDial(int status);                // the next /ws upgrade gets this status
  void refuseDials(int status);                   // every /ws upgrade gets it from now on; 0 stops
  void ackMode(AckMode mode);
  // The `ack.reason` of a normal control.ack from now on, in place of the connection id; nullopt
  // goes back to the connection id.
  void ackReason(std::optional<std::string> reason);
  // Connections made from now on go silent after their control.ack: the hub neither reads from
  // them (so their pings go unanswered) nor writes to them, as over a link that died without a
  // word; such a connection no longer holds its service name. Ends with stop() or drop.
  void silentAfterAck(bool on);
  // The named connections (empty name: every one) are not read for `d` from now, as by a hub too
  // busy to keep up: what their clients send waits in the socket, their pings go unanswered,
  // and the hub still writes to them. Returns how many connections it stalled.
  size_t stallReading(std::string_view name, Clock::duration d);
  void httpDelay(Clock::duration d);               // before answering each query
  void httpFailStatus(int status);                 // 0: answer normally
  void httpFailBody(std::string body);             // the body of those failures

  std::vector<ConnectionInfo> connections() const;  // live ones

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace aster::localhub
