// Batched writes (several ready messages as consecutive frames in one socket write) and the read
// buffer that takes many frames per socket read: exact frames on the wire from both sides, the
// byte budget, order, Beast's own control frames beside a batch, and the deadline.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "core/queue.hpp"
#include "support/tcp_fixtures.hpp"
#include "support/ws_key.hpp"
#include "net/server.hpp"
#include "net/testcerts.hpp"
#include "net/websocket.hpp"

namespace aster::net {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::runIo;
using testing::tcp;

class WsBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnv(env); }
  EnvGuard env;
};

// A payload of n bytes that shows where it is cut or reordered.
std::string payload(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// One frame as read off the wire.
struct WireFrame {
  unsigned char first = 0;  // FIN, RSV and opcode
  bool masked = false;
  std::string head;         // the header bytes as sent (masking key included)
  std::string key;          // 4 bytes when masked
  std::string payload;      // unmasked
};

// Reads one frame from a raw socket.
asio::awaitable<std::optional<WireFrame>> readFrame(tcp::socket& s, std::string& buf) {
  auto need = [&](size_t n) -> asio::awaitable<bool> {
    while (buf.size() < n) {
      char tmp[65536];
      auto [ec, got] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buf.append(tmp, got);
    }
    co_return true;
  };
  if (!co_await need(2)) co_return std::nullopt;
  WireFrame f;
  f.first = static_cast<unsigned char>(buf[0]);
  f.masked = (static_cast<unsigned char>(buf[1]) & 0x80) != 0;
  uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (!co_await need(4)) co_return std::nullopt;
    len = (static_cast<uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
    head = 4;
  } else if (len == 127) {
    if (!co_await need(10)) co_return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    head = 10;
  }
  if (f.masked) head += 4;
  if (!co_await need(head + len)) co_return std::nullopt;
  f.head = buf.substr(0, head);
  if (f.masked) f.key = buf.substr(head - 4, 4);
  f.payload = buf.substr(head, len);
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  buf.erase(0, head + len);
  co_return f;
}


// The sizes where the length encoding changes, each with the header a server writes for it.
struct LengthCase {
  size_t len;
  std::string head;
};
const std::vector<LengthCase> kLengthCases = {
    {0, bytes({0x81, 0x00})},
    {1, bytes({0x81, 0x01})},
    {125, bytes({0x81, 0x7D})},
    {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
    {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
    {65536, bytes({0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
};

TEST_F(WsBatchTest, ServerFramesOnTheWireExactly) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    std::vector<std::string> texts;
    for (size_t i = 0; i < kLengthCases.size(); ++i) texts.push_back(payload(kLengthCases[i].len, static_cast<char>('a' + i)));
    std::optional<WsConn::Counters> before, after;
    server.setWebSocketHandler(nullptr, [&](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
      before = c->counters();
      EXPECT_TRUE((co_await c->writeBatch(std::span<const std::string>(texts))).ok());
      after = c->counters();
      (void)co_await c->read();
    });
    EXPECT_TRUE(server.listen().ok());

    // A raw client: the upgrade by hand, then the bytes exactly as they come.
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), asio::use_awaitable);
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::string buf;
    auto head = co_await testing::readHead(s, buf);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    std::string expected;
    for (size_t i = 0; i < kLengthCases.size(); ++i) expected += kLengthCases[i].head + texts[i];
    while (buf.size() < expected.size()) {
      char tmp[65536];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buf.append(tmp, n);
    }
    EXPECT_EQ(buf.size(), expected.size());
    EXPECT_TRUE(buf == expected) << "the frames differ from the expected bytes";
    EXPECT_TRUE(before && after);
    if (before && after) {
      // 0+1+125+126 and their headers fit one write; 65535 and 65536 each exceed what is left.
      EXPECT_EQ(after->socketWrites - before->socketWrites, 3u);
      EXPECT_EQ(after->messagesWritten - before->messagesWritten, texts.size());
    }
    s.close();
    server.stop();
  });
}

TEST_F(WsBatchTest, ClientFramesAreMaskedWithFreshKeys) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    std::vector<WireFrame> got;
    testing::ScriptedServer raw(ex, [&](tcp::socket& s, int) -> asio::awaitable<void> {
      std::string buf;
      auto head = co_await testing::readHead(s, buf);
      auto k = head.find("Sec-WebSocket-Key: ");
      std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + aster::testing::wsAcceptKey(key) + "\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      for (size_t i = 0; i < kLengthCases.size(); ++i) {
        auto f = co_await readFrame(s, buf);
        if (!f) break;
        got.push_back(*f);
      }
      co_await testing::drain(s);
    });
    auto d = co_await WsConn::dial(Context::background(ex), "ws://127.0.0.1:" + std::to_string(raw.port()) + "/");
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text);
    if (!d.ok()) co_return;
    auto c = d.value();
    std::vector<std::string> texts;
    for (size_t i = 0; i < kLengthCases.size(); ++i) texts.push_back(payload(kLengthCases[i].len, static_cast<char>('A' + i)));
    EXPECT_TRUE((co_await c->writeBatch(std::span<const std::string>(texts))).ok());
    auto ctx = Context::background(ex);
    for (int i = 0; i < 400 && got.size() < texts.size(); ++i) co_await sleepFor(ctx, 5ms);
    EXPECT_EQ(got.size(), texts.size());
    std::set<std::string> keys;
    for (size_t i = 0; i < got.size() && i < texts.size(); ++i) {
      SCOPED_TRACE("length " + std::to_string(kLengthCases[i].len));
      EXPECT_EQ(got[i].first, 0x81);
      EXPECT_TRUE(got[i].masked);
      // The server's header with the mask bit set, then the key.
      std::string head = kLengthCases[i].head;
      head[1] = static_cast<char>(head[1] | 0x80);
      EXPECT_EQ(got[i].head.substr(0, head.size()), head);
      EXPECT_EQ(got[i].head.size(), head.size() + 4);
      EXPECT_TRUE(got[i].payload == texts[i]);
      keys.insert(got[i].key);
    }
    EXPECT_EQ(keys.size(), got.size()) << "a masking key was used twice";
    c->close();
    raw.stop();
  });
}

