// Messages taken whole from the read buffer without a turn of the event loop: where frames end
// in a byte stream cut anywhere, where the upgrade answer's head ends, and which frames a
// client takes at once (plain final data frames, ASCII text) and which it leaves to the
// WebSocket library (control frames, fragments, non-ASCII text, masked frames from a server).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "support/tcp_fixtures.hpp"
#include "support/ws_key.hpp"
#include "net/websocket.hpp"
#include "net/ws_frames.hpp"

namespace aster::net {
namespace {

using testing::EnvGuard;
using testing::ScriptedServer;
using testing::runIo;
using testing::tcp;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// An unmasked frame with the given first byte (FIN, RSV, opcode) and payload.
std::string frame(int first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
  }
  return f.append(payload);
}

// The same masked with key.
std::string maskedFrame(int first, std::string_view payload, std::string_view key) {
  std::string plain = frame(first, payload);
  std::string f = plain.substr(0, plain.size() - payload.size());
  f[1] = static_cast<char>(0x80 | static_cast<unsigned char>(f[1]));
  f.append(key);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(WsFrames, HeadsOfEveryLengthEncoding) {
  struct Case {
    std::string name;
    std::string wire;
    bool fin;
    int rsv, opcode;
    bool masked;
    size_t headBytes;
    uint64_t payloadBytes;
  };
  const std::vector<Case> cases = {
      {"empty text", frame(0x81, ""), true, 0, 1, false, 2, 0},
      {"125 binary", frame(0x82, std::string(125, 'x')), true, 0, 2, false, 2, 125},
      {"126 in 16 bits", frame(0x81, std::string(126, 'x')), true, 0, 1, false, 4, 126},
      {"65535 in 16 bits", frame(0x81, std::string(65535, 'x')), true, 0, 1, false, 4, 65535},
      {"65536 in 64 bits", frame(0x81, std::string(65536, 'x')), true, 0, 1, false, 10, 65536},
      {"fragment", frame(0x01, "ab"), false, 0, 1, false, 2, 2},
      {"continuation", frame(0x80, "ab"), true, 0, 0, false, 2, 2},
      {"ping", frame(0x89, "p"), true, 0, 9, false, 2, 1},
      {"rsv1 (compressed)", frame(0xC1, "ab"), true, 4, 1, false, 2, 2},
      {"masked", maskedFrame(0x81, "abc", "WXYZ"), true, 0, 1, true, 6, 3},
      {"masked, 16-bit length", maskedFrame(0x81, std::string(300, 'q'), "WXYZ"), true, 0, 1, true, 8, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = wsframe::parseHead(u(c.wire), c.wire.size());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->fin, c.fin);
    EXPECT_EQ(h->rsv, c.rsv);
    EXPECT_EQ(h->opcode, c.opcode);
    EXPECT_EQ(h->masked, c.masked);
    EXPECT_EQ(h->headBytes, c.headBytes);
    EXPECT_EQ(h->payloadBytes, c.payloadBytes);
    if (c.masked) EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->mask), 4), "WXYZ");
    // A head cut short is not read.
    for (size_t n = 0; n < c.headBytes; ++n) EXPECT_FALSE(wsframe::parseHead(u(c.wire), n).has_value()) << n;
  }
}

TEST(WsFrames, CursorStopsAtEveryFrameEndWhereverTheStreamIsCut) {
  const std::vector<std::string> frames = {frame(0x81, "hello"), frame(0x81, ""), frame(0x89, "ping"),
                                           frame(0x82, std::string(300, 'b')),
                                           maskedFrame(0x81, "masked", "KEY1"), frame(0x01, "frag"),
                                           frame(0x80, std::string(70000, 'c'))};
  std::string stream;
  std::vector<size_t> ends;
  for (const auto& f : frames) {
    stream += f;
    ends.push_back(stream.size());
  }
  // Offered in pieces of every size from 1 byte to the whole: every frame end is reached exactly
  // (never crossed), and the cursor is between frames there and nowhere else.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{13}, size_t{64}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    wsframe::Cursor c;
    std::vector<size_t> seen;
    size_t pos = 0;
    while (pos < stream.size()) {
      const size_t offered = std::min(piece, stream.size() - pos);
      const size_t took = c.take(u(stream) + pos, offered);
      ASSERT_GE(took, 1u);
      ASSERT_LE(took, offered);
      pos += took;
      if (c.atBoundary()) seen.push_back(pos);
    }
    EXPECT_EQ(seen, ends);
  }
}

