#pragma once
// Captures the service's log lines (without the time prefix) for the life of the object.
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace aster::testing {

class LogCapture {
 public:
  LogCapture() {
    log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { log::setSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void clear() { lines.clear(); }
  // Lines that begin with prefix.
  std::vector<std::string> withPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // How many lines are exactly line.
  size_t count(std::string_view line) const {
    size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  // How many lines begin with prefix.
  size_t countPrefix(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Whether some line is exactly line.
  bool has(std::string_view line) const { return count(line) > 0; }
  // Lines that contain part.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  std::vector<std::string> lines;
};

}  // namespace aster::testing
