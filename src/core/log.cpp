#include "core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace aster::log {
namespace {
Sink& sink() {
  static Sink s;
  return s;
}
Format gFormat = Format::text;
bool gJournal = false;

// "2026-12-16T09:17:18.123456Z"
std::string utcTime(int64_t unixMicros) {
  int64_t secs = unixMicros / 1000000;
  int64_t micros = unixMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", std::string_view(buf, n), micros);
}

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// A JSON string; bytes that are not UTF-8 (a message may quote what a peer sent) become U+FFFD
// so that the line stays one valid object.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

char priorityOf(Level level) {
  switch (level) {
    case Level::error: return '3';
    case Level::warn: return '4';
    case Level::info: break;
  }
  return '6';
}
}  // namespace

void setSink(Sink s) { sink() = std::move(s); }

std::optional<Format> parseFormat(std::string_view name) {
  if (name == "text") return Format::text;
  if (name == "text-utc") return Format::textUtc;
  if (name == "json") return Format::json;
  return std::nullopt;
}

std::string_view formatName(Format f) {
  switch (f) {
    case Format::text: break;
    case Format::textUtc: return "text-utc";
    case Format::json: return "json";
  }
  return "text";
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: break;
  }
  return "info";
}

void setFormat(Format f) { gFormat = f; }
void setJournal(bool journal) { gJournal = journal; }

bool journalStreamIs(std::string_view journalStream, uint64_t device, uint64_t inode) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view s, uint64_t& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  uint64_t dev = 0, ino = 0;
  return number(journalStream.substr(0, colon), dev) && number(journalStream.substr(colon + 1), ino) &&
         dev == device && ino == inode;
}

bool stderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!env || ::fstat(2, &st) != 0) return false;
  return journalStreamIs(env, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

std::string_view componentOf(std::string_view msg) {
  size_t n = 0;
  while (n < msg.size()) {
    const char c = msg[n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) break;
    ++n;
  }
  if (n == 0 || n >= msg.size() || msg[n] != ':') return {};
  if (n + 1 < msg.size() && msg[n + 1] != ' ') return {};  // "http://..." names no component
  return msg.substr(0, n);
}

std::string timePrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string formatLine(Format f, bool journal, int64_t unixMicros, Level level, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);  // the line's own end
  std::string out;
  if (f == Format::json) {
    out += "{\"time\":";
    appendJsonString(out, utcTime(unixMicros));
    out += ",\"level\":";
    appendJsonString(out, levelName(level));
    out += ",\"component\":";
    appendJsonString(out, componentOf(msg));
    out += ",\"message\":";
    appendJsonString(out, msg);
    out.push_back('}');
    return out;
  }
  if (journal) {
    out.push_back('<');
    out.push_back(priorityOf(level));
    out.push_back('>');
  }
  if (f == Format::textUtc) {
    out += utcTime(unixMicros);
    out.push_back(' ');
    out += levelName(level);
    out.push_back(' ');
  } else {
    int64_t secs = unixMicros / 1000000;
    if (unixMicros % 1000000 < 0) --secs;
    out += timePrefix(secs);
  }
  out.append(msg);
  return out;
}

void line(Level level, std::string_view msg) {
  if (auto& s = sink()) {
    s(msg);
    return;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string out = formatLine(gFormat, gJournal, now, level, msg);
  out.push_back('\n');
  // One write per line so concurrent writers (child processes in tests) do not interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace aster::log
