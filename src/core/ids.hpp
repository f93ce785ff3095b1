#pragma once
// 20-character unique identifiers: 4 bytes of Unix seconds, 3 bytes of machine, 2 bytes of
// process, 3-byte counter from a random start; lowercase base32 "0123456789abcdefghijklmnopqrstuv".
// Identifiers made later sort later as text.
#include <array>
#include <cstdint>
#include <string>

namespace aster {

std::string newID();
// The same written into out, whose memory is reused.
void newID(std::string& out);

// The encoding itself, for tests and tools.
std::string encodeID(const std::array<uint8_t, 12>& raw);
std::array<uint8_t, 12> makeIDRaw(uint32_t unixSeconds, uint32_t machine, uint16_t pid, uint32_t counter);

}  // namespace aster
