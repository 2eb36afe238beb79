#include "qz_redis_metrics/fault_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using log::testing::ScopedRecording;
using log::testing::TaggedLines;

clock::TimePoint at(int64_t second) { return clock::TimePoint(std::chrono::seconds(second)); }

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// Runs sendFaults on a loop that a thread of its own runs, fed from the test's thread on
// unbuffered queues, so that every hand-over completes only when the task takes it: a tick
// sent twice has been fully handled once the second send returns.
class FaultSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = checkin::Start("sendFaults");
    task_ = std::thread([this] {
      loop::BlockOn(*loop_,
                    sendFaults(*loop_, ticks_, faults_, 15s, inFault_, lastDetection_, *state_));
    });
  }
  void TearDown() override {
    ticks_.Close();
    task_.join();
    state_->Exit();
  }
  void tick(int64_t second) {
    ticks_.Send(at(second));
    ticks_.Send(at(second));
  }
  void fault() { faults_.Send(api_client::Event{}); }

  std::unique_ptr<loop::Loop> loop_ = newLoop();
  chans::Chan<common::polytick::Tick> ticks_{0};
  chans::Chan<api_client::Event> faults_{0};
  chans::AtomicBool inFault_{false};
  clock::TimePoint lastDetection_{};
  std::shared_ptr<checkin::State> state_;
  std::thread task_;
};

// One fault between the ticks of 100 and 101, a second one between 110 and 111: the period
// runs from the tick of 101 through that of 125.
TEST_F(FaultSenderTest, HighAlertPeriodFollowsLatestFault) {
  ScopedRecording rec;
  fault();  // before the first tick: dated to the zero time, starts nothing
  tick(99);
  EXPECT_FALSE(inFault_.Get());
  tick(100);
  fault();
  for (int64_t s = 101; s <= 130; ++s) {
    SCOPED_TRACE(s);
    if (s == 111) {
      fault();
    }
    tick(s);
    // A hand-over completes when the task takes the value; the tick after it shows the result.
    if (s == 101) {
      EXPECT_EQ(lastDetection_, at(100));
    }
    const bool want = (s >= 101 && s <= 115) || (s >= 111 && s <= 125);
    EXPECT_EQ(inFault_.Get(), want);
  }
  EXPECT_EQ(lastDetection_, at(110));
  EXPECT_EQ(TaggedLines(rec), std::vector<std::string>{"[INFO] fault high-alert period ended"});
  EXPECT_EQ(state_->Get(), "OK");
}

// The wall clock steps back an hour during a period: the first tick after the step ends it,
// and a fault after the step starts a period of the usual length on the new clock.
TEST_F(FaultSenderTest, BackwardClockStepEndsThePeriod) {
  ScopedRecording rec;
  tick(3700);
  fault();
  tick(3701);
  EXPECT_TRUE(inFault_.Get());
  for (int64_t s = 101; s <= 130; ++s) {
    SCOPED_TRACE(s);
    if (s == 111) {
      fault();
    }
    tick(s);
    EXPECT_EQ(inFault_.Get(), s >= 111 && s <= 125);
  }
  EXPECT_EQ(lastDetection_, at(110));
  EXPECT_EQ(TaggedLines(rec), (std::vector<std::string>{"[INFO] fault high-alert period ended",
                                                        "[INFO] fault high-alert period ended"}));
}

TEST_F(FaultSenderTest, ClosedFaultQueueLeavesTicksGoingOn) {
  tick(100);
  fault();
  faults_.Close();
  tick(101);
  EXPECT_TRUE(inFault_.Get());
  tick(116);
  EXPECT_FALSE(inFault_.Get());
}

}  // namespace
}  // namespace qz::redis_metrics
