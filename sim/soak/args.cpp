// The soak's command line and the one log line of the service it reads.
#include <fmt/format.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <random>

#include "core/format.hpp"
#include "soak/soak.hpp"

namespace aster::soak {

namespace {

template <class T>
bool parseWhole(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string soakUsage() {
  return fmt::format(
      "usage: aster-soak [DURATION] [-duration D] [-faults LIST|none] [-seed N] [-inflight N]\n"
      "                  [-accounts N] [-rate R] [-quiet D] [-warmup D] [-aster PATH] [-dir DIR]\n"
      "                  [-chaos] [-chaos-every D]\n"
      "  DURATION, -duration D  time of commands, e.g. 60s, 30m (default 60s)\n"
      "  -faults LIST   faults of the simulated exchange (default {})\n"
      "  -seed N        seed of the simulator and of the command mix (default 7)\n"
      "  -inflight N    max_inflight_commands of the service's configuration\n"
      "  -accounts N    accounts of the service (default 1)\n"
      "  -rate R        commands per second (default 4)\n"
      "  -quiet D       longest wait for the service to settle after the commands (default 30s)\n"
      "  -warmup D      when the first memory reading is taken (default a quarter of the duration)\n"
      "  -aster PATH    the service binary (default: aster beside this program)\n"
      "  -dir DIR       where the configuration, the service's log and the report go (default: a new\n"
      "                 folder under $TMPDIR)\n"
      "  -chaos         also kill (SIGKILL, now and then SIGTERM) and restart the service, cut its hub\n"
      "                 link and stall the hub, at seeded moments; unless told otherwise 2 accounts\n"
      "                 (max_inflight_commands 1 and 8) at 20 commands per second\n"
      "  -chaos-every D mean time between two chaos events (default 6s)\n"
      "Exit status 0 when every check held, 1 when one did not, 2 on bad arguments.\n",
      kDefaultFaults);
}

Result<SoakOptions> parseSoakArgs(const std::vector<std::string>& args) {
  SoakOptions o;
  o.faults = sim::parseFaults(kDefaultFaults).value();
  bool sawDuration = false, sawAccounts = false, sawRate = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (!a.starts_with("-")) {
      if (sawDuration) return Error(fmt::format("unexpected argument {}", quote(a)), 2);
      auto d = sim::parseDuration(a);
      if (!d.ok()) return Error("duration: " + d.error().text, 2);
      o.duration = d.value();
      sawDuration = true;
      continue;
    }
    if (a.starts_with("--")) a.erase(0, 1);
    std::optional<std::string> inlineValue;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inlineValue = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "-h" || a == "-help") return Error(soakUsage(), 0);
    if (a == "-chaos" && !inlineValue) {
      o.chaos = true;
      continue;
    }
    if (!inlineValue && i + 1 >= args.size()) return Error(fmt::format("flag {} needs a value", a), 2);
    const std::string v = inlineValue ? *inlineValue : args[++i];
    auto duration = [&](std::chrono::milliseconds& dst) -> Status {
      auto d = sim::parseDuration(v);
      if (!d.ok()) return Error(a.substr(1) + ": " + d.error().text, 2);
      dst = d.value();
      return {};
    };
    Status st;
    if (a == "-duration") {
      st = duration(o.duration);
      sawDuration = true;
    } else if (a == "-faults") {
      auto f = sim::parseFaults(v);
      if (!f.ok()) return Error(f.error().text, 2);
      o.faults = f.value();
    } else if (a == "-seed") {
      if (!parseWhole(v, o.seed)) st = Error("seed: want a whole number, got " + quote(v), 2);
    } else if (a == "-inflight") {
      int64_t n = 0;
      if (!parseWhole(v, n) || n < 1) st = Error("inflight: want a whole number of at least 1, got " + quote(v), 2);
      else o.inflight = n;
    } else if (a == "-accounts") {
      if (!parseWhole(v, o.accounts) || o.accounts < 1 || o.accounts > 9)
        st = Error("accounts: want 1 to 9, got " + quote(v), 2);
      sawAccounts = true;
    } else if (a == "-rate") {
      double r = 0;
      if (!parseWhole(v, r) || !std::isfinite(r) || r <= 0 || r > 200) st = Error("rate: want 0 to 200 per second, got " + quote(v), 2);
      else o.rate = r;
      sawRate = true;
    } else if (a == "-chaos-every") {
      st = duration(o.chaosEvery);
      if (st.ok() && o.chaosEvery < std::chrono::seconds(1)) st = Error("chaos-every: want at least 1s", 2);
    } else if (a == "-quiet") {
      st = duration(o.quietBound);
    } else if (a == "-warmup") {
      st = duration(o.warmup);
    } else if (a == "-aster") {
      o.asterPath = v;
    } else if (a == "-dir") {
      o.runDir = v;
    } else {
      return Error(fmt::format("unknown flag {}", a), 2);
    }
    if (!st.ok()) return st.error();
  }
  if (o.duration.count() <= 0) return Error("duration: want more than 0", 2);
  if (o.warmup >= o.duration) return Error("warmup: want less than the duration", 2);
  if (o.chaos) {
    if (!sawAccounts) o.accounts = 2;
    if (!sawRate) o.rate = 20;
    if (!o.inflight)
      for (int i = 0; i < o.accounts; ++i) o.accountInflight.push_back(i % 2 == 0 ? 1 : 8);
  }
  return o;
}

std::optional<std::pair<std::string, int64_t>> parseTrackedLine(std::string_view line) {
  static constexpr std::string_view kHead = "aster: account_id=\"";
  static constexpr std::string_view kCount = " tracked_orders=";
  auto at = line.find(kHead);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + kHead.size();
  std::string account;
  for (;; ++i) {
    if (i >= line.size()) return std::nullopt;
    char c = line[i];
    if (c == '"') break;
    if (c != '\\') {
      account.push_back(c);
      continue;
    }
    if (++i >= line.size()) return std::nullopt;
    switch (line[i]) {
      case 'n': account.push_back('\n'); break;
      case 't': account.push_back('\t'); break;
      case 'x': {
        int v = 0;
        if (i + 2 >= line.size()) return std::nullopt;
        auto [p, ec] = std::from_chars(line.data() + i + 1, line.data() + i + 3, v, 16);
        if (ec != std::errc() || p != line.data() + i + 3) return std::nullopt;
        account.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default: account.push_back(line[i]);
    }
  }
  std::string_view rest = line.substr(i + 1);
  if (!rest.starts_with(kCount)) return std::nullopt;
  rest.remove_prefix(kCount.size());
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  int64_t n = 0;
  if (!parseWhole(rest, n) || n < 0) return std::nullopt;
  return std::make_pair(account, n);
}

std::optional<std::pair<std::string, int64_t>> parseReplacedLine(std::string_view line) {
  static constexpr std::string_view kOrderID = " order_id=";
  static constexpr std::string_view kArrow = "\u2192";
  for (std::string_view head : {std::string_view("aster: reprice order="), std::string_view("aster: resize order=")}) {
    auto at = line.find(head);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + head.size());
    const auto sp = rest.find(kOrderID);
    if (sp == 0 || sp == std::string_view::npos || rest.substr(0, sp).find(' ') != std::string_view::npos)
      return std::nullopt;
    std::string hubID(rest.substr(0, sp));
    rest.remove_prefix(sp + kOrderID.size());
    const auto arrow = rest.find(kArrow);
    if (arrow == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(arrow + kArrow.size());
    int64_t id = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || id <= 0 || (end != rest.data() + rest.size() && *end != ' ')) return std::nullopt;
    return std::pair{std::move(hubID), id};
  }
  return std::nullopt;
}

}  // namespace aster::soak

