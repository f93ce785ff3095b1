#pragma once
// A ticker that keeps its phase: ticks fall at start + k·period. Ticks missed while the owner was
// busy are dropped, not made up, and at most one is pending; the ones after them stay on the
// same grid. The owner waits for next() on its own terms (a Waker deadline, a sleep).
#include "core/context.hpp"

namespace aster {

class PhaseTicker {
 public:
  PhaseTicker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }

  // Whether a tick is due at now; a due tick is taken (see advance).
  bool take(Clock::time_point now) {
    if (now < next_) return false;
    advance(now);
    return true;
  }

  // Moves the next tick to the first one of the grid after now (one period on when now is
  // before the next tick).
  void advance(Clock::time_point now) {
    next_ += now < next_ ? period_ : period_ * ((now - next_) / period_ + 1);
  }

  // The next tick at when; the grid follows from it.
  void resetTo(Clock::time_point when) { next_ = when; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace aster
