#include "core/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace aster::log {
namespace {
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void setSink(Sink s) { sink() = std::move(s); }

std::string timePrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void line(Level, std::string_view msg) {
  if (auto& s = sink()) {
    s(msg);
    return;
  }
  std::string out = timePrefix(static_cast<long long>(std::time(nullptr)));
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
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
