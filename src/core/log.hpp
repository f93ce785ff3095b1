#pragma once
// One logger for the whole process: standard error, one line per call, each with a level.
// The line's form is chosen once at start (log_format): "text" prefixes the local date and time
// ("2006/01/02 15:04:05 "), "text-utc" an ISO-8601 UTC time with microseconds and the level,
// "json" writes one object per line. Under systemd, text lines also start with the "<N>"
// priority journald reads.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace aster::log {

enum class Level { error, warn, info };
enum class Format { text, textUtc, json };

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

// Tests and tools may capture lines; the sink gets the bare message, whatever the format.
// Passing nullptr restores standard error.
using Sink = std::function<void(std::string_view)>;
void setSink(Sink sink);

// ---- the form of a line ----------------------------------------------------------------
// The values of log_format, as a refusal names them.
inline constexpr std::string_view kFormatNames = "text, text-utc, json";
std::optional<Format> parseFormat(std::string_view name);
std::string_view formatName(Format f);
std::string_view levelName(Level level);  // "error", "warn", "info"

// How the lines written from now on look; text and no priority prefix until set.
void setFormat(Format f);
// journal: prefix text lines with journald's priority ("<3>" error, "<4>" warn, "<6>" info).
void setJournal(bool journal);
// Whether standard error is the journal stream systemd named in JOURNAL_STREAM
// ("<device>:<inode>" of the stream): only then does journald read the prefix.
bool journalStreamIs(std::string_view journalStream, uint64_t device, uint64_t inode);
bool stderrIsJournal();

// The line written for msg at unixMicros (without the newline).
std::string formatLine(Format f, bool journal, int64_t unixMicros, Level level, std::string_view msg);
// A message's leading "name:" word ("aster", "zentory", "config", ...), empty when it has none.
std::string_view componentOf(std::string_view msg);

// The time prefix for a given Unix time in seconds (local time), e.g. "2026/12/16 09:17:18 ".
std::string timePrefix(long long unixSeconds);

}  // namespace aster::log
