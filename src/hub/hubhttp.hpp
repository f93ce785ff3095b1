#pragma once
// The hub's HTTP queries: the route list, the recent envelopes of a topic, the open orders
// under an order topic and the history of one order. The base address is derived from the
// hub's WebSocket URL; every request carries the bearer key when one is configured.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "hub/route_records.hpp"
#include "hub/wire.hpp"
#include "net/http.hpp"

namespace aster {

struct Config;

// The HTTP base of the hub: ws → http, wss → https (other schemes kept), path and query
// removed. Empty when wsURL does not parse.
std::string zentoryHTTPBase(std::string_view wsURL);

// Adds "Authorization: Bearer <key>" when the key is not empty.
void addHubAuthorization(net::HttpHeaders& headers, std::string_view apiKey);

// Envelopes read from a newline-delimited answer. On a failure after some lines were read
// (a line too long) the envelopes read so far are kept beside the error.
struct EnvelopeList {
  std::vector<Envelope> envelopes;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// Lines longer than this (not counting the newline) stop the reading.
inline constexpr std::size_t kMaxEnvelopeLine = 65535;
inline constexpr std::string_view kLineTooLong = "bufio.Scanner: token too long";

// The line rules of a newline-delimited answer: a carriage return before the newline is
// dropped, lines are trimmed, blank lines and lines that do not decode as an Envelope are
// skipped; a line of 65,536 bytes or more stops the reading with kLineTooLong.
EnvelopeList decodeEnvelopeLines(std::string_view body);

// White space trimmed from both ends (ASCII and Unicode spaces encoded in UTF-8).
std::string_view trimSpace(std::string_view s);

// POST /replay {"direction":"desc","limit":limit,"topic":topic}.
asio::awaitable<EnvelopeList> replayTopic(const Context& ctx, std::string zentoryWSURL, std::string zentoryAPIKey,
                                          std::string topic, int limit);

// POST /orders/open {"topic":baseTopic} → the hub order ids open under the topic.
asio::awaitable<Result<std::vector<std::string>>> fetchOpenOrderIDs(const Context& ctx, std::string zentoryWSURL,
                                                                    std::string zentoryAPIKey, std::string baseTopic);

// POST /orders/replay {"order_id":orderID} → every envelope of the order, oldest first.
asio::awaitable<EnvelopeList> fetchOrderHistory(const Context& ctx, std::string zentoryWSURL,
                                                std::string zentoryAPIKey, std::string orderID);

// GET /routes → the hub's route list (the answer is decoded whatever its status).
asio::awaitable<Result<std::vector<RouteConfig>>> fetchRoutes(const Context& ctx, const Config& cfg);

// The one HTTP client of the hub queries on this executor's io_context (kept-alive
// connections). It lives as long as the io_context.
net::HttpClient& hubHttpClient(const Executor& ex);

// Each hub query ends after this long at the latest, whatever the caller's own bound; error
// bodies quoted in errors are cut to kPeerTextLimit bytes with a marker.
inline constexpr Clock::duration kHubQueryTimeout = std::chrono::seconds(10);
// Changes the deadline of the hub queries made on this executor's io_context (tests).
void setHubQueryTimeout(const Executor& ex, Clock::duration d);

}  // namespace aster
