/*
 * Checks the two ways of running a task that is started again after a panic: GoRobust for a plain
 * function and SpawnRobust for a coroutine on the task loop. Both are governed by the global
 * robustlyOptions, which each test sets before it starts a task. Giving up on a task ends the
 * whole process with code 2, so those cases run as death tests.
 */
#include "agents/metricagent/go_robust.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/chans/chans.h"
#include "core/panic/panic.h"

namespace qz::metricagent {
namespace {

TEST(GoRobustTest, RestartsCrashedTaskOnItsOwnThread) {
  robustlyOptions.PrintStack = false;
  std::atomic<int> calls{0};
  chans::Signal done;
  GoRobust([&] {
    // Calls 1 and 2 panic and call 3 closes done, so the wait below ends only after two restarts.
    if (++calls < 3) {
      throw Panic("crash");
    }
    done.Close();
  });
  done.Wait();
  EXPECT_EQ(calls.load(), 3);
}

TEST(GoRobustDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  robustlyOptions = robustly::RunOptions{.RateLimit = 1, .Timeout = std::chrono::nanoseconds(1)};
  EXPECT_EXIT(
      {
        GoRobust([] { throw Panic("always"); });
        for (;;) {
          // Keeps the child process alive until the task ends it; running past the statement would
          // fail the death test.
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      },
      ::testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at");
}

// A crashed coroutine starts afresh on the task loop, on the loop's thread.
TEST(SpawnRobustTest, RestartsACrashedTaskOnTheTaskLoop) {
  robustlyOptions.PrintStack = false;
  StartTaskLoop();
  std::atomic<int> calls{0};
  std::atomic<int> onLoop{0};
  chans::Signal done;
  SpawnRobust([&]() -> loop::Task<void> {
    // Counted before the yield, so 3 means that the first run and both restarts began on the
    // loop's thread.
    onLoop += TaskLoop().InLoopThread() ? 1 : 0;
    co_await loop::Yield(TaskLoop());
    if (++calls < 3) {
      throw Panic("crash");
    }
    done.Close();
  });
  done.Wait();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(onLoop.load(), 3);
}

TEST(SpawnRobustDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  robustlyOptions = robustly::RunOptions{.RateLimit = 1, .Timeout = std::chrono::nanoseconds(1)};
  EXPECT_EXIT(
      {
        StartTaskLoop();
        SpawnRobust([]() -> loop::Task<void> {
          // The sleep suspends the coroutine, so the panic comes from a resumed run and not from
          // the starting call.
          co_await loop::Sleep(TaskLoop(), std::chrono::milliseconds(1));
          throw Panic("always");
        });
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      },
      ::testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at");
}

}  // namespace
}  // namespace qz::metricagent