TEST_F(WsBatchTest, BudgetGroupsWholeFramesInOrder) {
  // Server frames: a 2-byte header below 126 bytes, 4 bytes up to 65535.
  struct Case {
    std::vector<size_t> sizes;
    size_t budget;
    uint64_t writes;
  } cases[] = {
      {{}, 100, 0},
      {{10, 10, 10}, 100, 1},
      {{40, 40, 10}, 96, 1},       // 42 + 42 + 12 is the budget exactly
      {{40, 40, 11}, 96, 2},       // one byte over: the third frame starts the next write
      {{60, 60}, 100, 2},
      {{200}, 100, 1},             // larger than the budget: alone
      {{10, 200, 10}, 100, 3},
      {{30000, 30000, 30000}, WsConn::kBatchBudget, 2},  // 2 x 30004 fit 64 KiB, a third does not
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE("case of " + std::to_string(cs.sizes.size()) + " messages, budget " + std::to_string(cs.budget));
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServer server(ex);
      std::vector<std::string> texts;
      for (size_t i = 0; i < cs.sizes.size(); ++i) texts.push_back(payload(cs.sizes[i], static_cast<char>('a' + i)));
      texts.push_back("end");  // sent on its own after the batch
      std::optional<uint64_t> writes, messages;
      server.setWebSocketHandler(nullptr, [&](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
        auto before = c->counters();
        EXPECT_TRUE(
            (co_await c->writeBatch(std::span<const std::string>(texts.data(), cs.sizes.size()), std::nullopt, cs.budget))
                .ok());
        auto after = c->counters();
        writes = after.socketWrites - before.socketWrites;
        messages = after.messagesWritten - before.messagesWritten;
        EXPECT_TRUE((co_await c->write(texts.back())).ok());
        (void)co_await c->read();
      });
      EXPECT_TRUE(server.listen().ok());
      auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/");
      EXPECT_TRUE(d.ok());
      if (!d.ok()) co_return;
      auto c = d.value();
      std::vector<std::string> got;
      for (;;) {
        auto m = co_await c->read();
        if (!m.ok()) break;
        got.push_back(m.value());
        if (got.back() == "end") break;
      }
      EXPECT_TRUE(got == texts) << "messages lost, cut or reordered";
      EXPECT_EQ(writes, cs.writes);
      EXPECT_EQ(messages, cs.sizes.size());
      c->close();
      server.stop();
    });
  }
}

