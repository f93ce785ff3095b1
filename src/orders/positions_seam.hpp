#pragma once
// Small records shared across areas.
#include <string>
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

}  // namespace aster
