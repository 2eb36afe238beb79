#pragma once

// The seam through which code reads the time, and through which a task on a loop waits on it
// (loop::SleepOnClock of core/loop/clock_sleep.h). Production code uses Real(); tests hand a
// FakeClock to the watchdog, the profile upload or the restart runner and move time forward
// themselves, so nothing in a test sleeps to wait for its time to come.
//
// Both clocks are safe to use from any number of tasks.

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

  // Alarm is the clock's side of a wait made by a task on a loop: a signal that closes once the
  // clock reaches `until`, or nullptr when the clock's time is the system's, so that the loop's
  // own timers measure the wait (Real). An alarm is withdrawn when the last handle to it goes.
  virtual std::shared_ptr<chans::Signal> Alarm(TimePoint /*until*/) { return nullptr; }
};

// Real is the process's wall clock; waits on it are the loop's timers, on the monotonic clock,
// so that a wall-clock step does not stretch or cut them.
Clock& Real();

// FakeClock only moves when a test calls Advance, Set or Step. Its monotonic time moves with
// Advance and with Set forwards, never with Step. A pending alarm is a sleeper of the clock.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  MonoTime Monotonic() override;
  std::shared_ptr<chans::Signal> Alarm(TimePoint until) override;

  // Advance moves time forward and sets off every alarm whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // Set moves the wall clock to t and sets off every alarm whose time has come.
  void Set(TimePoint t);
  // Step moves the wall clock by d, forwards or backwards, the way an operator or a time
  // daemon steps a real one: alarms keep the time they have left, as waits do on Real(), whose
  // waits run on the monotonic clock. None goes off.
  void Step(std::chrono::nanoseconds d);

  // AwaitSleepers blocks until at least n alarms are pending on this clock, so that a test can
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
  sync::CondVar changed_;  // signalled when the set of alarms changes
  TimePoint now_ QZ_GUARDED_BY(mu_);
  MonoTime mono_ QZ_GUARDED_BY(mu_);
  std::list<std::weak_ptr<Sleeper>> alarms_ QZ_GUARDED_BY(mu_);  // gone once their holders are
};

}  // namespace qz::clock
