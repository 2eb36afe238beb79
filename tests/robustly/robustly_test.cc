#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"

// Named and exported so that the crash's stack trace can show it.
[[gnu::noinline]] void ThrowFromNamedFrame(const std::string& text) { throw qz::Panic(text); }

namespace qz::robustly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The runner on a loop of the test's own, with the fake clock for the crash rate and the
// report's times, and the reports kept.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = loop::Loop::Create();
    ASSERT_TRUE(made);
    loop_ = std::move(*made);
  }

  loop::Task<uint64_t> runTask(std::function<loop::Task<void>()> make, RunOptions opts) {
    return robustly::Run(*loop_, std::move(make), opts, fake_,
               [this](const std::string& r) { reports_.push_back(r); });
  }

  // Runs fn as the body of a task, after a turn of the loop.
  uint64_t run(std::function<void()> fn, std::optional<RunOptions> opts) {
    const std::function<loop::Task<void>()> make = [this, fn]() -> loop::Task<void> {
      co_await loop::Yield(*loop_);
      fn();
    };
    return loop::BlockOn(*loop_, runTask(make, opts.value_or(RunOptions{})));
  }

  // A function that crashes `crashes` times, each after `every` of fake time, then returns.
  std::function<void()> crashing(int crashes, std::chrono::nanoseconds every) {
    return [this, crashes, every] {
      ++calls_;
      if (calls_ > crashes) {
        return;
      }
      fake_.Advance(every);
      ThrowFromNamedFrame("boom " + std::to_string(calls_));
    };
  }

  clock::FakeClock fake_;
  std::vector<std::string> reports_;
  int calls_ = 0;
  std::unique_ptr<loop::Loop> loop_;
};

TEST_F(RunTest, ReturnsAtOnceWithoutCrashes) {
  EXPECT_EQ(run(crashing(0, 1s), RunOptions{.PrintStack = true}), 0u);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RunTest, RestartsAfterCrashesAndReportsEachWithStack) {
  EXPECT_EQ(run(crashing(2, 1s), RunOptions{.PrintStack = true}), 2u);
  EXPECT_EQ(calls_, 3);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_THAT(reports_[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                        "\\[robustly\\] boom 1\n(.|\n)*"));
  // The stack is the one captured where the crash was made, not where it was caught.
  EXPECT_THAT(reports_[0], HasSubstr("ThrowFromNamedFrame"));
  EXPECT_THAT(reports_[1], HasSubstr("[robustly] boom 2\n"));
}

TEST_F(RunTest, CatchesAnyKindOfFailure) {
  int calls = 0;
  auto fn = [&] {
    if (++calls == 1) {
      throw std::runtime_error("plain");
    }
    if (calls == 2) {
      throw 42;
    }
  };
  EXPECT_EQ(run(fn, RunOptions{.PrintStack = true}), 2u);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_THAT(reports_[0], HasSubstr("[robustly] plain\n"));
  EXPECT_THAT(reports_[1], HasSubstr("[robustly] unknown failure\n"));
}

