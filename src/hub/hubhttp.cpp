/*
 * Sends the hub's HTTP queries and turns their answers into envelopes, id lists or routes. Each
 * query goes through hubRequest, which builds the HTTP base from the WebSocket URL, keeps any
 * fragment after the path, and adds the JSON body and the bearer key. It then uses the single
 * client and the deadline that HubHttpService keeps for each io_context. Newline-delimited answers
 * are split by decodeEnvelopeLines, each line trimmed of ASCII spaces and UTF-8 encoded Unicode
 * spaces, then decoded.
 */
#include "hub/hubhttp.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>

#include <memory>

#include "config/config.hpp"
#include "core/format.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"

namespace aster {

namespace {

// Holds the hub's HTTP client for the life of one io_context; the client is dropped when the
// io_context shuts down, before the socket services its connections use go away.
class HubHttpService : public asio::execution_context::service {
 public:
  using key_type = HubHttpService;
  // use_service finds or creates the one instance of this service for each execution context by
  // this id.
  static inline asio::execution_context::id id;

  explicit HubHttpService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  net::HttpClient& client(const Executor& ex) {
    // Created on the first query with that call's executor and reused by later ones, so every
    // query on the context shares its kept-alive connections until shutdown drops it.
    if (!client_) client_ = std::make_unique<net::HttpClient>(ex);
    return *client_;
  }
  // Read by every hubRequest on this context; setHubQueryTimeout changes it for the queries made
  // after the change.
  Clock::duration timeout = kHubQueryTimeout;

 private:
  void shutdown() override { client_.reset(); }
  std::unique_ptr<net::HttpClient> client_;
};

HubHttpService& hubHttpService(const Executor& ex) {
  // The executor's own execution context, so every executor on one io_context reaches the same
  // service.
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<HubHttpService>(ctx);
}

// base + path; a fragment kept in the base stays after the path so the path is not swallowed
// by it.
std::string hubURL(std::string_view base, std::string_view path) {
  auto hash = base.find('#');
  if (hash == std::string_view::npos) return std::string(base) + std::string(path);
  std::string out(base.substr(0, hash));
  out.append(path).append(base.substr(hash));
  return out;
}

asio::awaitable<Result<net::HttpResponse>> hubRequest(const Context& ctx, std::string_view wsURL,
                                                      std::string_view apiKey, std::string method,
                                                      std::string_view path, std::string body) {
  net::HttpRequest req;
  req.method = std::move(method);
  // When wsURL does not parse, the base is empty and the URL is the path alone.
  req.url = hubURL(zentoryHTTPBase(wsURL), path);
  // Only non-GET requests carry the body and its content type; a body passed with GET is not sent.
  if (req.method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  addHubAuthorization(req.headers, apiKey);
  // Every query has its own deadline besides the caller's bound: a hub that accepts the
  // request and never answers must not hold the caller for good.
  req.timeout = hubHttpService(ctx.executor()).timeout;
  co_return co_await hubHttpClient(ctx.executor()).request(ctx, std::move(req));
}

// The non-ASCII white space characters (Unicode's White_Space set).
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The space and the control characters 9 through 13: tab, newline, vertical tab, form feed and
// carriage return.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a two- or three-byte space sequence starting at p, or 0.
size_t spaceAt(std::string_view s, size_t p) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (isAsciiSpace(b(p))) return 1;
  // Only the lead byte 0xC2 is tried for two bytes, the lead of U+0085 and U+00A0: C2 A0 gives
  // ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0x80 | 0x20 = 0xA0.
  if (b(p) == 0xC2 && p + 1 < s.size()) {
    char32_t c = ((b(p) & 0x1F) << 6) | (b(p + 1) & 0x3F);
    if ((b(p + 1) & 0xC0) == 0x80 && isUnicodeSpace(c)) return 2;
  }
  // Lead bytes E1, E2 and E3 cover the three-byte spaces from U+1680 to U+3000, and both following
  // bytes must be of the form 10xxxxxx: E3 80 80 gives (3 << 12) | 0 | 0 = 0x3000.
  if ((b(p) == 0xE1 || b(p) == 0xE2 || b(p) == 0xE3) && p + 2 < s.size() && (b(p + 1) & 0xC0) == 0x80 &&
      (b(p + 2) & 0xC0) == 0x80) {
    char32_t c = ((b(p) & 0x0F) << 12) | ((b(p + 1) & 0x3F) << 6) | (b(p + 2) & 0x3F);
    if (isUnicodeSpace(c)) return 3;
  }
  return 0;
}

}  // namespace

// Leading spaces are removed one sequence at a time until a byte starts no space.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    // A trailing space may be one, two or three bytes, so each length is tried from the end and
    // counts only when the sequence found there spans exactly to the end: for "x" then C2 A0,
    // length 1 finds nothing at A0, and length 2 finds C2 A0 and removes both.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

net::HttpClient& hubHttpClient(const Executor& ex) { return hubHttpService(ex).client(ex); }

void setHubQueryTimeout(const Executor& ex, Clock::duration d) { hubHttpService(ex).timeout = d; }

std::string zentoryHTTPBase(std::string_view wsURL) {
  auto parsed = net::Url::parse(wsURL);
  // An unparsable URL gives an empty base, not an error.
  if (!parsed.ok()) return "";
  net::Url u = std::move(parsed.value());
  auto scheme = u.scheme();
  if (scheme == "ws")
    u.setScheme("http");
  else if (scheme == "wss")
    u.setScheme("https");
  // Only the path and the query are removed; a fragment stays, and hubURL moves it after the query
  // path.
  u.setEncodedPath("");
  u.removeQuery();
  return u.str();
}

void addHubAuthorization(net::HttpHeaders& headers, std::string_view apiKey) {
  if (!apiKey.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
}

EnvelopeList decodeEnvelopeLines(std::string_view body) {
  EnvelopeList out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(pos, end - pos);
    // The length is checked before the carriage return is removed, so 65,535 bytes followed by a
    // carriage return stop the reading; envelopes already decoded stay in out beside the error.
    if (line.size() > kMaxEnvelopeLine) {
      out.err = Error(std::string(kLineTooLong));
      return out;
    }
    // With no newline left, the rest of the body is the last line, so an answer need not end in a
    // newline.
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty()) continue;
    auto env = decodeEnvelope(line);
    // Lines that fail to decode are skipped without an error.
    if (env.ok()) out.envelopes.push_back(std::move(env.value()));
  }
  return out;
}

