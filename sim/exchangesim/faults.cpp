#include "exchangesim/faults.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "core/format.hpp"
#include "core/text.hpp"

namespace aster::sim {

namespace {

Result<double> parseProbability(std::string_view key, std::string_view v) {
  auto p = decimalValue(v);
  if (!p || *p < 0 || *p > 1)
    return Error(fmt::format("faults: {}: want a probability from 0 to 1, got {}", key, quote(v)));
  return *p;
}

}  // namespace

Result<std::chrono::milliseconds> parseDuration(std::string_view v) {
  size_t unitAt = v.find_first_not_of("0123456789.");
  std::string_view num = v.substr(0, unitAt);
  std::string_view unit = unitAt == std::string_view::npos ? std::string_view() : v.substr(unitAt);
  double scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s") scale = 1000;
  else if (unit == "m") scale = 60000;
  else if (unit == "h") scale = 3600000;
  auto n = decimalValue(num);
  if (scale == 0 || !n || *n < 0 || *n * scale > 1e12)
    return Error(fmt::format("want a duration such as 500ms, 40s or 2m, got {}", quote(v)));
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(*n * scale)));
}

std::string formatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 3600000 == 0 && ms > 0) return fmt::format("{}h", ms / 3600000);
  if (ms % 60000 == 0 && ms > 0) return fmt::format("{}m", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

Result<FaultConfig> parseFaults(std::string_view text) {
  FaultConfig f;
  if (text == "none") return f;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Error(fmt::format("faults: want key=value, got {}", quote(item)));
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "rest.timeout" || key == "rest.5xx_after_book" || key == "rest.drop_after_book" ||
        key == "fill.partial") {
      auto p = parseProbability(key, value);
      if (!p.ok()) return p.error();
      if (key == "rest.timeout") f.restTimeout = p.value();
      else if (key == "rest.5xx_after_book") f.rest5xxAfterBook = p.value();
      else if (key == "rest.drop_after_book") f.restDropAfterBook = p.value();
      else f.fillPartial = p.value();
    } else if (key == "rest.timeout_hold" || key == "stream.drop_every") {
      auto d = parseDuration(value);
      if (!d.ok()) return Error(fmt::format("faults: {}: {}", key, d.error().text));
      if (key == "rest.timeout_hold") f.restTimeoutHold = d.value();
      else f.streamDropEvery = d.value();
    } else {
      return Error(fmt::format(
          "faults: unknown key {} (known: rest.timeout, rest.timeout_hold, rest.5xx_after_book, "
          "rest.drop_after_book, stream.drop_every, fill.partial)",
          quote(key)));
    }
  }
  if (f.restTimeout + f.rest5xxAfterBook + f.restDropAfterBook > 1 + 1e-12)
    return Error("faults: rest.timeout + rest.5xx_after_book + rest.drop_after_book is above 1");
  return f;
}

std::string formatFaults(const FaultConfig& f) {
  std::vector<std::string> parts;
  if (f.restTimeout > 0) {
    parts.push_back("rest.timeout=" + formatG(f.restTimeout));
    if (f.restTimeoutHold != FaultConfig{}.restTimeoutHold)
      parts.push_back("rest.timeout_hold=" + formatDuration(f.restTimeoutHold));
  }
  if (f.rest5xxAfterBook > 0) parts.push_back("rest.5xx_after_book=" + formatG(f.rest5xxAfterBook));
  if (f.restDropAfterBook > 0) parts.push_back("rest.drop_after_book=" + formatG(f.restDropAfterBook));
  if (f.streamDropEvery.count() > 0) parts.push_back("stream.drop_every=" + formatDuration(f.streamDropEvery));
  if (f.fillPartial > 0) parts.push_back("fill.partial=" + formatG(f.fillPartial));
  if (parts.empty()) return "none";
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace aster::sim
