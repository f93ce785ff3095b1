#include "core/ids.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

namespace aster {
namespace {
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

uint32_t fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t machineBytes() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    if (f && std::getline(f, id) && !id.empty()) break;
  }
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  if (id.empty()) id = std::to_string(std::random_device{}());
  return fnv1a(id) & 0xFFFFFFu;
}

struct State {
  uint32_t machine = machineBytes();
  uint16_t pid = static_cast<uint16_t>(::getpid());
  std::atomic<uint32_t> counter{std::random_device{}() & 0xFFFFFFu};
};

State& state() {
  static State s;
  return s;
}
}  // namespace

std::array<uint8_t, 12> makeIDRaw(uint32_t sec, uint32_t machine, uint16_t pid, uint32_t counter) {
  return {static_cast<uint8_t>(sec >> 24),     static_cast<uint8_t>(sec >> 16),
          static_cast<uint8_t>(sec >> 8),      static_cast<uint8_t>(sec),
          static_cast<uint8_t>(machine >> 16), static_cast<uint8_t>(machine >> 8),
          static_cast<uint8_t>(machine),       static_cast<uint8_t>(pid >> 8),
          static_cast<uint8_t>(pid),           static_cast<uint8_t>(counter >> 16),
          static_cast<uint8_t>(counter >> 8),  static_cast<uint8_t>(counter)};
}

namespace {
// 96 bits as 20 five-bit groups from the most significant end; the last group is padded.
void encodeIDTo(const std::array<uint8_t, 12>& raw, char* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[o++] = kAlphabet[(acc >> bits) & 0x1F];
    }
  }
  if (bits > 0) out[o++] = kAlphabet[(acc << (5 - bits)) & 0x1F];
}

std::array<uint8_t, 12> nextIDRaw() {
  auto& s = state();
  auto sec = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  uint32_t c = s.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFFu;
  return makeIDRaw(sec, s.machine, s.pid, c);
}
}  // namespace

std::string encodeID(const std::array<uint8_t, 12>& raw) {
  std::string out(20, '0');
  encodeIDTo(raw, out.data());
  return out;
}

std::string newID() { return encodeID(nextIDRaw()); }

void newID(std::string& out) {
  out.resize(20);
  encodeIDTo(nextIDRaw(), out.data());
}

}  // namespace aster