asio::awaitable<EnvelopeList> replayTopic(const Context& ctx, std::string zentoryWSURL, std::string zentoryAPIKey,
                                          std::string topic, int limit) {
  std::string body;
  {
    // The writer lives in its own block, which ends before body is moved into the request.
    json::Writer w(body);
    w.beginObject().key("direction").string("desc").key("limit").integer(limit).key("topic").string(topic).endObject();
  }
  auto resp = co_await hubRequest(ctx, zentoryWSURL, zentoryAPIKey, "POST", "/replay", std::move(body));
  if (!resp.ok()) co_return EnvelopeList{{}, resp.error()};
  // Any status other than 200 is an error naming the topic and the status; the body is not read.
  if (resp->status != 200) co_return EnvelopeList{{}, Error(fmt::format("replay {}: status {}", topic, resp->status))};
  co_return decodeEnvelopeLines(resp->body);
}

asio::awaitable<Result<std::vector<std::string>>> fetchOpenOrderIDs(const Context& ctx, std::string zentoryWSURL,
                                                                    std::string zentoryAPIKey, std::string baseTopic) {
  std::string body;
  {
    json::Writer w(body);
    w.beginObject().key("topic").string(baseTopic).endObject();
  }
  auto resp = co_await hubRequest(ctx, zentoryWSURL, zentoryAPIKey, "POST", "/orders/open", std::move(body));
  if (!resp.ok()) co_return resp.error();
  // Unlike replayTopic, the error quotes the answer body, trimmed and cut by clipText.
  if (resp->status != 200)
    co_return Error(
        fmt::format("orders/open {}: status {}: {}", baseTopic, resp->status, clipText(trimSpace(resp->body))));
  co_return json::decodeAs<std::vector<std::string>>(resp->body);
}

asio::awaitable<EnvelopeList> fetchOrderHistory(const Context& ctx, std::string zentoryWSURL,
                                                std::string zentoryAPIKey, std::string orderID) {
  std::string body;
  {
    json::Writer w(body);
    w.beginObject().key("order_id").string(orderID).endObject();
  }
  auto resp = co_await hubRequest(ctx, zentoryWSURL, zentoryAPIKey, "POST", "/orders/replay", std::move(body));
  if (!resp.ok()) co_return EnvelopeList{{}, resp.error()};
  if (resp->status != 200)
    co_return EnvelopeList{
        {}, Error(fmt::format("orders/replay {}: status {}: {}", orderID, resp->status, clipText(trimSpace(resp->body))))};
  co_return decodeEnvelopeLines(resp->body);
}

asio::awaitable<Result<std::vector<RouteConfig>>> fetchRoutes(const Context& ctx, const Config& cfg) {
  auto resp = co_await hubRequest(ctx, cfg.ZentoryWSURL, cfg.ZentoryAPIKey, "GET", "/routes", "");
  if (!resp.ok()) co_return resp.error();
  // There is no status check: an answer with any status is decoded as a route list, and only a
  // decode failure gives an error.
  co_return json::decodeAs<std::vector<RouteConfig>>(resp->body);
}

}  // namespace aster
