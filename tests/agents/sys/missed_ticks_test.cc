#include "agents/sys/missed_ticks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "support/points.h"

namespace qz::sys {
namespace {

using namespace std::chrono_literals;
using common::polytick::Tick;
using telemetry::Specimen;

std::unique_ptr<loop::Loop> newLoop(clock::Clock& clk) {
  auto made = loop::Loop::Create(loop::LoopOptions{.onTaskError = {}, .clock = &clk});
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// The second of a wall-clock instant as a sample stamps it.
ts::Ts secondOf(Tick t) {
  return ts::Ts(static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()));
}

// Where the monitor's seconds come from: a ticker of its own, as in the agent, or the test's
// hand, which decides exactly which second the monitor holds when.
enum class Seconds { kTicker, kByHand };

// One monitor on a loop of its own thread, watching one ticker, from `start` on. The watched
// ticker and the monitor's own ticker each run on a fake clock of their own: the monitor's on
// the monitor's loop, as in the agent, the watched one on a loop that the test runs itself.
class Harness {
 public:
  explicit Harness(size_t queueCapacity = 10, Seconds from = Seconds::kTicker)
      : from_(from),
        samples_(queueCapacity),
        ticker_(common::polytick::New(*tickerLoop_, 1s, -1ns, tickerClock_)),
        seconds_(common::polytick::New(*loop_, 1s, -1ns, monitorClock_)),
        sub_(seconds_->Subscribe("GetMissedMultiticks")) {}

  void start() {
    chans::Chan<Tick>* seconds = from_ == Seconds::kTicker ? &sub_->C() : &byHand_;
    monitor_ = std::thread([this, seconds] {
      loop::BlockOn(*loop_, GetMissedMultiticks(*loop_, samples_, *seconds, 5, "qz-redis-metrics",
                                                {ticker_}));
      returned_.Close();
    });
  }

  // Stops both tickers and closes the hand-fed seconds, which ends the monitor wherever it
  // is, and drains the queue meanwhile, so that a monitor that waits for room or sends too
  // much (the faults these tests look for) returns instead of hanging the test.
  ~Harness() {
    ticker_->Stop();
    seconds_->Stop();
    byHand_.Close();
    if (!monitor_.joinable()) {
      return;
    }
    std::optional<telemetry::Sample> drained;
    while (chans::Select({returned_.RecvCase(), samples_.RecvCase(&drained)}) != 0) {
    }
    monitor_.join();
  }

  // One tick of the watched ticker, fully distributed: the test runs the ticker's loop until
  // what is due at the clock's new time has run.
  void tick() {
    tickerClock_.Advance(1s);
    tickerLoop_->RunUntilIdle();
  }

  // Moves the monitor's clock on by d and wakes the monitor's loop to look at its timers.
  void advance(std::chrono::nanoseconds d) {
    monitorClock_.Advance(d);
    loop_->Post([] {});
  }

  // One second of the monitor's ticker and the sample the monitor made of it.
  telemetry::Sample second() {
    advance(1s);
    return *samples_.Recv();
  }

  // Waits until the loop has run all that was handed to it before: the monitor has gone on
  // with what it was given, up to its next wait.
  void settle() {
    chans::Signal ran;
    loop_->Post([&ran] { ran.Close(); });
    ran.Wait();
  }

  // The second of the monitor's clock as a sample stamps it.
  ts::Ts monitorSecond() { return secondOf(monitorClock_.Now()); }

