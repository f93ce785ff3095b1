// The framing of one text message as batches write it, read back with the frame-head parser:
// every length form (7, 7+16, 7+64 bits) at its edges, with and without a client's mask.
#include <gtest/gtest.h>

#include <string>

#include "net/ws_frames.hpp"

namespace aster::net::wsframe {
namespace {

TEST(WsFrames, TextFramesReadBackWhole) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  struct Case {
    std::size_t len;
    std::size_t headBytes;  // unmasked
  } cases[] = {{0, 2}, {1, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70001, 10}};
  for (const auto& c : cases) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.len) + (masked ? " masked" : " plain"));
      std::string payload(c.len, '\0');
      for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>('a' + i % 26);
      std::string out = "x";  // appended to, not replaced
      appendFrame(out, payload, masked ? mask : nullptr);
      ASSERT_EQ(out.size(), 1 + frameSize(c.len, masked));
      const auto* p = reinterpret_cast<const unsigned char*>(out.data()) + 1;
      auto h = parseHead(p, out.size() - 1);
      ASSERT_TRUE(h);
      EXPECT_TRUE(h->fin);
      EXPECT_EQ(h->rsv, 0);
      EXPECT_EQ(h->opcode, 1);
      EXPECT_EQ(h->masked, masked);
      EXPECT_EQ(h->headBytes, c.headBytes + (masked ? 4 : 0));
      EXPECT_EQ(h->payloadBytes, c.len);
      std::string body = out.substr(1 + h->headBytes);
      if (masked) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->mask), 4),
                  std::string(reinterpret_cast<const char*>(mask), 4));
        for (std::size_t i = 0; i < body.size(); ++i)
          body[i] = static_cast<char>(body[i] ^ static_cast<char>(mask[i & 3]));
      }
      EXPECT_EQ(body, payload);
    }
  }
}

}  // namespace
}  // namespace aster::net::wsframe
