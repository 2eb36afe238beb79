#include "agents/common/polytick/polytick.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "robustly/robustly.h"

namespace qz::common::polytick {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;
using clock::TimePoint;

std::unique_ptr<loop::Loop> newLoop(clock::Clock* clk = nullptr) {
  auto made = loop::Loop::Create(loop::LoopOptions{.onTaskError = {}, .clock = clk});
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// Runs the loop on the calling thread until everything due at the clock's current time has
// run.
void settle(loop::Loop& lp) { lp.RunUntilIdle(); }

loop::Task<std::optional<Tick>> take(loop::Loop& lp, chans::Chan<Tick>& ch) {
  co_return co_await loop::Recv(lp, ch);
}

// Takes a tick from the subscriber's queue, running the loop until one comes or the queue is
// closed.
std::optional<Tick> recv(loop::Loop& lp, Subscriber& sub) {
  return loop::BlockOn(lp, take(lp, sub.C()));
}

loop::Task<void> closed(loop::Loop& lp, chans::Signal& s) { co_await loop::Closed(lp, s); }

// A ticker on a loop and a fake clock that starts exactly on a whole second, so its first
// tick is two seconds later: it aligns to the next whole second, then waits one period. The
// test thread runs the loop itself (RunUntilIdle, BlockOn).
class TickerTest : public ::testing::Test {
 protected:
  TickerTest()
      : start_(TimePoint(1'700'000'000s)),
        fake_(start_),
        loop_(newLoop(&fake_)),
        ticker_(New(*loop_, 1s, 1s, fake_)) {
    settle(*loop_);  // the start task waits for the first tick
  }

  // Moves the clock to the ticker's next instant and lets the ticker hand the tick out.
  TimePoint tick() {
    fake_.Advance(first_ ? 2s : 1s);
    first_ = false;
    settle(*loop_);
    return fake_.Now();
  }

  std::optional<Tick> recv(Subscriber& sub) { return polytick::recv(*loop_, sub); }

  TimePoint start_;
  FakeClock fake_;
  std::unique_ptr<loop::Loop> loop_;
  std::shared_ptr<Ticker> ticker_;
  bool first_ = true;
};

TEST_F(TickerTest, PromptSubscriberGetsEveryTickAndDropsNothing) {
  auto sub = ticker_->Subscribe("getStatus");
  for (int i = 0; i < 3; ++i) {
    const TimePoint t = tick();
    EXPECT_EQ(sub->C().Recv(), t);
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(start_ + 4s, fake_.Now());
}

TEST_F(TickerTest, SlowSubscriberKeepsOneStaleTickAndCountsTheRest) {
  auto slow = ticker_->Subscribe("slow");
  auto prompt = ticker_->Subscribe("prompt");
  const TimePoint first = tick();
  EXPECT_EQ(prompt->C().Recv(), first);
  tick();
  EXPECT_EQ(prompt->C().Recv(), first + 1s);
  tick();
  EXPECT_EQ(prompt->C().Recv(), first + 2s);
  // Slept through three ticks: the first is waiting, the other two were lost.
  EXPECT_EQ(slow->C().Recv(), first);
  EXPECT_EQ(slow->C().Len(), 0u);
  EXPECT_EQ(ticker_->Dropped(), 2);
  const auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details, (std::map<std::string, int64_t>{{"slow", 2}, {"prompt", 0}, {"ticker", 2}}));
}

TEST_F(TickerTest, ResubscribingClosesOldQueueAndCarriesDropCount) {
  auto first = ticker_->Subscribe("task");
  tick();
  tick();  // dropped: the first tick is still queued
  auto second = ticker_->Subscribe("task");
  EXPECT_TRUE(first->C().Recv().has_value());  // the stale tick, then closed
  EXPECT_EQ(first->C().Recv(), std::nullopt);
  const TimePoint t = tick();
  EXPECT_EQ(second->C().Recv(), t);
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 1);
  // The old handle no longer owns the table entry.
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
}

TEST_F(TickerTest, DrySubscriptionIsListedButClosed) {
  auto dry = ticker_->DrySubscribe("monitor");
  EXPECT_TRUE(ticker_->IsSubscribed("monitor"));
  EXPECT_EQ(dry->C().Recv(), std::nullopt);
}

TEST_F(TickerTest, DroppedDetailsTickerKeyWinsOverSubscriberNamedTicker) {
  auto a = ticker_->Subscribe("ticker");
  auto b = ticker_->Subscribe("b");
  tick();
  tick();
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details.size(), 2u);  // "ticker" and "b"
  EXPECT_EQ(details["ticker"], 2);
  EXPECT_EQ(details["b"], 1);
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  // Subscribing after Stop gives a closed queue and holds the (closed) finish signal.
  auto late = ticker_->Subscribe("late");
  EXPECT_EQ(late->C().Recv(), std::nullopt);
}

TEST_F(TickerTest, FinishWaitsForLastUnsubscribeNotForNuke) {
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  b->Nuke();
  EXPECT_EQ(b->C().Recv(), std::nullopt);
  ticker_->Stop();
  EXPECT_EQ(recv(*a), std::nullopt);  // stop closes every queue
  a->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  b->Unsubscribe();
  b->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  EXPECT_FALSE(ticker_->IsSubscribed("a"));
}

TEST_F(TickerTest, StopBeforeFirstTickDeliversNothing) {
  auto sub = ticker_->Subscribe("s");
  ticker_->Stop();
  EXPECT_EQ(recv(*sub), std::nullopt);
  fake_.Advance(10s);
  settle(*loop_);
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(sub->C().Len(), 0u);
}

TEST_F(TickerTest, LoopOverTicksEndsOnStop) {
  auto sub = ticker_->Subscribe("loop");
  int seen = 0;
  auto task = [](loop::Loop& lp, Subscriber& s, int& n) -> loop::Task<void> {
    while (co_await loop::Recv(lp, s.C())) {
      ++n;
    }
    s.Unsubscribe();
  };
  loop::Spawn(*loop_, task(*loop_, *sub, seen));
  tick();
  tick();
  ticker_->Stop();
  loop::BlockOn(*loop_, closed(*loop_, ticker_->FinishCh()));
  EXPECT_EQ(seen, 2);
}

TEST(TickerPhaseTest, FirstTickAlignsToWholeSeconds) {
  FakeClock fake(TimePoint(1'700'000'000s + 300ms));
  auto lp = newLoop(&fake);
  auto ticker = New(*lp, 1s, 1s, fake);
  auto sub = ticker->Subscribe("s");
  settle(*lp);
  fake.Advance(700ms);  // the whole second: the period starts now
  settle(*lp);
  EXPECT_EQ(sub->C().Len(), 0u);
  fake.Advance(1s - 1ns);
  settle(*lp);
  EXPECT_EQ(sub->C().Len(), 0u);
  fake.Advance(1ns);
  EXPECT_EQ(recv(*lp, *sub), TimePoint(1'700'000'002s));
  ticker->Stop();
}

// A step of the wall clock in either direction: the next tick still comes one period later,
// stamped with the wall-clock second it falls in, and ticking goes on every period with
// neither a burst nor a drop (the subscriber took every tick).
TEST(TickerStepTest, WallClockStepsNeitherSilenceNorBurst) {
  const std::chrono::nanoseconds steps[] = {-1h, -1s, -1500ms, 1h};
  for (const auto step : steps) {
    SCOPED_TRACE(step.count());
    const TimePoint first(1'700'000'002s);
    FakeClock fake(first - 2s);
    auto lp = newLoop(&fake);
    auto ticker = New(*lp, 1s, 1s, fake);
    auto sub = ticker->Subscribe("getStatus");
    settle(*lp);
    fake.Advance(2s);
    settle(*lp);
    ASSERT_EQ(sub->C().Recv(), first);

    fake.Step(step);
    // Where the wall clock is after the step, and the whole second it falls in.
    const TimePoint stepped = first + step;
    const TimePoint second = std::chrono::floor<std::chrono::seconds>(stepped);
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      fake.Advance(1s);
      settle(*lp);
      ASSERT_EQ(sub->C().Len(), 1u);
      const Tick t = *sub->C().Recv();
      EXPECT_EQ(t, second + std::chrono::seconds(i)) << t.time_since_epoch().count();
    }
    EXPECT_EQ(ticker->Dropped(), 0);
    ticker->Stop();
  }
}

// A task that crashes while subscribed loses its handle during unwinding; when the restart
// runner runs it again, its name's drop count goes on from where it was.
TEST_F(TickerTest, DropCountSurvivesACrashUnderTheRestartRunner) {
  chans::Chan<int> subscribed(2);
  chans::Signal crash;
  int runs = 0;
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made);
  loop::Loop& lp = **made;
  // Named: the coroutine's captures live in the lambda, which the runner keeps.
  const std::function<loop::Task<void>()> body = [&]() -> loop::Task<void> {
    auto sub = ticker_->Subscribe("getStatus");
    subscribed.Send(++runs);
    if (runs == 1) {
      co_await loop::Closed(lp, crash);
      throw std::runtime_error("lost the connection");
    }
    while (co_await loop::Recv(lp, sub->C())) {
    }
    sub->Unsubscribe();
  };
  std::thread task([&] {
    loop::BlockOn(lp, robustly::Run(lp, body, robustly::RunOptions{}, clock::Real(),
                                    [](const std::string&) {}));
  });
  ASSERT_EQ(subscribed.Recv(), 1);
  tick();
  tick();
  tick();  // the task takes none of these: two are lost
  EXPECT_EQ(ticker_->DroppedDetails()["getStatus"], 2);
  crash.Close();
  ASSERT_EQ(subscribed.Recv(), 2);
  EXPECT_EQ(ticker_->DroppedDetails()["getStatus"], 2);
  EXPECT_EQ(ticker_->Dropped(), 2);
  ticker_->Stop();
  // The ticker's task closes the queues as it ends, on the ticker's loop; the task on the
  // other loop then unsubscribes, which lets the finish signal close.
  loop::BlockOn(*loop_, closed(*loop_, ticker_->FinishCh()));
  task.join();
}

TEST(TickerRealClockTest, TicksOnTheRealClock) {
  auto lp = newLoop();
  auto ticker = New(*lp, 20ms, -1ns);
  auto sub = ticker->Subscribe("s");
  auto t1 = recv(*lp, *sub);
  auto t2 = recv(*lp, *sub);
  ASSERT_TRUE(t1 && t2);
  EXPECT_GT(*t2, *t1);
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

// A ticker on a loop hands ticks to a task of the loop and to a thread alike, on the
// period's grid, and a Stop from another thread ends the tasks' loops over the ticks.
TEST(TickerOnLoopTest, TicksTasksOfTheLoopAndThreadsUntilStopped) {
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made);
  std::unique_ptr<loop::Loop> lp = std::move(*made);
  auto ticker = New(*lp, 20ms, 20ms);
  auto onLoop = ticker->Subscribe("task");
  auto onThread = ticker->Subscribe("thread");
  std::vector<Tick> taskTicks;
  auto task = [&]() -> loop::Task<void> {
    while (auto t = co_await loop::Recv(*lp, onLoop->C())) {
      taskTicks.push_back(*t);
    }
    onLoop->Unsubscribe();
  };
  loop::Spawn(*lp, task());
  std::thread runner([&] {
    auto until = [&]() -> loop::Task<void> { co_await loop::Closed(*lp, ticker->FinishCh()); };
    loop::BlockOn(*lp, until());
  });
  std::vector<Tick> threadTicks;
  for (int i = 0; i < 3; ++i) {
    threadTicks.push_back(*onThread->C().Recv());
  }
  ticker->Stop();
  while (onThread->C().Recv()) {
    // A tick handed out before the stop may still wait; then the stop closed the queue.
  }
  onThread->Unsubscribe();
  runner.join();  // the finish signal ended it: every subscriber is gone
  EXPECT_GE(taskTicks.size(), 2u);
  for (const std::vector<Tick>* ticks : {&taskTicks, &threadTicks}) {
    for (size_t i = 0; i < ticks->size(); ++i) {
      EXPECT_EQ((*ticks)[i].time_since_epoch() % 20ms, 0ns);
      if (i > 0) {
        EXPECT_GT((*ticks)[i], (*ticks)[i - 1]);
      }
    }
  }
}

TEST(TickerConcurrencyTest, ManyTasksSubscribeAndUnsubscribeWhileTicking) {
  auto lp = newLoop();
  auto ticker = New(*lp, 1ms, -1ns);
  std::thread running([&] { loop::BlockOn(*lp, closed(*lp, ticker->FinishCh())); });
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        auto sub = ticker->Subscribe("task" + std::to_string(i % 4));
        sub->C().Recv();
        ticker->DroppedDetails();
        sub->Unsubscribe();
      }
    });
  }
  for (auto& t : tasks) {
    t.join();
  }
  ticker->Stop();
  ticker->FinishCh().Wait();
  running.join();
  EXPECT_FALSE(ticker->IsSubscribed("task0"));
}

}  // namespace
}  // namespace qz::common::polytick
