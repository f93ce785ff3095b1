#include <gtest/gtest.h>

#include <map>

#include "net/http.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace aster::net {
namespace {

TEST(Url, Components) {
  auto u = Url::parse("WSS://user:p%40ss@Hub.Example:8443/ws/x?a=1&b=%20#frag");
  ASSERT_TRUE(u.ok()) << u.error().text;
  EXPECT_EQ(u->scheme(), "wss");
  EXPECT_EQ(u->host(), "Hub.Example");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->effectivePort(), 8443);
  EXPECT_EQ(u->user(), "user");
  EXPECT_EQ(u->password(), "p@ss");
  EXPECT_EQ(u->encodedPath(), "/ws/x");
  EXPECT_EQ(u->encodedQuery(), "a=1&b=%20");
  EXPECT_EQ(u->target(), "/ws/x?a=1&b=%20");
  EXPECT_EQ(u->hostPort(), "Hub.Example:8443");
}

TEST(Url, DefaultsAndIPv6) {
  struct Case {
    const char* url;
    uint16_t port;
    const char* hostPort;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://h", 80, "h:80", "h", "/"},
      {"ws://h/p", 80, "h:80", "h", "/p"},
      {"https://h?x=1", 443, "h:443", "h", "/?x=1"},
      {"wss://h:9/", 9, "h:9", "h:9", "/"},
      {"http://[::1]:8080/a", 8080, "[::1]:8080", "[::1]:8080", "/a"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->effectivePort(), c.port) << c.url;
    EXPECT_EQ(u->hostPort(), c.hostPort) << c.url;
    EXPECT_EQ(u->authorityHost(), c.authority) << c.url;
    EXPECT_EQ(u->target(), c.target) << c.url;
  }
}

TEST(Url, ChangeSchemeAndPath) {
  auto u = Url::parse("wss://k@hub:8443/ws?x=1#f");
  ASSERT_TRUE(u.ok());
  u->setScheme("https").setEncodedPath("").removeQuery();
  EXPECT_EQ(u->str(), "https://k@hub:8443#f");
  u->setEncodedPath("/replay").removeFragment();
  EXPECT_EQ(u->str(), "https://k@hub:8443/replay");
  u->setEncodedQuery("a=b");
  EXPECT_EQ(u->str(), "https://k@hub:8443/replay?a=b");
}

TEST(Url, Invalid) {
  for (const char* s : {"", "no scheme", "http://[::1", "://x"}) {
    auto u = Url::parse(s);
    EXPECT_FALSE(u.ok()) << s;
  }
}

TEST(Url, QueryEscape) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
  EXPECT_EQ(queryEscape("é\x01"), "%C3%A9%01");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(Http, FormBodyAndHeaders) {
  EXPECT_EQ(formBody({{"symbol", "BTCUSDT"}, {"note", "a b&c"}}), "symbol=BTCUSDT&note=a+b%26c");
  EXPECT_EQ(formBody({}), "");
  HttpHeaders h = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(headerValue(h, "content-type"), "text/plain");
  EXPECT_EQ(headerValue(h, "X-a"), "1");
  EXPECT_EQ(headerValue(h, "missing"), "");
  EXPECT_TRUE(hasHeader(h, "X-A"));
}

TEST(Http, SplitLines) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\n  \nb\r\n", {"a", "", "  ", "b"}},
      {"\n", {""}},
      {"x\r", {"x\r"}},  // a carriage return is dropped only before a newline
  };
  for (const auto& c : cases) {
    auto got = splitLines(c.body);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, c.lines) << c.body;
  }
}

TEST(Proxy, Loopback) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "api.localhost"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"example.com", "10.0.0.1", "128.0.0.1", "localhost.example", "::2", ""})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

TEST(Proxy, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    uint16_t port;
    bool match;
  } cases[] = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {" other.org , Example.COM ", "api.example.com", 80, true},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"", "example.com", 443, false},
      {",,", "example.com", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.match) << c.list << " / " << c.host << ":" << c.port;
}

TEST(Proxy, Selection) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* want;  // proxy URL, "" for direct, "!" for an error
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "ex.com", 443, "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "wss", "ex.com", 443, "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http", "ex.com", 80, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "ws", "ex.com", 80, ""},
      {{{"HTTP_PROXY", "http://q:8080"}}, "ws", "ex.com", 80, "http://q:8080"},
      {{{"http_proxy", "q:8080"}}, "http", "ex.com", 80, "http://q:8080"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "https", "ex.com", 443, "http://a:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, "https", "ex.com", 443, "http://b:2"},
      {{{"HTTPS_PROXY", "http://u:pw@p:3128"}}, "https", "ex.com", 443, "http://u:pw@p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "127.0.0.1", 443, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "localhost", 443, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "::1", 443, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "ex.com"}}, "https", "api.ex.com", 443, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "*"}}, "https", "ex.com", 443, ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "other.com"}}, "https", "ex.com", 443, "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "ex.com:8443"}}, "https", "ex.com", 443, "http://p:3128"},
      {{}, "https", "ex.com", 443, ""},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "https", "ex.com", 443, "!"},
      {{{"HTTPS_PROXY", "http://[bad"}}, "https", "ex.com", 443, "!"},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto r = proxyFor(c.scheme, c.host, c.port, env);
    std::string want = c.want;
    if (want == "!") {
      EXPECT_FALSE(r.ok()) << c.scheme << "://" << c.host;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value() ? r.value()->str() : std::string(), want) << c.scheme << "://" << c.host;
  }
}

TEST(Proxy, ErrorsNeverShowCredentials) {
  struct Case {
    std::string var, value;
    std::string want;
  } cases[] = {
      {"HTTPS_PROXY", "http://alice:s3cretPass@[bad", "invalid proxy address http://a***:***@[bad"},
      {"HTTPS_PROXY", "alice:s3cretPass@", "invalid proxy address a***:***@"},
      {"https_proxy", "http://alice:s3cretPass@:3128", "invalid proxy address http://a***:***@:3128"},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* n) -> std::optional<std::string> {
      if (c.var == n) return c.value;
      return std::nullopt;
    };
    auto r = proxyFor("https", "ex.com", 443, env);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().text.find("s3cretPass"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text, c.want);
  }
  auto u = Url::parse("https://bob:hunter2hunter2@[::1");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text.find("hunter2"), std::string::npos) << u.error().text;
  EXPECT_TRUE(u.error().text.starts_with("parse https://***:***@[::1: ")) << u.error().text;
}

}  // namespace
}  // namespace aster::net
