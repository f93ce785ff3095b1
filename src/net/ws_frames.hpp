#pragma once
// WebSocket frame boundaries in a byte stream, without sockets: the head of a frame read from
// memory, and a cursor that follows the frames as their bytes are handed on. The connection
// uses them to hand its WebSocket library no byte past the end of a frame, so that at a message
// boundary nothing is held there and a whole frame already in memory can be taken at once.
// The framing of one text message, for batches framed outside the WebSocket library, is here too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace aster::net::wsframe {

struct Head {
  bool fin = false;
  uint8_t rsv = 0;     // the three reserved bits, as bits 0..2
  uint8_t opcode = 0;  // 1 text, 2 binary, 0 continuation, 8 close, 9 ping, 10 pong
  bool masked = false;
  unsigned char mask[4] = {};
  std::size_t headBytes = 0;  // 2 to 14
  uint64_t payloadBytes = 0;
};

// The bytes a head takes, known from its first two; 0 while fewer than two are given.
inline std::size_t headBytes(const unsigned char* p, std::size_t n) {
  if (n < 2) return 0;
  const unsigned len7 = p[1] & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
}

// The head at p when all of it is among the n bytes; nullopt otherwise.
inline std::optional<Head> parseHead(const unsigned char* p, std::size_t n) {
  const std::size_t hb = headBytes(p, n);
  if (hb == 0 || n < hb) return std::nullopt;
  Head h;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = static_cast<uint8_t>((p[0] >> 4) & 0x07);
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  h.headBytes = hb;
  const unsigned len7 = p[1] & 0x7F;
  std::size_t at = 2;
  if (len7 < 126) {
    h.payloadBytes = len7;
  } else {
    const std::size_t lenBytes = len7 == 126 ? 2 : 8;
    for (std::size_t i = 0; i < lenBytes; ++i) h.payloadBytes = (h.payloadBytes << 8) | p[at + i];
    at += lenBytes;
  }
  if (h.masked)
    for (int i = 0; i < 4; ++i) h.mask[i] = p[at + i];
  return h;
}

// Follows a stream of frames as it is consumed in pieces of any size (a head may be split).
class Cursor {
 public:
  // Consumes up to n bytes at p, stopping at the end of the current frame: how many it took.
  std::size_t take(const unsigned char* p, std::size_t n) {
    std::size_t used = 0;
    while (used < n) {
      if (!inPayload_) {
        // Head bytes, one at a time until their count is known and reached.
        head_[have_++] = p[used++];
        const std::size_t need = headBytes(head_, have_);
        if (need == 0 || have_ < need) continue;
        payloadLeft_ = parseHead(head_, have_)->payloadBytes;
        have_ = 0;
        inPayload_ = true;
        if (payloadLeft_ == 0) {
          inPayload_ = false;
          return used;
        }
        continue;
      }
      const uint64_t k = payloadLeft_ < n - used ? payloadLeft_ : n - used;
      used += static_cast<std::size_t>(k);
      payloadLeft_ -= k;
      if (payloadLeft_ == 0) {
        inPayload_ = false;
        return used;
      }
    }
    return used;
  }
  // True between frames: every byte consumed so far belongs to a frame that ended.
  bool atBoundary() const { return !inPayload_ && have_ == 0; }

 private:
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  bool inPayload_ = false;
  uint64_t payloadLeft_ = 0;
};

// A client reading an upgrade answer: consumes up to n bytes, stopping just after the blank
// line that ends the HTTP head (the frames behind it are the cursor's).
class HeadEnd {
 public:
  std::size_t take(const unsigned char* p, std::size_t n) {
    static constexpr unsigned char kEnd[4] = {'\r', '\n', '\r', '\n'};
    for (std::size_t i = 0; i < n; ++i) {
      matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
      if (matched_ == 4) {
        done_ = true;
        return i + 1;
      }
    }
    return n;
  }
  bool done() const { return done_; }

 private:
  std::size_t matched_ = 0;
  bool done_ = false;
};

// RFC 6455 framing of one unfragmented text message: FIN and the text opcode, the length in 7,
// 7+16 or 7+64 bits, then for a client a masking key and the payload XORed with it.
inline std::size_t frameSize(std::size_t len, bool masked) {
  std::size_t head = len < 126 ? 2 : len <= 0xFFFF ? 4 : 10;
  return head + (masked ? 4 : 0) + len;
}

inline void appendFrame(std::string& out, std::string_view payload, const unsigned char* mask) {
  const std::size_t len = payload.size();
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = 0x81;
  const unsigned char maskBit = mask ? 0x80 : 0;
  if (len < 126) {
    head[h++] = static_cast<unsigned char>(maskBit | len);
  } else if (len <= 0xFFFF) {
    head[h++] = maskBit | 126;
    head[h++] = static_cast<unsigned char>(len >> 8);
    head[h++] = static_cast<unsigned char>(len);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      head[h++] = static_cast<unsigned char>(static_cast<uint64_t>(len) >> shift);
  }
  if (mask)
    for (int i = 0; i < 4; ++i) head[h++] = mask[i];
  out.append(reinterpret_cast<const char*>(head), h);
  if (!mask) {
    out.append(payload);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + len);
  char* dst = out.data() + at;
  // Eight bytes at a time: the key repeats every four, so it lines up again after each word.
  unsigned char key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i & 3];
  uint64_t k;
  std::memcpy(&k, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, payload.data() + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < len; ++i) dst[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3]));
}

}  // namespace aster::net::wsframe
