// The bytes of a request as the client writes them: the head is built by the client itself,
// once per request into the connection's buffer, and must be what the HTTP library's own
// serializer makes of the same request (the form every peer has seen so far).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <sstream>

#include "support/tcp_fixtures.hpp"
#include "support/co.hpp"
#include "net/http.hpp"

namespace aster::net {
namespace {

using testing::EnvGuard;
using testing::runIo;
using testing::ScriptedServer;

// The library's serialization of a request built field by field.
std::string libraryBytes(const HttpRequest& req, std::string_view target, std::string_view host) {
  namespace http = boost::beast::http;
  http::request<http::string_body> msg;
  if (auto verb = http::string_to_verb(req.method); verb != http::verb::unknown)
    msg.method(verb);
  else
    msg.method_string(req.method);
  msg.target(target);
  msg.version(11);
  if (!hasHeader(req.headers, "Host")) msg.set(http::field::host, host);
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  const bool sendsBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  msg.body() = req.body;
  if (sendsBody) msg.prepare_payload();
  std::ostringstream os;
  os << msg;
  return os.str();
}

size_t contentLength(std::string_view head) {
  const auto at = head.find("Content-Length: ");
  if (at == std::string_view::npos) return 0;
  size_t n = 0;
  const char* p = head.data() + at + 16;
  std::from_chars(p, head.data() + head.size(), n);
  return n;
}

TEST(HttpRequestBytes, HeadAndBodyAsTheLibraryWritesThem) {
  EnvGuard env;
  testing::clearProxyEnv(env);
  runIo([](Executor ex) -> asio::awaitable<void> {
    // One keep-alive connection: every request's bytes as they arrive, each answered empty.
    std::vector<std::string> got;
    ScriptedServer server(ex, [&](testing::tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      for (;;) {
        std::string head = co_await testing::readHead(s, buf);
        if (head.empty()) co_return;
        const size_t n = contentLength(head);
        if (buf.size() < n) {
          auto [ec, k] = co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(n - buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
        got.push_back(head + buf.substr(0, n));
        buf.erase(0, n);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      }
    });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string base = "http://" + host;
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
      HttpRequest req;
      std::string target;
    };
    std::vector<Case> cases = {
        // The first request of an origin, then the same origin again.
        {{"GET", base + "/fapi/v3/order?symbol=BTCUSDT&orderId=7", {}, "", {}}, "/fapi/v3/order?symbol=BTCUSDT&orderId=7"},
        {{"GET", base + "/fapi/v3/openOrders?symbol=ETHUSDT", {}, "", {}}, "/fapi/v3/openOrders?symbol=ETHUSDT"},
        {{"POST", base + "/fapi/v3/order", {{"Content-Type", form}}, "symbol=BTCUSDT&side=BUY&signature=0xab", {}},
         "/fapi/v3/order"},
        {{"POST", base + "/fapi/v3/listenKey", {}, "", {}}, "/fapi/v3/listenKey"},
        {{"PUT", base + "/fapi/v3/listenKey", {{"Content-Type", form}}, "listenKey=abc", {}}, "/fapi/v3/listenKey"},
        {{"DELETE", base + "/fapi/v3/order?symbol=BTCUSDT&origClientOrderId=c1", {}, "", {}},
         "/fapi/v3/order?symbol=BTCUSDT&origClientOrderId=c1"},
        {{"PATCH", base + "/p", {}, "", {}}, "/p"},
        {{"OPTIONS", base + "/o", {}, "", {}}, "/o"},
        // Escapes and fragments go through the URL parser.
        {{"GET", base + "/q?x=a%20b&y=%2B", {}, "", {}}, "/q?x=a%20b&y=%2B"},
        {{"GET", base + "/f?a=1#frag", {}, "", {}}, "/f?a=1"},
        // No path.
        {{"GET", base, {}, "", {}}, "/"},
        {{"GET", base + "?a=1", {}, "", {}}, "/?a=1"},
        // The caller's headers in their order; a Host of its own; a length of its own replaced.
        {{"GET", base + "/h", {{"X-First", "1"}, {"Authorization", "Bearer k"}, {"X-Second", "2"}}, "", {}}, "/h"},
        {{"GET", base + "/h", {{"Host", "example.test"}}, "", {}}, "/h"},
        {{"POST", base + "/l", {{"Content-Length", "99"}, {"X-After", "1"}}, "abc", {}}, "/l"},
    };
    HttpClient client(ex);
    auto ctx = Context::background(ex);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.req.method + " " + c.req.url);
      auto r = co_await client.request(ctx, c.req);
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, 200);
      CO_ASSERT_TRUE(got.size() == i + 1);
      EXPECT_EQ(got[i], libraryBytes(c.req, c.target, host));
    }
    EXPECT_EQ(server.connections(), 1);
  });
}

}  // namespace
}  // namespace aster::net
