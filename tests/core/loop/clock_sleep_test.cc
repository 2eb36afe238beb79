// Sleeps of a loop's task on the clock seam: a fake clock's Advance wakes them as it wakes a
// sleeping thread, a cancellation ends them, and the real clock waits on the loop's timers.
#include "core/loop/clock_sleep.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  EXPECT_TRUE(made);
  return std::move(*made);
}

loop::Task<bool> sleepOn(loop::Loop& loop, clock::Clock& clk, std::chrono::nanoseconds d,
                         chans::Signal* cancel) {
  co_return co_await SleepOnClock(loop, clk, d, cancel);
}

// Runs one sleep on a loop of its own thread; Result waits for its outcome.
class Sleeping {
 public:
  Sleeping(clock::Clock& clk, std::chrono::nanoseconds d, chans::Signal* cancel)
      : thread_([this, &clk, d, cancel] {
          woke_ = loop::BlockOn(*loop_, sleepOn(*loop_, clk, d, cancel));
        }) {}
  bool Result() {
    thread_.join();
    return *woke_;
  }

 private:
  std::unique_ptr<loop::Loop> loop_ = newLoop();
  std::optional<bool> woke_;
  std::thread thread_;
};

TEST(SleepOnClockTest, FakeClockWakesTheTaskWhenTimeComes) {
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable);
    clock::FakeClock clk;
    chans::Signal cancel;
    Sleeping s(clk, 10s, cancellable ? &cancel : nullptr);
    clk.AwaitSleepers(1);
    clk.Advance(9s);
    EXPECT_EQ(clk.Sleepers(), 1u);
    clk.Advance(1s);
    EXPECT_TRUE(s.Result());
    EXPECT_EQ(clk.Sleepers(), 0u);
  }
}

TEST(SleepOnClockTest, CancelEndsTheWaitAndWithdrawsTheAlarm) {
  clock::FakeClock clk;
  chans::Signal cancel;
  Sleeping s(clk, 1h, &cancel);
  clk.AwaitSleepers(1);
  cancel.Close();
  EXPECT_FALSE(s.Result());
  EXPECT_EQ(clk.Sleepers(), 0u);
}

TEST(SleepOnClockTest, RealClockWaitsOnTheLoopsTimer) {
  {
    Sleeping s(clock::Real(), 1ms, nullptr);
    EXPECT_TRUE(s.Result());
  }
  {
    chans::Signal cancel;
    Sleeping s(clock::Real(), 1ms, &cancel);
    EXPECT_TRUE(s.Result());
  }
  {
    chans::Signal cancel;
    cancel.Close();
    Sleeping s(clock::Real(), 1h, &cancel);
    EXPECT_FALSE(s.Result());
  }
}

}  // namespace
}  // namespace qz::loop