  const Seconds from_;
  clock::FakeClock tickerClock_;
  clock::FakeClock monitorClock_;
  std::unique_ptr<loop::Loop> tickerLoop_ = newLoop(tickerClock_);
  std::unique_ptr<loop::Loop> loop_ = newLoop(monitorClock_);
  chans::Chan<telemetry::Sample> samples_;
  std::shared_ptr<common::polytick::Ticker> ticker_;
  std::shared_ptr<common::polytick::Ticker> seconds_;
  std::shared_ptr<common::polytick::Subscriber> sub_;
  // Room for two seconds, so that a test can hand over a second and the next one before the
  // monitor starts.
  chans::Chan<Tick> byHand_{2};
  chans::Signal returned_;
  std::thread monitor_;
};

class MissedTicksTest : public ::testing::Test, protected Harness {
 protected:
  MissedTicksTest() { start(); }
};

// The monitor's seconds come from the test.
class MissedTicksByHandTest : public ::testing::Test, protected Harness {
 protected:
  MissedTicksByHandTest() : Harness(10, Seconds::kByHand) { start(); }
};

TEST_F(MissedTicksTest, TotalEverySecondAndSubscribersWhenTheTotalChanges) {
  auto status = ticker_->Subscribe("getStatus");
  auto separators = ticker_->Subscribe("--");
  auto prompt = ticker_->Subscribe("prompt");
  telemetry::Sample s = second();
  EXPECT_EQ(s.Host, 5u);
  EXPECT_EQ(s.Timestamp, monitorSecond());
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
// stepped clock, never a silence and never a burst. Keeping to the clock is the monitor's
// ticker's job; a probe subscribed to it tells whether the ticker ticked, and the drop count
// whether it ticked more than once, by the time the monitor's sample came. The queue is large
// enough to hold a burst of an hour's samples, so a burst shows as samples rather than as a
// blocked monitor.
TEST(MissedTicksStepTest, StepsNeitherSilenceNorBurst) {
  const std::chrono::nanoseconds steps[] = {-1h, -1s, 1h};
  for (const auto step : steps) {
    SCOPED_TRACE(step.count());
    Harness h(4000);
    auto probe = h.seconds_->Subscribe("probe");
    h.start();
    h.second();
    probe->C().Recv();
    // The ticker set its next wait before the monitor made the sample (it hands a tick out
    // and goes on to its next wait in one run), so the step falls into that wait.
    h.monitorClock_.Step(step);
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      h.advance(1s);
      EXPECT_EQ(h.samples_.Recv()->Timestamp, h.monitorSecond());
      h.settle();
      Tick t;
      ASSERT_EQ(probe->C().TryRecv(&t), chans::RecvOutcome::kValue);
      EXPECT_EQ(h.seconds_->Dropped(), 0);
    }
    // Once the monitor has returned, every sample it made is on the queue: only the last.
    h.ticker_->Stop();
    h.advance(1s);
    h.monitor_.join();
    EXPECT_EQ(h.samples_.Len(), 1u);
  }
}

// Seconds spent waiting for room on a full queue are skipped: once the queue drains, the next
// sample is the one of the next second, not a burst of stale ones. A sample that goes at once
// skips nothing, even when the next second is there already.
TEST(MissedTicksSkipTest, SecondsSpentOnAFullQueueAreSkipped) {
  struct Case {
    const char* name;
    bool full;
    std::chrono::seconds next;  // after the first, from the start
  };
  const Case cases[] = {{"full queue", true, 3s}, {"room on the queue", false, 2s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(10, Seconds::kByHand);
    if (c.full) {
      for (size_t i = 0; i < h.samples_.Cap(); ++i) {
        h.samples_.Send(telemetry::Sample{});
      }
    }
    // The second second is there before the monitor has taken the first.
    const Tick t0 = h.monitorClock_.Now();
    h.byHand_.Send(t0 + 1s);
    h.byHand_.Send(t0 + 2s);
    h.start();
    if (c.full) {
      h.settle();  // the sample of the first second waits for room now
      for (size_t i = 0; i < h.samples_.Cap(); ++i) {
        EXPECT_EQ(h.samples_.Recv()->Host, 0u);
      }
    }
    const telemetry::Sample first = *h.samples_.Recv();
    EXPECT_EQ(first.Host, 5u);  // on a full queue, the sample that waited for room
    EXPECT_EQ(first.Timestamp, secondOf(t0 + 1s));
    h.byHand_.Send(t0 + 3s);
    EXPECT_EQ(h.samples_.Recv()->Timestamp, secondOf(t0 + c.next));
  }
}

// Once the watched ticker has stopped, the last sample is offered: a full queue does not
// hold the monitor back.
TEST_F(MissedTicksByHandTest, LastSampleDoesNotWaitForRoom) {
  for (size_t i = 0; i < samples_.Cap(); ++i) {
    samples_.Send(telemetry::Sample{});
  }
  ticker_->Stop();
  byHand_.Send(monitorClock_.Now());
  monitor_.join();
  EXPECT_EQ(samples_.Len(), samples_.Cap());
  for (size_t i = 0; i < samples_.Cap(); ++i) {
    EXPECT_EQ(samples_.Recv()->Host, 0u);
  }
}

// A closed channel of seconds ends the monitor at once, with no sample for it, also while the
// watched ticker runs.
TEST_F(MissedTicksByHandTest, ClosedSecondsEndTheMonitor) {
  byHand_.Send(monitorClock_.Now());
  EXPECT_EQ(samples_.Recv()->Host, 5u);
  byHand_.Close();
  monitor_.join();
  EXPECT_EQ(samples_.Len(), 0u);
}

}  // namespace
}  // namespace qz::sys