TEST(WsFrames, HttpHeadEndsAfterTheBlankLine) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nX: a\r\n\rb\r\nY: \r\r\n\r\n";
  const std::string stream = head + frame(0x81, "first");
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    wsframe::HeadEnd e;
    size_t pos = 0;
    while (!e.done()) {
      ASSERT_LT(pos, stream.size());
      pos += e.take(u(stream) + pos, std::min(piece, stream.size() - pos));
    }
    EXPECT_EQ(pos, head.size());
  }
}


// One step of the client: a buffered take (which may find nothing) or a read that waits.
struct Step {
  bool wait;             // read() instead of readBuffered()
  std::string expected;  // the message; for a buffered take, empty means "nothing taken"
  bool fails = false;    // read() ends with an error
};

struct Script {
  std::string name;
  std::string frames;  // sent by the server in the same write as its upgrade answer
  std::vector<Step> steps;
  std::string pongExpected;  // the payload of the pong the server must get, if any
};

TEST(WsBuffered, TakesPlainFramesAndLeavesTheRestToTheLibrary) {
  EnvGuard env;
  testing::clearProxyEnv(env);
  const std::string nonAscii = "caf\xC3\xA9";
  const std::vector<Script> scripts = {
      {"plain frames, a ping, a fragmented message, non-ASCII text",
       frame(0x81, "a1") + frame(0x81, "a2") + frame(0x82, "b3") + frame(0x89, "p") + frame(0x81, "a4") +
           frame(0x01, "f5") + frame(0x80, "f6") + frame(0x81, nonAscii) + frame(0x81, "a7") +
           frame(0x81, std::string(70000, 'L')),
       {{true, "a1"},
        {false, "a2"},
        {false, "b3"},
        {false, ""},  // a ping is next: the library answers it
        {true, "a4"},
        {false, ""},  // a fragment
        {true, "f5f6"},
        {false, ""},  // not all ASCII: the library checks its UTF-8
        {true, nonAscii},
        {false, "a7"},
        {false, ""},  // 70,000 bytes: not all in the 64 KiB buffer
        {true, std::string(70000, 'L')},
        {false, ""}},
       "p"},
      {"a masked frame from the server is the library's protocol error",
       frame(0x81, "a1") + maskedFrame(0x81, "bad", "MASK"),
       {{true, "a1"}, {false, ""}, {true, "", true}},
       ""},
      {"a compressed frame is the library's protocol error",
       frame(0x81, "a1") + frame(0xC1, "zz"),
       {{true, "a1"}, {false, ""}, {true, "", true}},
       ""},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    std::string pong;
    runIo([&](Executor ex) -> asio::awaitable<void> {
      ScriptedServer server(ex, [&](tcp::socket& s, int) -> asio::awaitable<void> {
        std::string buf;
        std::string head = co_await testing::readHead(s, buf);
        const std::string keyName = "Sec-WebSocket-Key: ";
        auto k = head.find(keyName);
        if (k == std::string::npos) co_return;
        k += keyName.size();
        std::string key = head.substr(k, head.find("\r\n", k) - k);
        std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + aster::testing::wsAcceptKey(key) + "\r\n\r\n" + sc.frames;
        co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        // The client's frames (the pong) until it goes.
        for (;;) {
          char b[4096];
          auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          buf.append(b, n);
          if (buf.size() >= 6 && (static_cast<unsigned char>(buf[0]) & 0x0F) == 0x0A) {
            const size_t len = static_cast<unsigned char>(buf[1]) & 0x7F;
            if (buf.size() >= 6 + len) {
              for (size_t i = 0; i < len; ++i) pong += static_cast<char>(buf[6 + i] ^ buf[2 + i % 4]);
              buf.erase(0, 6 + len);
            }
          }
        }
      });
      WsDialOptions opts;
      opts.readBufferBytes = 64 * 1024;
      auto d = co_await WsConn::dial(Context::background(ex), "ws://127.0.0.1:" + std::to_string(server.port()) + "/", opts);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) co_return;
      auto c = d.value();
      // Everything was sent in one write; the first read takes it all in.
      size_t n = 0;
      std::string msg;
      for (const auto& st : sc.steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        if (st.wait) {
          Status r = co_await c->read(msg);
          EXPECT_EQ(r.ok(), !st.fails) << (r.ok() ? "" : r.error().text);
          if (!st.fails) EXPECT_EQ(msg, st.expected);
        } else {
          const bool took = c->readBuffered(msg);
          EXPECT_EQ(took, !st.expected.empty());
          if (took) EXPECT_EQ(msg, st.expected);
        }
      }
      if (!sc.pongExpected.empty()) {
        for (int i = 0; i < 200 && pong.empty(); ++i) {
          asio::steady_timer t(ex, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      c->close();
      server.stop();
    });
    EXPECT_EQ(pong, sc.pongExpected);
  }
}

}  // namespace
}  // namespace aster::net
