#pragma once

// Waiting on the clock seam (core/clock) from a task on the loop. A loop's task must not sleep
// its thread, which runs every other task of the loop; SleepOnClock is Clock::SleepFor for it.

#include <chrono>

#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::loop {

// SleepOnClock waits for the span d on clk, or until `cancel` (when given) is closed, and
// resumes with true when the time came, false when cancelled. On the real clock the wait is
// one of the loop's timers, on the monotonic clock as Real's sleeps are; on a FakeClock it is
// the clock's alarm, which the test's Advance sets off, so that a test moves a task's time as
// it moves a thread's. For the loop's thread; the clock and the signal must outlive the wait.
Task<bool> SleepOnClock(Loop& loop, clock::Clock& clk, std::chrono::nanoseconds d,
                        chans::Signal* cancel = nullptr);

}  // namespace qz::loop
