#pragma once
// Where an exchange stream reports whether it is up: a plain callback the entry point gives
// each stream (the venue status behind it). It is called from the stream's own task and must
// return at once, so a stream never waits on the hub to report its health.
#include <functional>

namespace aster {

using StreamHealth = std::function<void(bool up)>;

}  // namespace aster
