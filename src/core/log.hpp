#pragma once
// One logger for the whole process: standard error, each line prefixed with the
// local date and time ("2006/01/02 15:04:05 "). There are no levels.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace aster::log {

enum class Level { error, warn, info };

// Writes one line (a trailing newline is added when missing).
void line(Level level, std::string_view msg);
inline void line(std::string_view msg) { line(Level::info, msg); }

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  line(Level::error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  line(Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  line(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
// Unleveled: info.
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(Level::info, fmt::format(f, std::forward<Args>(args)...));
}

// Tests and tools may capture lines; the sink gets the message without the time prefix.
// Passing nullptr restores standard error.
using Sink = std::function<void(std::string_view)>;
void setSink(Sink sink);

// The time prefix for a given Unix time in seconds (local time), e.g. "2026/12/16 09:17:18 ".
std::string timePrefix(long long unixSeconds);

}  // namespace aster::log
