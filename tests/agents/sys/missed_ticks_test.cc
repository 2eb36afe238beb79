#include "agents/sys/missed_ticks.h"

#include <gtest/gtest.h>

#include <thread>

namespace qz::sys {
namespace {

using namespace std::chrono_literals;
using telemetry::Specimen;

class MissedTicksTest : public ::testing::Test {
 protected:
  MissedTicksTest() : ticker_(polytick::New(1s, -1ns, tickerClock_)) {
    monitor_ = std::thread([this] {
      GetMissedMultiticks(samples_, 5, "qz-redis-metrics", {ticker_}, monitorClock_);
    });
  }
  ~MissedTicksTest() override {
    ticker_->Stop();
    if (monitor_.joinable()) {
      monitorClock_.AwaitSleepers(1);
      monitorClock_.Advance(1s);
      monitor_.join();
    }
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

  clock::FakeClock tickerClock_;
  clock::FakeClock monitorClock_;
  chans::Chan<telemetry::Sample> samples_{10};
  std::shared_ptr<polytick::Ticker> ticker_;
  std::thread monitor_;
};

TEST_F(MissedTicksTest, TotalEverySecondAndSubscribersWhenTheTotalChanges) {
  auto status = ticker_->Subscribe("getStatus");
  auto separators = ticker_->Subscribe("--");
  auto prompt = ticker_->Subscribe("prompt");
  telemetry::Sample s = second();
  EXPECT_EQ(s.Host, 5u);
  EXPECT_EQ(s.Points, (telemetry::PointMap{{"agents.qz_redis_metrics.dropped_ticks",
                                            {"agents.qz_redis_metrics.dropped_ticks", 0, 'c'}}}));
  tick();
  prompt->C().Recv();
  tick();  // getStatus and "--" lose this one
  prompt->C().Recv();
  s = second();
  EXPECT_EQ(s.Points,
            (telemetry::PointMap{
                {"agents.qz_redis_metrics.dropped_ticks",
                 {"agents.qz_redis_metrics.dropped_ticks", 2, 'c'}},
                {"agents.qz_redis_metrics.getstatus.dropped_ticks",
                 {"agents.qz_redis_metrics.getstatus.dropped_ticks", 1, 'g'}},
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

}  // namespace
}  // namespace qz::sys
