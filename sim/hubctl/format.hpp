#pragma once
// One envelope as one readable line: time, type, topic, then the payload fields that matter for
// its type. A pure function, so every type's line can be checked in a table.
#include <string>
#include <string_view>
#include <vector>

#include "hub/wire.hpp"

namespace aster::hubctl {

struct LineStyle {
  bool color = false;  // ANSI colours
  bool utc = false;    // the time in UTC instead of local time
};

// Without a trailing newline. A payload that does not decode as its type's record is shown as
// its raw text.
std::string formatEnvelopeLine(const Envelope& env, const LineStyle& style);

// HH:MM:SS.mmm of a Unix time in nanoseconds ("--:--:--.---" for 0).
std::string formatClock(int64_t unixNano, bool utc);
// YYYY-MM-DD HH:MM:SS.mmm of a Unix time in nanoseconds ("-" for 0).
std::string formatDateTime(int64_t unixNano, bool utc);

// The venue status envelope (changes.service.{venue}.venue_status) as one line:
// `venue aster: connected since 2024-01-02 03:04:05.678 (from "aster")`. Empty when its
// payload is not a venue status.
std::string formatVenueStatus(const Envelope& env, std::string_view venue, bool utc);

// The service's /healthz answer, readably: a first line with the overall status and the HTTP
// status, then one line per link and the venue status. `up` is true only for HTTP 200.
struct HealthReport {
  bool up = false;
  std::vector<std::string> lines;
};
HealthReport formatHealth(std::string_view url, int httpStatus, std::string_view body);

// A number for display: at most ten significant digits, plain decimal.
std::string num(double x);

}  // namespace aster::hubctl
