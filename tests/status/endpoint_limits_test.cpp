// The operators' endpoint on loopback: the bounds that keep it from hurting the order path
// (connections, deadlines, bodies), HEAD, and an accept that finds no descriptor. Deadlines are
// injected short; no test asserts a speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "status/endpoint.hpp"
#include "support/io_thread.hpp"

using namespace aster;
using namespace std::chrono_literals;

namespace {

// A blocking client socket; reads give up after 5 s so that a fault fails the test instead of
// hanging it.
class Client {
 public:
  explicit Client(uint16_t port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connectNow) connect();
  }
  bool connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything up to the peer's close; nullopt when the 5 s ran out first.
  std::optional<std::string> readToClose() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
      out.append(buf, size_t(n));
    }
  }
  // At least n bytes, or what came before the close or the 5 s.
  std::string readAtLeast(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }

 private:
  uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
};

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The endpoint on its own event-loop thread, as in the service; the test asks it for its counts
// on that thread.
class Served {
 public:
  explicit Served(MetricsEndpointOptions opts) : ep_(io_.executor(), reg_, opts) {
    log::setSink([this](std::string_view l) { lines_.emplace_back(l); });
    port_ = io_.call([this] { return ep_.listen("127.0.0.1", 0).value(); });
  }
  ~Served() {
    stop();
    log::setSink(nullptr);
  }
  // Stops the loop; the log lines are the test's to read from then on.
  const std::vector<std::string>& stop() {
    io_.stop();
    return lines_;
  }
  uint16_t port() const { return port_; }

