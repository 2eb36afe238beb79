#pragma once

// The seam through which code that waits on time reads and sleeps. Production code uses
// Real(); tests hand a FakeClock to the ticker, the watchdog or the restart runner and move
// time forward themselves, so nothing in a test sleeps to wait for a tick.
//
// Both clocks are safe to use from any number of tasks. A sleep can be cut short by a
// cancellation signal, which is how a stopping task leaves a wait at once.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include "core/chans/chans.h"
#include "core/sync/mutex.h"

namespace qz::clock {

using TimePoint = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Now is the wall-clock time.
  virtual TimePoint Now() = 0;

  // Monotonic is the time for measuring how long something lasts (an uptime, a deadline): it
  // never moves back and does not follow steps of the wall clock. Only differences between
  // two readings mean anything.
  virtual MonoTime Monotonic() = 0;

  // SleepUntil waits until the clock reaches `until`, or until `cancel` (when given) is
  // closed. Returns true when the time came, false when cancelled.
  virtual bool SleepUntil(TimePoint until, chans::Signal* cancel = nullptr) = 0;

  // SleepFor waits for the span d (or until `cancel` is closed), however the wall clock
  // moves meanwhile. Returns true when the time came, false when cancelled.
  virtual bool SleepFor(std::chrono::nanoseconds d, chans::Signal* cancel = nullptr) {
    return SleepUntil(Now() + std::chrono::duration_cast<TimePoint::duration>(d), cancel);
  }

  // Alarm is the clock's side of a wait made by a task on an event loop, which must not sleep
  // its thread (loop::SleepOnClock of core/loop/clock_sleep.h): a signal that closes once the clock reaches
  // `until`, or nullptr when the clock's time is the system's, so that the loop's own timers
  // measure the wait (Real). An alarm is withdrawn when the last handle to it goes.
  virtual std::shared_ptr<chans::Signal> Alarm(TimePoint /*until*/) { return nullptr; }
};

// Real is the process's wall clock; sleeps measure time on the monotonic clock so that a
// wall-clock step does not stretch or cut them.
Clock& Real();

// FakeClock only moves when a test calls Advance, Set or Step. Its monotonic time moves with
// Advance and with Set forwards, never with Step. Its alarms go off as its sleepers wake, and
// a pending alarm counts as a sleeper.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  MonoTime Monotonic() override;
  bool SleepUntil(TimePoint until, chans::Signal* cancel = nullptr) override;
  std::shared_ptr<chans::Signal> Alarm(TimePoint until) override;

  // Advance moves time forward and wakes every sleeper whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // Set moves the wall clock to t and wakes every sleeper whose time has come.
  void Set(TimePoint t);
  // Step moves the wall clock by d, forwards or backwards, the way an operator or a time
  // daemon steps a real one: sleepers keep the time they have left, as they do on Real(),
  // whose sleeps run on the monotonic clock. Nobody wakes.
  void Step(std::chrono::nanoseconds d);

  // AwaitSleepers blocks until at least n tasks are asleep on this clock, so that a test can
  // move time knowing the task under test is waiting for it.
  void AwaitSleepers(size_t n);
  size_t Sleepers();

 private:
  struct Sleeper {
    TimePoint until;
    chans::Signal wake;
  };
  void wakeDueLocked() QZ_REQUIRES(mu_);
  size_t countAsleepLocked() const QZ_REQUIRES(mu_);

  sync::Mutex mu_;
  sync::CondVar changed_;  // signalled when the set of sleepers changes
  TimePoint now_ QZ_GUARDED_BY(mu_);
  MonoTime mono_ QZ_GUARDED_BY(mu_);
  std::list<std::shared_ptr<Sleeper>> sleepers_ QZ_GUARDED_BY(mu_);
  std::list<std::weak_ptr<Sleeper>> alarms_ QZ_GUARDED_BY(mu_);  // gone once their holders are
};

}  // namespace qz::clock
