/*
 * Suspends a task until a duration has passed on the given clock or the optional cancel signal
 * ends the wait, which yields false.
 */
#include "core/clock/on_loop.h"

#include <memory>

#include "core/loop/chan.h"

namespace qz::clock {

loop::Task<bool> SleepOnLoop(loop::Loop& loop, Clock& clk, std::chrono::nanoseconds d,
                             chans::Signal* cancel) {
  // Should a FakeClock pass the deadline between Now and Alarm, Alarm returns an already closed
  // signal, so the wakeup is not lost.
  const std::shared_ptr<chans::Signal> alarm =
      clk.Alarm(clk.Now() + std::chrono::duration_cast<TimePoint::duration>(d));
  if (!alarm) {
    const loop::TimePoint deadline =
        loop::MonoClock::now() + std::chrono::duration_cast<loop::MonoClock::duration>(d);
    if (cancel == nullptr) {
      co_return co_await loop::SleepUntil(loop, deadline);
    }
    co_return co_await loop::SelectUntil(loop, deadline, cancel->RecvCase()) < 0;
  }
  if (cancel == nullptr) {
    co_await loop::Closed(loop, *alarm);
    co_return true;
  }
  co_return co_await loop::Select(loop, alarm->RecvCase(), cancel->RecvCase()) == 0;
}

}  // namespace qz::clock
