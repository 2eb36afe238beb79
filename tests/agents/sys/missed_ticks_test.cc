#include "agents/sys/missed_ticks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/points.h"

namespace qz::sys {
namespace {

using namespace std::chrono_literals;
using telemetry::Specimen;

// One monitor watching one ticker, each on a fake clock of its own.
class Harness {
 public:
  explicit Harness(size_t queueCapacity = 10)
      : samples_(queueCapacity), ticker_(common::polytick::New(1s, -1ns, tickerClock_)) {
    monitor_ = std::thread([this] {
      GetMissedMultiticks(samples_, 5, "qz-redis-metrics", {ticker_}, monitorClock_);
      returned_.Close();
    });
  }
  // Stops the ticker and lets the monitor see it. Time moves on in large steps and the queue
  // is drained meanwhile, so that even a monitor that sleeps too long or sends too much (the
  // faults these tests look for) returns instead of hanging the test.
  ~Harness() {
    ticker_->Stop();
    if (!monitor_.joinable()) {
      return;
    }
    do {
      monitorClock_.Advance(1h);
      telemetry::Sample drained;
      while (samples_.TryRecv(&drained) == chans::RecvStatus::kValue) {
      }
    } while (!returned_.WaitUntil(std::chrono::steady_clock::now() + 10ms));
    monitor_.join();
  }

  // One tick of the watched ticker, fully distributed.
  void tick() {
    tickerClock_.AwaitSleepers(1);
    tickerClock_.Advance(1s);
    tickerClock_.AwaitSleepers(1);
  }

  // One second of the monitor and the sample it made.
  telemetry::Sample second() {
    monitorClock_.AwaitSleepers(1);
    monitorClock_.Advance(1s);
    return *samples_.Recv();
  }

  // The second of the monitor's clock as a sample stamps it.
  ts::Ts monitorSecond() {
    return ts::Ts(static_cast<uint32_t>(
        std::chrono::floor<std::chrono::seconds>(monitorClock_.Now()).time_since_epoch().count()));
  }

  clock::FakeClock tickerClock_;
  clock::FakeClock monitorClock_;
  chans::Chan<telemetry::Sample> samples_;
  std::shared_ptr<common::polytick::Ticker> ticker_;
  chans::Signal returned_;
  std::thread monitor_;
};

class MissedTicksTest : public ::testing::Test, protected Harness {};

TEST_F(MissedTicksTest, TotalEverySecondAndSubscribersWhenTheTotalChanges) {
  auto status = ticker_->Subscribe("getStatus");
  auto separators = ticker_->Subscribe("--");
  auto prompt = ticker_->Subscribe("prompt");
  telemetry::Sample s = second();
  EXPECT_EQ(s.Host, 5u);
  EXPECT_EQ(testing::Specimens(s),
            (std::vector<Specimen>{{"agents.qz_redis_metrics.dropped_ticks", 0, 'c'}}));
  tick();
  prompt->C().Recv();
  tick();  // getStatus and "--" lose this one
  prompt->C().Recv();
  s = second();
  EXPECT_EQ(testing::Specimens(s), (std::vector<Specimen>{
                                       {"agents.qz_redis_metrics.dropped_ticks", 2, 'c'},
                                       {"agents.qz_redis_metrics.getstatus.dropped_ticks", 1, 'g'},
                                   }));
  s = second();
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("agents.qz_redis_metrics.dropped_ticks").Value, 2);
}

TEST_F(MissedTicksTest, StoppedTickerEndsWithOneLastSample) {
  second();
  ticker_->Stop();
  const telemetry::Sample last = second();
  EXPECT_TRUE(last.Has("agents.qz_redis_metrics.dropped_ticks"));
  monitor_.join();
  EXPECT_EQ(samples_.Len(), 0u);
}

// A step of the wall clock: one sample in each of the following seconds, stamped with the
// stepped clock, never a silence and never a burst. The queue is large enough to hold a burst
// of an hour's samples, so a burst shows as samples rather than as a blocked monitor.
TEST(MissedTicksStepTest, StepsNeitherSilenceNorBurst) {
  const std::chrono::nanoseconds steps[] = {-1h, -1s, 1h};
  for (const auto step : steps) {
    SCOPED_TRACE(step.count());
    Harness h(4000);
    h.second();
    h.monitorClock_.AwaitSleepers(1);
    h.monitorClock_.Step(step);
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      h.monitorClock_.Advance(1s);
      h.monitorClock_.AwaitSleepers(1);
      ASSERT_EQ(h.samples_.Len(), 1u);
      EXPECT_EQ(h.samples_.Recv()->Timestamp, h.monitorSecond());
    }
  }
}

// Seconds spent waiting for room on a full queue are skipped: once the queue drains, the next
// sample is the one of the next second, not a burst of stale ones.
TEST_F(MissedTicksTest, SecondsSpentOnAFullQueueAreSkipped) {
  for (size_t i = 0; i < samples_.Cap(); ++i) {
    samples_.Send(telemetry::Sample{});
  }
  monitorClock_.AwaitSleepers(1);
  monitorClock_.Advance(1s);
  monitorClock_.Advance(5s);  // the monitor waits on the queue all this time
  for (size_t i = 0; i < samples_.Cap(); ++i) {
    EXPECT_EQ(samples_.Recv()->Host, 0u);
  }
  EXPECT_EQ(samples_.Recv()->Host, 5u);  // the sample that waited for room
  monitorClock_.AwaitSleepers(1);
  EXPECT_EQ(samples_.Len(), 0u);
  const telemetry::Sample next = second();
  EXPECT_EQ(next.Timestamp, monitorSecond());
}

}  // namespace
}  // namespace qz::sys
