#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/panic/panic.h"

// Named and exported so that the crash's stack trace can show it.
[[gnu::noinline]] void ThrowFromNamedFrame(const std::string& text) { throw qz::Panic(text); }

namespace qz::robustly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RunTest : public ::testing::Test {
 protected:
  uint64_t run(const std::function<void()>& fn, std::optional<RunOptions> opts) {
    return robustly::Run(fn, opts, fake_, [this](const std::string& r) { reports_.push_back(r); });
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

TEST_F(RunTest, WaitsRetryDelayBetweenCalls) {
  std::thread runner([&] { run(crashing(1, 0s), RunOptions{.RetryDelay = 3s}); });
  fake_.AwaitSleepers(1);
  EXPECT_EQ(calls_, 1);
  fake_.Advance(3s);
  runner.join();
  EXPECT_EQ(calls_, 2);
}

TEST(FormatTimeTest, TrimsFraction) {
  const auto t = clock::TimePoint(1'700'000'000s);
  EXPECT_THAT(FormatTime(t), MatchesRegex("2023-11-[0-9]{2} [0-9:]{8} [-+][0-9]{4} .+"));
  EXPECT_THAT(FormatTime(t + 120ms), HasSubstr(":20.12 "));
}

}  // namespace
}  // namespace qz::robustly
