#include "core/loop/clock_sleep.h"

#include <memory>

#include "core/loop/chan.h"

namespace qz::loop {

Task<bool> SleepOnClock(Loop& loop, clock::Clock& clk, std::chrono::nanoseconds d,
                        chans::Signal* cancel) {
  const std::shared_ptr<chans::Signal> alarm =
      clk.Alarm(clk.Now() + std::chrono::duration_cast<clock::TimePoint::duration>(d));
  if (!alarm) {
    const TimePoint deadline = loop.Now() + std::chrono::duration_cast<MonoClock::duration>(d);
    if (cancel == nullptr) {
      co_return co_await SleepUntil(loop, deadline);
    }
    co_return co_await SelectUntil(loop, deadline, cancel->RecvCase()) < 0;
  }
  if (cancel == nullptr) {
    co_await Closed(loop, *alarm);
    co_return true;
  }
  co_return co_await Select(loop, alarm->RecvCase(), cancel->RecvCase()) == 0;
}

}  // namespace qz::loop
