#pragma once
// What the fuzz targets do with their input and the service's logs. A target includes this
// once (each is a single unit): it also defines the fuzzer's start-up, which quiets the logs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace aster::fuzzing {

// Logs stay quiet while fuzzing; ASTER_FUZZ_LOGS=1 shows them when a finding is replayed.
inline void quietLogs() {
  if (!std::getenv("ASTER_FUZZ_LOGS")) log::setSink([](std::string_view) {});
}

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input whose first byte picks what the rest is fed to; nullopt when it is empty.
struct PickedInput {
  uint8_t pick = 0;
  std::string_view rest;
};
inline std::optional<PickedInput> pickedInput(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  return PickedInput{data[0], textOf(data + 1, size - 1)};
}

// Splits an input into at most `max` parts at newlines.
inline std::vector<std::string_view> linesOf(std::string_view in, size_t max) {
  std::vector<std::string_view> out;
  while (!in.empty() && out.size() < max) {
    size_t nl = in.find('\n');
    out.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace aster::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  aster::fuzzing::quietLogs();
  return 0;
}
