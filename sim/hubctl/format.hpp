#pragma once
// One envelope as one readable line: time, type, topic, then the payload fields that matter for
// its type. A pure function, so every type's line can be checked in a table.
#include <string>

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

// A number for display: at most ten significant digits, plain decimal.
std::string num(double x);

}  // namespace aster::hubctl
