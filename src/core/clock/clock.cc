/*
 * Supplies the system-backed clock and a manually moved one whose alarms are signals. Alarm files
 * a weak reference to a sleeper under mu_; Advance and Set close the signals that have come due,
 * while Step shifts deadlines along with the wall time. AwaitSleepers lets a test wait for alarms
 * before moving time.
 */
#include "core/clock/clock.h"

namespace qz::clock {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Real() {
  static RealClock clock;
  return clock;
}

// The monotonic time starts at an arbitrary point, as the real one does (at boot).
FakeClock::FakeClock(TimePoint start) : now_(start), mono_(std::chrono::hours(1)) {}

TimePoint FakeClock::Now() {
  sync::MutexLock lock(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() {
  sync::MutexLock lock(mu_);
  return mono_;
}

std::shared_ptr<chans::Signal> FakeClock::Alarm(TimePoint until) {
  auto alarm = std::make_shared<Sleeper>();
  alarm->until = until;
  {
    sync::MutexLock lock(mu_);
    if (until <= now_) {
      alarm->wake.Close();
    } else {
      alarms_.push_back(alarm);
    }
  }
  changed_.NotifyAll();
  // The aliasing pointer exposes only the signal but owns the whole Sleeper, so dropping the last
  // copy expires the weak entry in alarms_.
  return std::shared_ptr<chans::Signal>(alarm, &alarm->wake);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  sync::MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  wakeDueLocked();
}

void FakeClock::Set(TimePoint t) {
  sync::MutexLock lock(mu_);
  // Monotonic time follows forward jumps only: from 100 s, Set to 130 s adds 30 s, Set to 90 s
  // adds nothing.
  if (t > now_) {
    mono_ += std::chrono::duration_cast<MonoTime::duration>(t - now_);
  }
  now_ = t;
  wakeDueLocked();
}

void FakeClock::Step(std::chrono::nanoseconds d) {
  sync::MutexLock lock(mu_);
  const auto by = std::chrono::duration_cast<TimePoint::duration>(d);
  now_ += by;
  for (auto& a : alarms_) {
    if (auto s = a.lock()) {
      // The deadline shifts as much as now_, so 10 s left stays 10 s left.
      s->until += by;
    }
  }
}

void FakeClock::wakeDueLocked() {
  // An alarm that went off, or whose holders are gone, leaves the list.
  for (auto it = alarms_.begin(); it != alarms_.end();) {
    const auto s = it->lock();
    if (s && s->until > now_) {
      ++it;
      continue;
    }
    if (s) {
      s->wake.Close();
    }
    it = alarms_.erase(it);
  }
}

size_t FakeClock::countAsleepLocked() const {
  size_t asleep = 0;
  for (const auto& a : alarms_) {
    if (const auto s = a.lock(); s && s->until > now_) {
      ++asleep;
    }
  }
  return asleep;
}

void FakeClock::AwaitSleepers(size_t n) {
  sync::MutexLock lock(mu_);
  // Expired entries can linger in alarms_, so each wakeup recounts instead of trusting the list's
  // size.
  while (countAsleepLocked() < n) {
    changed_.Wait(mu_);
  }
}

size_t FakeClock::Sleepers() {
  sync::MutexLock lock(mu_);
  return countAsleepLocked();
}

}  // namespace qz::clock