namespace aster::soak {

const char* chaosName(ChaosKind k) {
  switch (k) {
    case ChaosKind::kill: return "kill";
    case ChaosKind::stop: return "stop";
    case ChaosKind::cut: return "cut";
    case ChaosKind::stall: return "stall";
  }
  return "?";
}

std::vector<ChaosEvent> chaosSchedule(uint64_t seed, std::chrono::milliseconds duration,
                                      std::chrono::milliseconds meanGap) {
  // A generator of its own: the schedule does not depend on how the command mix went.
  std::mt19937_64 rng(seed * 104729 + 3);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const double first = 0.05 * static_cast<double>(duration.count());
  const double last = 0.95 * static_cast<double>(duration.count());
  const double mean = static_cast<double>(meanGap.count());
  std::vector<ChaosEvent> out;
  std::vector<ChaosKind> round;
  double at = first + uniform(0, mean);
  while (at < last) {
    if (round.empty()) {
      round = {ChaosKind::kill, ChaosKind::kill, ChaosKind::stop, ChaosKind::cut, ChaosKind::cut, ChaosKind::stall};
      std::shuffle(round.begin(), round.end(), rng);
    }
    ChaosEvent e;
    e.at = std::chrono::milliseconds(static_cast<int64_t>(at));
    e.kind = round.back();
    round.pop_back();
    if (e.kind == ChaosKind::stall) e.stall = std::chrono::milliseconds(static_cast<int64_t>(uniform(2000, 5000)));
    out.push_back(e);
    // Between half and one and a half of the mean apart: never two at once.
    at += uniform(0.5 * mean, 1.5 * mean);
  }
  return out;
}

}  // namespace aster::soak