TEST_F(WsBatchTest, ReadBufferTakesEveryFrameThatArrived) {
  // 100 frames of 42 bytes come in one socket write. Without a buffer of its own the client reads
  // at most about 1.5 KB at a time; with one, everything that arrived comes in one read.
  for (size_t buffer : {size_t{0}, size_t{64 * 1024}}) {
    SCOPED_TRACE("read buffer " + std::to_string(buffer));
    runIo([&](Executor ex) -> asio::awaitable<void> {
      HttpServer server(ex);
      std::vector<std::string> texts;
      for (int i = 0; i < 100; ++i) texts.push_back(fmt::format("message {:031d}", i));
      server.setWebSocketHandler(nullptr, [&](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
        auto go = co_await c->read();  // the client is reading by then
        if (!go.ok()) co_return;
        EXPECT_TRUE((co_await c->writeBatch(std::span<const std::string>(texts))).ok());
        (void)co_await c->read();
      });
      EXPECT_TRUE(server.listen().ok());
      WsDialOptions opts;
      opts.readBufferBytes = buffer;
      auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/", opts);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) co_return;
      auto c = d.value();
      EXPECT_TRUE((co_await c->write("go")).ok());
      auto before = c->counters();
      std::vector<std::string> got;
      while (got.size() < texts.size()) {
        auto m = co_await c->read();
        if (!m.ok()) break;
        got.push_back(m.value());
      }
      auto after = c->counters();
      EXPECT_TRUE(got == texts);
      EXPECT_EQ(after.messagesRead - before.messagesRead, texts.size());
      if (buffer == 0) {
        EXPECT_GE(after.socketReads - before.socketReads, 3u);
      } else {
        EXPECT_EQ(after.socketReads - before.socketReads, 1u);
      }
      c->close();
      server.stop();
    });
  }
}

TEST_F(WsBatchTest, BatchesAndPongsShareTheWireWithoutCuttingEachOther) {
  // The batch writer's peer pings it all the time: its WebSocket library answers each ping from
  // inside its read, while batches are on their way. Every message must arrive whole and in
  // order, and every pong too. Both roles (a client masks), over plain TCP and TLS, with and
  // without read buffers on both ends.
  auto pki = makeTestPki();
  ASSERT_TRUE(pki.ok());
  EnvGuard g;
  g.set("SSL_CERT_FILE", pki->caFile);
  constexpr int kBatches = 40, kPerBatch = 100, kPings = 300;
  struct Case {
    bool secure;
    bool serverWrites;
    size_t readBuffer;
  };
  std::vector<Case> cases;
  for (bool secure : {false, true})
    for (bool serverWrites : {true, false})
      for (size_t readBuffer : {size_t{0}, size_t{64 * 1024}}) cases.push_back({secure, serverWrites, readBuffer});
  for (const auto& [secure, serverWrites, readBuffer] : cases) {
    {
      SCOPED_TRACE(std::string(secure ? "tls" : "plain") + (serverWrites ? ", server writes" : ", client writes") +
                   ", read buffer " + std::to_string(readBuffer));
      runIo([&](Executor ex) -> asio::awaitable<void> {
        auto ctx = Context::background(ex);
        // The writer reads all along (its library answers the pings there) while it writes its
        // batches; once the pinger says it is done, "end" follows every pong.
        auto writer = [&](std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
          auto pinged = std::make_shared<bool>(false);
          asio::co_spawn(
              ex, [c, pinged]() -> asio::awaitable<void> {
                for (;;) {
                  auto m = co_await c->read();
                  if (!m.ok()) break;
                  if (m.value() == "pinged") *pinged = true;
                }
              },
              asio::detached);
          for (int b = 0; b < kBatches; ++b) {
            std::vector<std::string> texts;
            for (int i = 0; i < kPerBatch; ++i) texts.push_back(fmt::format("{}:{}:{}", b, i, payload(50 + (i * 97) % 900, 'a')));
            EXPECT_TRUE((co_await c->writeBatch(std::span<const std::string>(texts), Clock::now() + 10s)).ok());
          }
          for (int i = 0; i < 2000 && !*pinged; ++i) co_await sleepFor(ctx, 5ms);
          EXPECT_TRUE(*pinged);
          EXPECT_TRUE((co_await c->write("end")).ok());
        };
        int messages = 0, badOrder = 0, pongs = 0;
        auto pinger = [&](std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
          c->setPongHandler([&](std::string_view) { ++pongs; });
          asio::co_spawn(
              ex, [c]() -> asio::awaitable<void> {
                for (int i = 0; i < kPings; ++i)
                  if (!(co_await c->ping("p" + std::to_string(i))).ok()) co_return;
                (void)co_await c->write("pinged");
              },
              asio::detached);
          for (int expect = 0;; ++expect) {
            auto m = co_await c->read();
            if (!m.ok() || m.value() == "end") break;
            const int b = expect / kPerBatch, i = expect % kPerBatch;
            if (m.value() != fmt::format("{}:{}:{}", b, i, payload(50 + (i * 97) % 900, 'a'))) ++badOrder;
            ++messages;
          }
        };
        HttpServerOptions so;
        if (secure) so.tls = pki->server;
        so.wsReadBufferBytes = readBuffer;
        HttpServer server(ex, so);
        bool serverDone = false;
        server.setWebSocketHandler(nullptr, [&](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
          if (serverWrites) {
            co_await writer(c);
            while (!c->isClosed()) co_await sleepFor(ctx, 5ms);  // until the client has read it all
          } else {
            co_await pinger(c);
          }
          serverDone = true;
        });
        EXPECT_TRUE(server.listen().ok());
        WsDialOptions dopts;
        dopts.readBufferBytes = readBuffer;
        auto d = co_await WsConn::dial(ctx, server.url(secure ? "wss" : "ws") + "/", dopts);
        EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text);
        if (!d.ok()) co_return;
        auto c = d.value();
        if (serverWrites) {
          c->setReadDeadline(Clock::now() + 20s);
          co_await pinger(c);
        } else {
          co_await writer(c);
          for (int i = 0; i < 2000 && !serverDone; ++i) co_await sleepFor(ctx, 5ms);
        }
        EXPECT_EQ(messages, kBatches * kPerBatch);
        EXPECT_EQ(badOrder, 0);
        EXPECT_EQ(pongs, kPings);
        c->close();
        server.stop();
      });
    }
  }
}

