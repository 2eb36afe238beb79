#pragma once

// Cadence paces a periodic task on the wall clock. It yields the instants of a grid of whole
// periods (first + k * period) and has its caller wait between them for spans, which the
// caller measures on a monotonic clock (an event loop's timers); so a step of the wall clock
// (a time daemon's correction, a virtual machine resumed from a snapshot, an operator setting
// the date) never stretches a wait much beyond one period, in either direction.
//
// - Each instant is stamped with the wall-clock time it stands for: the grid point it waited
//   for or, when the wall clock moved during the wait (stepped back, stepped forward, or the
//   task woke a whole period or more late), the latest grid point not after the current time.
// - Instants that passed while the caller was busy are skipped, never delivered in a burst.
// - After the wall clock stepped back, the next instant is the first grid point after the new
//   time, so the cadence re-aligns at once instead of waiting for the old time to come back.
//
// A wall clock that runs slightly slow against the monotonic one (a slewing time daemon) is
// not a step: differences within a tenth of a period are taken as such drift.
//
// One Cadence belongs to one task; the clock must outlive it.

#include <chrono>
#include "core/clock/clock.h"

namespace qz::common::polytick {

class Cadence {
 public:
  // The first instant is `first`; later ones follow every `period` (which must be positive).
  Cadence(clock::Clock& clk, std::chrono::nanoseconds period, clock::TimePoint first);

  // The next instant in two halves, for a caller that waits by its own means (an event
  // loop's timer): Span is how long to wait from the clock's current time, and Arrived,
  // called once that wait is over, returns the stamp of the instant waited for.
  std::chrono::nanoseconds Span();
  clock::TimePoint Arrived();

 private:
  // The latest grid point not after t.
  clock::TimePoint floorToGrid(clock::TimePoint t) const;

  clock::Clock& clock_;
  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds drift_;
  const clock::TimePoint origin_;
  clock::TimePoint next_;
  bool started_ = false;
};

}  // namespace qz::common::polytick
