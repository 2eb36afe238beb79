/*
 * Tests sleeping on a fake clock that is moved by hand, and on the real one. The fake-clock sleep
 * tests start a thread in SleepFor, wait for it with AwaitSleepers, then move time or close a
 * Signal, and join the thread before reading its result. SleepFor yields true when the time has
 * passed and false when cancelled.
 */
#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qz::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeComes) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  bool woke = false;
  std::thread sleeper([&] { woke = clock.SleepFor(10s); });
  // Without this wait the 9s could pass before the sleep began, and the sleeper would then need
  // more than the last 1s.
  clock.AwaitSleepers(1);
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 10s);
}

TEST(FakeClockTest, CancelEndsSleep) {
  FakeClock clock;
  chans::Signal cancel;
  bool woke = true;
  std::thread sleeper([&] { woke = clock.SleepFor(1h, &cancel); });
  clock.AwaitSleepers(1);
  cancel.Close();
  sleeper.join();
  EXPECT_FALSE(woke);
}

// A step of the wall clock changes what Now reads but not how long a sleeper still waits.
TEST(FakeClockTest, StepMovesNowButNotSleepers) {
  const std::chrono::nanoseconds steps[] = {-1h, -1s, 1s, 1h};
  for (const auto step : steps) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    const TimePoint start = clock.Now();
    bool woke = false;
    std::thread sleeper([&] { woke = clock.SleepFor(10s); });
    clock.AwaitSleepers(1);
    clock.Step(step);
    EXPECT_EQ(clock.Now(), start + step);
    clock.Advance(9s);
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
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

TEST(RealClockTest, SleepsAndCancels) {
  EXPECT_TRUE(Real().SleepFor(1ms));
  chans::Signal cancel;
  // The signal is closed before the sleep starts, so the 1h wait must end at once.
  cancel.Close();
  EXPECT_FALSE(Real().SleepFor(1h, &cancel));
}

}  // namespace
}  // namespace qz::clock