  template <class F>
  auto onLoop(F f) {
    return io_.call(std::move(f));
  }
  size_t open() {
    return onLoop([this] { return ep_.server().connectionsOpen(); });
  }
  uint64_t refused() {
    return onLoop([this] { return ep_.server().connectionsRefused(); });
  }
  // The endpoint's own refusals of a reason, as /metrics shows them.
  std::string refusedBy(std::string_view reason) {
    const std::string series = fmt::format("aster_metrics_endpoint_refused_total{{reason=\"{}\"}} ", reason);
    const std::string text = onLoop([this] { return reg_.scrape(); });
    const size_t at = text.find(series);
    if (at == std::string::npos) return "absent";
    return text.substr(at + series.size(), text.find('\n', at) - at - series.size());
  }
  uint64_t acceptErrors() {
    return onLoop([this] { return ep_.server().acceptErrors(); });
  }
  // Waits (at most 5 s) for a log line holding part: some are written after the client already
  // saw the close.
  bool waitLine(std::string_view part) {
    for (int i = 0; i < 500; ++i) {
      if (onLoop([&] { return contains(lines_, part); })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits (at most 5 s) until the endpoint holds n connections.
  bool waitOpen(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (open() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  aster::testing::IoThread io_;
  metrics::Registry reg_;
  MetricsEndpoint ep_;
  std::vector<std::string> lines_;
  uint16_t port_ = 0;
};

MetricsEndpointOptions longDeadlines() {
  MetricsEndpointOptions o;
  o.requestTimeout = 60s;
  o.idleTimeout = 60s;
  return o;
}

TEST(EndpointLimits, DefaultsAreTheDocumentedBounds) {
  MetricsEndpointOptions o;
  EXPECT_EQ(o.maxConnections, 32u);
  EXPECT_EQ(o.requestTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.idleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.maxBodyBytes, 1024u);
}

// At the limit a new connection is closed without a byte; once one ends, the next is served.
TEST(EndpointLimits, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  auto o = longDeadlines();
  o.maxConnections = 3;
  Served s(o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(s.port()));
  ASSERT_TRUE(s.waitOpen(3));

  Client extra(s.port());
  ASSERT_TRUE(extra.connected());
  EXPECT_EQ(extra.readToClose(), std::string());  // closed well before any deadline
  EXPECT_EQ(s.refused(), 1u);
  EXPECT_EQ(s.refusedBy("too_many_connections"), "1");

  held[0]->close();
  ASSERT_TRUE(s.waitOpen(2));
  Client next(s.port());
  next.send("GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = next.readToClose();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
  held.clear();
  const auto& lines = s.stop();
  EXPECT_TRUE(contains(lines, "server: 3 connections open, the most allowed: closing new ones until one ends"));
}

// A request begun and not finished is cut at its deadline; a connection with nothing under way
// at the idle limit, before a first request and after one.
TEST(EndpointLimits, DeadlinesEndSlowAndIdleConnections) {
  {
    auto o = longDeadlines();
    o.requestTimeout = 200ms;
    Served s(o);
    Client c(s.port());
    c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n");  // the blank line never comes
    EXPECT_EQ(c.readToClose(), std::string());
    EXPECT_TRUE(s.waitLine("server: a request not read in 200ms: connection closed"));
    EXPECT_EQ(s.refusedBy("request_timeout"), "1");
  }
  {
    auto o = longDeadlines();
    o.idleTimeout = 200ms;
    Served s(o);
    Client silent(s.port());
    EXPECT_EQ(silent.readToClose(), std::string());
    Client kept(s.port());
    kept.send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = kept.readToClose();  // answered, kept alive, then closed when idle
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("\r\n\r\nstarting"), std::string::npos) << *answer;
    // Closing an idle connection refuses nothing.
    for (const char* reason : {"too_many_connections", "body_too_large", "request_timeout"})
      EXPECT_EQ(s.refusedBy(reason), "0") << reason;
  }
}

// A body over the limit is refused with 413: unread when its length is announced, cut at the
// limit when it comes in chunks.
TEST(EndpointLimits, LargeBodiesAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"at the limit", "GET /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a'),
       "HTTP/1.1 503 "},
      {"announced over it", "GET /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413 "},
      {"announced huge", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked over it",
       "GET /readyz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" + std::string(1025, 'a') + "\r\n",
       "HTTP/1.1 413 "},
  };
  Served s(longDeadlines());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    cl.send(c.request);
    std::string head = cl.readAtLeast(13);
    EXPECT_EQ(head.substr(0, 13), c.status) << head;
    if (c.status == "HTTP/1.1 413 ") {
      auto rest = cl.readToClose();  // and the connection is closed
      ASSERT_TRUE(rest);
      EXPECT_NE((head + *rest).find("Connection: close\r\n"), std::string::npos) << head + *rest;
    }
  }
  EXPECT_EQ(s.refusedBy("body_too_large"), "3");
  EXPECT_TRUE(contains(s.stop(), "server: request body over 1024 bytes refused"));
}

// HEAD answers the headers a GET would, Content-Length included, and no body: the next answer
// on the connection follows the headers at once.
TEST(EndpointLimits, HeadIsAnsweredWithoutABody) {
  Served s(longDeadlines());
  Client c(s.port());
  c.send("HEAD /readyz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto both = c.readToClose();
  ASSERT_TRUE(both);
  const std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: 8\r\n\r\n";
  EXPECT_EQ(both->rfind(head + "HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *both;
  EXPECT_EQ(both->substr(both->size() - 8), "starting");
}

// With no descriptor left the accept fails: the log says so, and the waiting connection is
// served once descriptors are free again.
// Every descriptor of the process taken, under a low limit; all given back at the end.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() { release(); }
  bool full() const { return full_; }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> fds_;
  bool full_ = false;
};

TEST(EndpointLimits, RunningOutOfDescriptorsIsLoggedAsSuch) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' own checks need descriptors, so with none left they report errors of their
  // own; the release build runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
#endif
  Served s(longDeadlines());
  Client c(s.port(), false);  // its descriptor exists before the table is full
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.full());
    ASSERT_TRUE(c.connect());  // the kernel completes it; the endpoint cannot accept it
    c.send("GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i) {
      std::this_thread::sleep_for(10ms);
      failed = s.acceptErrors() > 0;
    }
    EXPECT_TRUE(failed);
  }
  // Descriptors free again: the retry accepts the waiting connection.
  auto answer = c.readToClose();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
  const auto& lines = s.stop();
  EXPECT_TRUE(contains(lines, "server: accept: too many open files (the process is out of file descriptors) — retrying in 5ms"))
      << (lines.empty() ? std::string("no log line") : lines.front());
}

TEST(EndpointLimits, AcceptErrorTexts) {
  EXPECT_EQ(net::acceptErrorText(boost::system::error_code(EMFILE, boost::system::system_category())),
            "too many open files (the process is out of file descriptors)");
  EXPECT_EQ(net::acceptErrorText(boost::system::error_code(ENFILE, boost::system::system_category())),
            "too many open files in the system (the system is out of file descriptors)");
  EXPECT_EQ(net::acceptErrorText(boost::system::error_code(ENOBUFS, boost::system::system_category())),
            "No buffer space available");
}

}  // namespace
