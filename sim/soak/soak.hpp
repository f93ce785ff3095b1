#pragma once
// The soak: the real service binary as a child process, with the local hub and the simulated
// exchange (its random faults on) in this process on loopback. A seeded mix of order commands
// goes through the hub at a modest rate; then the commands stop, the market is stilled, and
// once the service has settled the run is checked (checker.hpp) and reported.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "exchangesim/faults.hpp"

namespace aster::soak {

// The faults of a soak unless told otherwise.
inline constexpr std::string_view kDefaultFaults =
    "rest.timeout=0.02,rest.5xx_after_book=0.02,rest.drop_after_book=0.01,stream.drop_every=40s,fill.partial=0.3";

struct SoakOptions {
  std::chrono::milliseconds duration{60000};  // of commands
  sim::FaultConfig faults;
  uint64_t seed = 7;                          // the simulator's and the command mix's
  std::optional<int64_t> inflight;            // max_inflight_commands in the service's configuration
  int accounts = 1;                           // 1: the single top-level account
  double rate = 4;                            // commands per second, over all accounts
  std::chrono::milliseconds quietBound{30000};   // the longest wait for the service to settle
  std::chrono::milliseconds quietWindow{6000};   // settled: this long without order traffic
  std::chrono::milliseconds warmup{0};           // 0: a quarter of the duration, 5 s to 60 s
  std::string asterPath;                         // empty: "aster" beside this program
  std::string runDir;                            // empty: a new folder under $TMPDIR (or /tmp)
  // Chaos: besides the exchange's faults, the service is killed (SIGKILL, now and then SIGTERM)
  // and restarted, its hub link cut and the hub stalled, at seeded moments. Unless told
  // otherwise it runs 2 accounts (max_inflight_commands 1 and 8 in turn) at 20 commands a second.
  bool chaos = false;
  std::chrono::milliseconds chaosEvery{6000};  // mean time between two chaos events
  std::vector<int64_t> accountInflight;        // per account; empty: `inflight` for all
};

// What a chaos run injects, in the order drawn: the kinds come in rounds holding each of
// kill, kill, stop, cut, cut, stall once (shuffled), so every kind comes within a round.
enum class ChaosKind { kill, stop, cut, stall };
const char* chaosName(ChaosKind k);
struct ChaosEvent {
  std::chrono::milliseconds at{};     // from the start of the commands
  ChaosKind kind = ChaosKind::kill;
  std::chrono::milliseconds stall{};  // how long a stall lasts
};
// The chaos events of a run of `duration` with seed `seed`: reproducible, none in the first or
// the last 5% of the duration.
std::vector<ChaosEvent> chaosSchedule(uint64_t seed, std::chrono::milliseconds duration,
                                      std::chrono::milliseconds meanGap);

// `aster-soak [duration] [-duration D] [-faults LIST|none] [-seed N] [-inflight N] [-accounts N]
// [-rate R] [-quiet D] [-warmup D] [-aster PATH] [-dir DIR] [-chaos] [-chaos-every D]`, one or two dashes, "-flag v" or
// "-flag=v". Help: an error whose text is the usage and whose status is 0.
Result<SoakOptions> parseSoakArgs(const std::vector<std::string>& args);
std::string soakUsage();

// `aster: account_id="x" tracked_orders=3` (after the log's time prefix): the account and count.
std::optional<std::pair<std::string, int64_t>> parseTrackedLine(std::string_view line);
// The line the service logs when a reprice or resize has its replacement on the exchange,
// "aster: <reprice|resize> order=<hub order> order_id=<old>→<new> ...": the hub order and the
// replacement's exchange id (never 0).
std::optional<std::pair<std::string, int64_t>> parseReplacedLine(std::string_view line);

// Runs the soak, printing progress and the report on out; the exit status (0 only when every
// check held).
int runSoak(const SoakOptions& opts, std::ostream& out);

}  // namespace aster::soak
