#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <memory>

namespace qz::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, AlarmGoesOffOnlyWhenTimeComes) {
  FakeClock clock;
  const std::shared_ptr<chans::Signal> alarm = clock.Alarm(clock.Now() + 10s);
  ASSERT_NE(alarm, nullptr);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(9s);
  EXPECT_FALSE(alarm->Closed());
  clock.Advance(1s);
  EXPECT_TRUE(alarm->Closed());
  EXPECT_EQ(clock.Sleepers(), 0u);
  // Due already: off at once, and never pending.
  EXPECT_TRUE(clock.Alarm(clock.Now())->Closed());
}

TEST(FakeClockTest, AnAlarmDroppedByItsHoldersIsNoSleeper) {
  FakeClock clock;
  std::shared_ptr<chans::Signal> alarm = clock.Alarm(clock.Now() + 1h);
  EXPECT_EQ(clock.Sleepers(), 1u);
  alarm.reset();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// A step of the wall clock changes what Now reads but not how long an alarm still waits.
TEST(FakeClockTest, StepMovesNowButNotAlarms) {
  const std::chrono::nanoseconds steps[] = {-1h, -1s, 1s, 1h};
  for (const auto step : steps) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    const TimePoint start = clock.Now();
    const std::shared_ptr<chans::Signal> alarm = clock.Alarm(start + 10s);
    clock.Step(step);
    EXPECT_EQ(clock.Now(), start + step);
    clock.Advance(9s);
    EXPECT_FALSE(alarm->Closed());
    clock.Advance(1s);
    EXPECT_TRUE(alarm->Closed());
    EXPECT_EQ(clock.Now(), start + step + 10s);
  }
}

// The monotonic time moves with the time that passes, never with a step of the wall clock.
TEST(FakeClockTest, MonotonicMovesWithAdvanceAndSetButNotWithSteps) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  clock.Advance(10s);
  EXPECT_EQ(clock.Monotonic() - start, 10s);
  clock.Step(-1h);
  clock.Step(2h);
  EXPECT_EQ(clock.Monotonic() - start, 10s);
  clock.Set(clock.Now() + 5s);
  EXPECT_EQ(clock.Monotonic() - start, 15s);
  // Setting the clock back counts as no elapsed time: the total stays at the 10s advanced plus the
  // 5s set forward.
  clock.Set(clock.Now() - 1h);
  EXPECT_EQ(clock.Monotonic() - start, 15s);
}

TEST(RealClockTest, WaitsAreTheLoopsTimers) { EXPECT_EQ(Real().Alarm(Real().Now() + 1s), nullptr); }

}  // namespace
}  // namespace qz::clock
