#pragma once
// Faults the simulated exchange injects on purpose, so a client can be tried against a rough
// venue: order calls that take effect but whose answer is late, broken or missing, user
// streams that drop, fills that arrive in pieces. Every draw comes from a random source seeded
// from the simulator's seed, so a run with the same seed and the same requests repeats.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace aster::sim {

struct FaultConfig {
  // Probabilities in [0, 1], drawn once per order call (POST or DELETE /fapi/v3/order) that
  // took effect; the three REST faults exclude one another, so their sum is at most 1.
  double restTimeout = 0;        // rest.timeout: the answer is held restTimeoutHold, then the connection closes
  double rest5xxAfterBook = 0;   // rest.5xx_after_book: a 5xx with a body that is not JSON
  double restDropAfterBook = 0;  // rest.drop_after_book: the connection closes without an answer
  std::chrono::milliseconds restTimeoutHold{11000};  // rest.timeout_hold: past the client's 10 s limit
  // stream.drop_every: each user-data stream is dropped this long after it opened (0: never).
  // Events already queued for it are written first; later ones go to no stream.
  std::chrono::milliseconds streamDropEvery{0};
  // fill.partial: a fill is split into two to four trade events with this probability.
  double fillPartial = 0;

  bool any() const {
    return restTimeout > 0 || rest5xxAfterBook > 0 || restDropAfterBook > 0 || streamDropEvery.count() > 0 ||
           fillPartial > 0;
  }
};

// "rest.timeout=0.02,rest.5xx_after_book=0.02,rest.drop_after_book=0.01,stream.drop_every=40s,
// fill.partial=0.3": comma-separated key=value pairs; durations take ms, s, m or h. An empty
// text, or "none", is no fault. Unknown keys and bad values are errors.
Result<FaultConfig> parseFaults(std::string_view text);
// The text form of the faults that are on ("none" when none is).
std::string formatFaults(const FaultConfig& f);

// "500ms", "40s", "2m", "1h" (a decimal number and a unit); "40s" back from 40000 ms.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);
std::string formatDuration(std::chrono::milliseconds d);

// How many faults were injected, by kind.
struct FaultCounts {
  uint64_t restTimeout = 0;
  uint64_t rest5xxAfterBook = 0;
  uint64_t restDropAfterBook = 0;
  uint64_t streamDrops = 0;
  uint64_t partialFills = 0;  // fills split into pieces
  uint64_t total() const { return restTimeout + rest5xxAfterBook + restDropAfterBook + streamDrops + partialFills; }
};

}  // namespace aster::sim
