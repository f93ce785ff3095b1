#pragma once
// The seam between orders and positions: fee deltas and signed position sizes.
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/queue.hpp"

namespace aster {

// An amount to add to one instrument's fee total (by hub symbol). Senders: the start-up
// fee-ledger seed, the routes manager's seeds and the order-update listener on fills; the
// account's position publisher alone reads the queue.
struct FeeDelta {
  std::string symbol;
  double delta = 0;
};
inline constexpr size_t kFeeQueueCapacity = 64;
using FeeQueue = Queue<FeeDelta>;

// Hub symbol -> signed position size. Written only by the account's position publisher, read
// by the reduce-only check of the order manager (one thread: no lock needed).
using PositionsMap = std::unordered_map<std::string, double>;

// Signed position size: "flat" 0, "short" -size, anything else size (the form of the positions
// map the reduce-only check reads).
inline double signedQty(std::string_view side, double size) {
  if (side == "flat") return 0;
  if (side == "short") return -size;
  return size;
}

}  // namespace aster