TEST_F(RunTest, NoReportWithoutPrintStack) {
  EXPECT_EQ(run(crashing(3, 1s), RunOptions{}), 3u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RunTest, GivesUpWhenCrashRateStaysHighPastTimeout) {
  // Ten per second: the warm-up of the average ends at the eleventh crash (1.1 s), which
  // starts the over-rate period; the first crash at or after 6.1 s gives up.
  const auto start = fake_.Now();
  try {
    run(crashing(1000, 100ms), RunOptions{.RateLimit = 1, .Timeout = 5s});
    FAIL() << "did not give up";
  } catch (const Panic& p) {
    EXPECT_THAT(p.what(), StartsWith("giving up after 61 errors at 10.00/sec since " +
                                     FormatTime(start + 1100ms)));
  }
  EXPECT_EQ(calls_, 61);
}

TEST_F(RunTest, ZeroTimeoutAndRateMeanOneSecondAndOnePerSecond) {
  EXPECT_THROW(run(crashing(1000, 100ms), RunOptions{}), Panic);
  EXPECT_EQ(calls_, 21);  // over rate from 1.1 s, given up at 2.1 s
}

TEST_F(RunTest, SlowCrashesAreRestartedIndefinitely) {
  EXPECT_EQ(run(crashing(300, 2s), RunOptions{.RateLimit = 1, .Timeout = 5s}), 300u);
}

TEST_F(RunTest, RateBackUnderLimitStartsANewOverRatePeriod) {
  // Age 5 gives the average a decay of 1/3. Eleven crashes half a second apart end the warm-up
  // at an average of 2 (over the limit of 1.5 from 5.5 s on); a crash 4.9 s later brings the
  // average to 1.40, back under; the next, half a second later, is over again at 10.9 s. That
  // is past the first period's end (10.5 s), but a new period has started, so it goes on.
  const std::vector<std::chrono::milliseconds> gaps = {
      500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 4900ms, 500ms};
  size_t calls = 0;
  auto fn = [&] {
    if (calls == gaps.size()) {
      return;
    }
    fake_.Advance(gaps[calls++]);
    throw Panic("burst");
  };
  EXPECT_EQ(run(fn, RunOptions{.RateLimit = 1.5, .Timeout = 5s}), gaps.size());
}

// The retry delay is a sleep on the loop: the loop's other tasks run meanwhile, and the next
// run comes after it.
loop::Task<void> callsAfter(loop::Loop& loop, std::chrono::milliseconds d, const int* calls,
                            int* seen) {
  co_await loop::Sleep(loop, d);
  *seen = *calls;
}

TEST_F(RunTest, WaitsRetryDelayBetweenCalls) {
  int seen = -1;
  loop::Spawn(*loop_, callsAfter(*loop_, 50ms, &calls_, &seen));
  EXPECT_EQ(run(crashing(1, 0s), RunOptions{.RetryDelay = 2s}), 1u);
  EXPECT_EQ(seen, 1);  // within the delay: one call so far
  EXPECT_EQ(calls_, 2);
}

// The count in a report that tells the repeats of a crash; -1 for a report that is not one.
long repeatsTold(const std::string& report) {
  static const std::regex line(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[robustly\\] [^\n]+ \\(the same crash again: "
      "([0-9]+) times? since its stack trace at [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\\)\n");
  std::smatch m;
  return std::regex_match(report, m, line) ? std::stol(m[1]) : -1;
}

size_t tracesIn(const std::vector<std::string>& reports) {
  return static_cast<size_t>(std::count_if(reports.begin(), reports.end(), [](const auto& r) {
    return r.find("ThrowFromNamedFrame") != std::string::npos;
  }));
}

// The same crash over and over is reported once with its stack; its repeats are counted in
// short lines, at most one per kRepeatReportInterval, and the last count comes when Run ends.
TEST_F(RunTest, ARepeatedCrashIsTracedOnceAndThenCounted) {
  // Fifty crashes a second apart: the stack at 1 s, repeats from 2 s to 50 s.
  EXPECT_EQ(run(
                [this] {
                  if (++calls_ > 50) {
                    return;
                  }
                  fake_.Advance(1s);
                  ThrowFromNamedFrame("the same crash");
                },
                RunOptions{.RateLimit = 100, .PrintStack = true}),
            50u);
  ASSERT_FALSE(reports_.empty());
  EXPECT_THAT(reports_[0], HasSubstr("[robustly] the same crash\n"));
  EXPECT_EQ(tracesIn(reports_), 1u);
  std::vector<long> counts;
  for (size_t i = 1; i < reports_.size(); ++i) {
    counts.push_back(repeatsTold(reports_[i]));
  }
  EXPECT_EQ(counts, (std::vector<long>{10, 20, 30, 40, 49})) << ::testing::PrintToString(reports_);
}

// A storm of one crash that ends with the runner giving up: one stack, then the count of the
// repeats not yet told, before the give-up.
TEST_F(RunTest, AStormThatGivesUpLogsOneTraceAndItsCount) {
  EXPECT_THROW(run(
                   [this] {
                     ++calls_;
                     fake_.Advance(100ms);
                     ThrowFromNamedFrame("storm");
                   },
                   RunOptions{.RateLimit = 1, .Timeout = 5s, .PrintStack = true}),
               Panic);
  EXPECT_EQ(calls_, 61);  // the 61st gives up, uncounted
  ASSERT_EQ(reports_.size(), 2u) << ::testing::PrintToString(reports_);
  EXPECT_THAT(reports_[0], HasSubstr("[robustly] storm\n"));
  EXPECT_THAT(reports_[0], HasSubstr("ThrowFromNamedFrame"));
  EXPECT_EQ(repeatsTold(reports_[1]), 59);
}

// A crash is the same only with the same text from the same place: another text, or the same
// text from another place, is reported with its own stack, and each has its own count.
TEST_F(RunTest, EachDistinctCrashGetsItsOwnTrace) {
  // Which crash each call makes; the function returns after the last.
  const std::vector<std::string> plan = {"first",     "first",  "second", "first",
                                         "elsewhere", "second", "first"};
  EXPECT_EQ(run(
                [&] {
                  if (static_cast<size_t>(calls_) == plan.size()) {
                    return;
                  }
                  fake_.Advance(1s);
                  const std::string& crash = plan[calls_++];
                  if (crash == "elsewhere") {
                    throw Panic("first");  // the text of the first, from another frame
                  }
                  ThrowFromNamedFrame(crash);
                },
                RunOptions{.RateLimit = 100, .PrintStack = true}),
            plan.size());
  ASSERT_EQ(reports_.size(), 5u) << ::testing::PrintToString(reports_);
  EXPECT_THAT(reports_[0], MatchesRegex("[0-9/]{10} [0-9:]{8} \\[robustly\\] first\n(.|\n)*"));
  EXPECT_THAT(reports_[0], HasSubstr("ThrowFromNamedFrame"));
  EXPECT_THAT(reports_[1], HasSubstr("[robustly] second\n"));
  EXPECT_THAT(reports_[1], HasSubstr("ThrowFromNamedFrame"));
  EXPECT_THAT(reports_[2], HasSubstr("[robustly] first\n"));
  EXPECT_THAT(reports_[2], Not(HasSubstr("ThrowFromNamedFrame")));
  // When Run returns, the one seen longest ago first: "second" came back once, "first" three
  // times.
  EXPECT_THAT(reports_[3], HasSubstr("] second (the same crash again: 1 time since"));
  EXPECT_EQ(repeatsTold(reports_[3]), 1);
  EXPECT_THAT(reports_[4], HasSubstr("] first (the same"));
  EXPECT_EQ(repeatsTold(reports_[4]), 3);
}

// The runner forgets the crash seen longest ago once it knows kKnownCrashes; its repeats are
// told before it goes, and it comes back with its stack.
TEST_F(RunTest, AForgottenCrashIsToldAndTracedAgain) {
  std::vector<std::string> plan = {"0", "0"};
  for (size_t i = 1; i <= kKnownCrashes; ++i) {
    plan.push_back(std::to_string(i));
  }
  plan.push_back("0");
  EXPECT_EQ(run(
                [&] {
                  if (static_cast<size_t>(calls_) == plan.size()) {
                    return;
                  }
                  fake_.Advance(1s);
                  ThrowFromNamedFrame(plan[calls_++]);
                },
                RunOptions{.RateLimit = 100, .PrintStack = true}),
            plan.size());
  // Stacks for 0 and 1..15; at 16, 0 is forgotten after its one repeat is told; 0 again is
  // traced as new (and 1 forgotten).
  ASSERT_EQ(reports_.size(), kKnownCrashes + 3) << ::testing::PrintToString(reports_);
  EXPECT_EQ(repeatsTold(reports_[kKnownCrashes]), 1);
  EXPECT_THAT(reports_[kKnownCrashes], HasSubstr("] 0 (the same"));
  EXPECT_THAT(reports_[kKnownCrashes + 1],
              HasSubstr("[robustly] " + std::to_string(kKnownCrashes) + "\n"));
  EXPECT_THAT(reports_[kKnownCrashes + 2], HasSubstr("[robustly] 0\n"));
  EXPECT_EQ(tracesIn(reports_), kKnownCrashes + 2);
}

// A task that crashes as soon as it starts, for ever (the fake clock never moves, so the rate
// rule never gives up), restarts through the ready queue: the loop's other tasks go on.
TEST_F(RunTest, ATaskCrashingInATightLoopDoesNotStarveTheOthers) {
  int crashes = 0;
  // Named: a coroutine lambda's captures live in the lambda, which must outlive the task.
  auto crashLoop = [&]() -> loop::Task<void> {
    co_await robustly::Run(
        *loop_,
        [&]() -> loop::Task<void> {
          ++crashes;
          throw std::runtime_error("at once");
          co_return;
        },
        RunOptions{}, fake_, [](const std::string&) {});
  };
  loop::Spawn(*loop_, crashLoop());
  auto ticking = [&]() -> loop::Task<int> {
    int ticks = 0;
    for (; ticks < 20; ++ticks) {
      co_await loop::Sleep(*loop_, 1ms);
    }
    co_return ticks;
  };
  EXPECT_EQ(loop::BlockOn(*loop_, ticking()), 20);
  EXPECT_GE(crashes, 20);  // at least one restart between two ticks
}

TEST(FormatTimeTest, TrimsFraction) {
  const auto t = clock::TimePoint(1'700'000'000s);
  EXPECT_THAT(FormatTime(t), MatchesRegex("2023-11-[0-9]{2} [0-9:]{8} [-+][0-9]{4} .+"));
  EXPECT_THAT(FormatTime(t + 120ms), HasSubstr(":20.12 "));
}

}  // namespace
}  // namespace qz::robustly