// A batch the socket takes at once is written in the writer's turn: a handler posted just
// before has not run when the write returns (no pass of the executor, no deadline timer set and
// cancelled), and the frames arrive whole.
TEST_F(WsBatchTest, ABatchTheSocketTakesAtOnceIsWrittenInTheWritersTurn) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    std::vector<std::string> got;
    server.setWebSocketHandler(nullptr, [&](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await c->read();
        if (!m.ok()) break;
        got.push_back(m.value());
      }
    });
    EXPECT_TRUE(server.listen().ok());
    auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/");
    EXPECT_TRUE(d.ok());
    if (!d.ok()) co_return;
    auto c = d.value();
    const std::vector<std::string> texts = {"relaying", payload(3000, 'a'), "last"};
    bool passed = false;
    asio::post(ex, [&] { passed = true; });
    auto st = co_await c->writeBatch(std::span<const std::string>(texts), Clock::now() + 5s);
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(passed) << "the write waited for a pass of the executor";
    auto ctx = Context::background(ex);
    for (int i = 0; i < 400 && got.size() < texts.size(); ++i) co_await sleepFor(ctx, 5ms);
    EXPECT_EQ(got, texts);
    c->close();
    server.stop();
  });
}

TEST_F(WsBatchTest, DeadlineWhenThePeerStopsReading) {
  runIo([](Executor ex) -> asio::awaitable<void> {
    HttpServer server(ex);
    server.setWebSocketHandler(nullptr, [](std::shared_ptr<WsConn> c, HttpServerRequest) -> asio::awaitable<void> {
      auto ctx = Context::background(co_await asio::this_coro::executor);
      while (!c->isClosed()) co_await sleepFor(ctx, 10ms);
    });
    EXPECT_TRUE(server.listen().ok());
    auto d = co_await WsConn::dial(Context::background(ex), server.url("ws") + "/");
    EXPECT_TRUE(d.ok());
    if (!d.ok()) co_return;
    auto c = d.value();
    // Far more than the socket buffers hold.
    std::vector<std::string> texts(64, std::string(1024 * 1024, 'x'));
    auto st = co_await c->writeBatch(std::span<const std::string>(texts), Clock::now() + 100ms);
    EXPECT_FALSE(st.ok());
    if (!st.ok()) EXPECT_EQ(st.error().text, "i/o timeout");
    EXPECT_TRUE(c->isClosed());
    server.stop();
  });
}

}  // namespace
}  // namespace aster::net
