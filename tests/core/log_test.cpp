// The forms of a log line (log_format), the journald priority prefix, and the component word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/log.hpp"

using namespace aster;
using log::Format;
using log::Level;

namespace {

// Microseconds since the Unix epoch. The fraction is nonzero so the forms that print six digits of
// microseconds show all of them.
constexpr int64_t kAt = 1781601438123456;  // 2026-06-16 09:17:18.123456 UTC

TEST(LogFormat, LinesByFormatLevelAndJournal) {
  // Fixing TZ makes the text form's date and time independent of the machine's zone. setenv stays
  // in effect for the rest of the test process.
  setenv("TZ", "UTC", 1);
  tzset();
  // The text form drops the microseconds. With journal set, a syslog priority prefix is added: <3>
  // error, <4> warn, <6> info. Only one trailing newline is removed. JSON output never carries the
  // prefix. It escapes quotes, backslashes and control characters, and replaces each byte of
  // invalid UTF-8 with U+FFFD, so the three bytes of the encoded surrogate become three
  // replacements.
  struct Case {
    Format format;
    bool journal;
    Level level;
    std::string msg;
    std::string want;
  } cases[] = {
      // text: today's lines, byte for byte; one trailing newline is the line's own.
      {Format::text, false, Level::info, "aster: stopped", "2026/06/16 09:17:18 aster: stopped"},
      {Format::text, false, Level::error, "aster: task failed: x\n", "2026/06/16 09:17:18 aster: task failed: x"},
      {Format::text, false, Level::warn, "", "2026/06/16 09:17:18 "},
      {Format::text, true, Level::error, "aster: task failed: x", "<3>2026/06/16 09:17:18 aster: task failed: x"},
      {Format::text, true, Level::warn, "config: unknown key a", "<4>2026/06/16 09:17:18 config: unknown key a"},
      {Format::text, true, Level::info, "aster: stopped", "<6>2026/06/16 09:17:18 aster: stopped"},
      {Format::textUtc, false, Level::info, "zentory: connected cid=7",
       "2026-06-16T09:17:18.123456Z info zentory: connected cid=7"},
      {Format::textUtc, false, Level::warn, "a\n", "2026-06-16T09:17:18.123456Z warn a"},
      {Format::textUtc, true, Level::error, "b", "<3>2026-06-16T09:17:18.123456Z error b"},
      // json: one object per line whatever the message holds; never a journald prefix.
      {Format::json, false, Level::info, "aster: stopped",
       R"({"time":"2026-06-16T09:17:18.123456Z","level":"info","component":"aster","message":"aster: stopped"})"},
      {Format::json, true, Level::warn, "unknown key a",
       R"({"time":"2026-06-16T09:17:18.123456Z","level":"warn","component":"","message":"unknown key a"})"},
      {Format::json, false, Level::error, "zentory: control.error: \"x\"\\y\n\tz\x01\n",
       R"({"time":"2026-06-16T09:17:18.123456Z","level":"error","component":"zentory","message":"zentory: control.error: \"x\"\\y\n\tz\u0001"})"},
      {Format::json, false, Level::info, "caf\xc3\xa9 bad\xff\xc3 \xed\xa0\x80",
       R"({"time":"2026-06-16T09:17:18.123456Z","level":"info","component":"","message":"café bad\ufffd\ufffd \ufffd\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(log::formatLine(c.format, c.journal, kAt, c.level, c.msg), c.want);
  }
  // Microseconds are zero-padded, and a time before 1970 still counts them forward.
  EXPECT_EQ(log::formatLine(Format::textUtc, false, 1781601438000042, Level::info, "m"),
            "2026-06-16T09:17:18.000042Z info m");
  // One microsecond before the epoch rounds down to the previous second with a fraction of
  // .999999, rather than truncating toward zero.
  EXPECT_EQ(log::formatLine(Format::textUtc, false, -1, Level::info, "m"), "1969-12-31T23:59:59.999999Z info m");
}

TEST(LogFormat, ComponentIsTheLeadingNameWord) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"aster: stopped", "aster"},
      {"aster_userdata: account=a connected", "aster_userdata"},
      {"systemd: watchdog: WATCHDOG=1 every 5000ms", "systemd"},
      {"config:", "config"},
      {"unknown key metrics_adr", ""},
      {"http://x: y", ""},
      {": x", ""},
      {"", ""},
      {"two words: x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::componentOf(c.msg), c.want) << c.msg;
}

TEST(LogFormat, NamesAndJournalStream) {
  // Every format name parses back to its format. Parsing is exact: no case folding and no trimming
  // of spaces.
  for (auto f : {Format::text, Format::textUtc, Format::json}) EXPECT_EQ(log::parseFormat(log::formatName(f)), f);
  for (const char* bad : {"", "TEXT", "xml", "text-UTC", "json "}) EXPECT_EQ(log::parseFormat(bad), std::nullopt) << bad;
  struct Case {
    std::string env;
    bool want;
  } cases[] = {
      {"8:12345", true}, {"8:12346", false}, {"9:12345", false}, {"8", false},
      {"", false},       {"8:12345x", false}, {":12345", false}, {"8:", false},
  };
  // The variable must be exactly "device:inode" and both numbers must match. A wrong number, a
  // missing part or trailing characters all give false.
  for (const auto& c : cases) EXPECT_EQ(log::journalStreamIs(c.env, 8, 12345), c.want) << c.env;
}

// The sink gets the bare message in every format: tests read the text, not the form.
TEST(LogFormat, SinkGetsTheBareMessage) {
  // The sink receives the message after formatting its "{}" arguments, without time, level, JSON
  // wrapping or journal prefix.
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  log::setFormat(Format::json);
  log::setJournal(true);
  log::warn("config: {} {}", "unknown key", 1);
  // The logger is process-wide, so format, journal and sink are reset before the assertion, and
  // later tests do not inherit JSON output or a sink pointing at this local vector.
  log::setFormat(Format::text);
  log::setJournal(false);
  log::setSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"config: unknown key 1"});
}

}  // namespace
