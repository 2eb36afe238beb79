#include "core/loop/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/chans/chans.h"
#include "core/loop/group.h"
#include "core/loop/task.h"
#include "core/loop/thread.h"
#include "loop_testing.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

using test_util::newLoop;

// Holds the gate for the given span, then says so.
Task<void> worker(Loop& loop, Gate& gate, std::chrono::milliseconds span, std::vector<int>* log,
                  int id) {
  std::optional<Gate::Holder> in = gate.Enter();
  if (!in) {
    log->push_back(-id);
    co_return;
  }
  co_await Sleep(loop, span);
  log->push_back(id);
}

Task<void> pass(Loop& loop) { co_await Yield(loop); }

Task<void> pause(Loop& loop, std::chrono::milliseconds span) { co_await Sleep(loop, span); }

Task<void> closeThenNote(Loop& loop, Gate& gate, std::vector<int>* log) {
  co_await gate.Close(loop);
  log->push_back(0);
}

TEST(GateTest, CloseWaitsForEveryHolderAndAdmitsNoneAfter) {
  auto loop = newLoop();
  Gate gate;
  std::vector<int> log;
  Spawn(*loop, worker(*loop, gate, 20ms, &log, 1));
  Spawn(*loop, worker(*loop, gate, 5ms, &log, 2));
  BlockOn(*loop, pass(*loop));
  EXPECT_EQ(gate.Inside(), 2u);
  Spawn(*loop, closeThenNote(*loop, gate, &log));
  // Spawned after the close: turned away.
  Spawn(*loop, worker(*loop, gate, 1ms, &log, 3));
  BlockOn(*loop, pause(*loop, 60ms));
  EXPECT_EQ(log, (std::vector<int>{-3, 2, 1, 0}));
  EXPECT_TRUE(gate.Closed());
  EXPECT_EQ(gate.Inside(), 0u);
}

TEST(GateTest, CloseOfAnEmptyGateEndsAtOnceAndAgainLater) {
  auto loop = newLoop();
  Gate gate;
  BlockOn(*loop, gate.Close(*loop));
  BlockOn(*loop, gate.Close(*loop));
  EXPECT_FALSE(gate.Enter().has_value());
}

TEST(GateTest, AHolderLeavesWithTheFrameOfAStoppedTask) {
  auto loop = newLoop();
  Gate gate;
  Group group;
  std::vector<int> log;
  group.Spawn(*loop, worker(*loop, gate, 1h, &log, 1));
  BlockOn(*loop, pass(*loop));
  ASSERT_EQ(gate.Inside(), 1u);
  Spawn(*loop, closeThenNote(*loop, gate, &log));
  BlockOn(*loop, pass(*loop));
  EXPECT_TRUE(log.empty());
  group.Stop();
  BlockOn(*loop, pass(*loop));
  EXPECT_EQ(log, (std::vector<int>{0}));
}

TEST(GateTest, AMovedHolderLeavesOnce) {
  Gate gate;
  std::optional<Gate::Holder> a = gate.Enter();
  std::optional<Gate::Holder> b = gate.Enter();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);  // a's own stay ends here; b's moves into a
  EXPECT_EQ(gate.Inside(), 1u);
  b.reset();
  EXPECT_EQ(gate.Inside(), 1u);
  a.reset();
  EXPECT_EQ(gate.Inside(), 0u);
}

// The loop's thread hands an exception that left Run to the handler, and runs on.
TEST(LoopThreadTest, AnEscapedExceptionGoesToTheHandlerAndTheLoopRunsOn) {
  auto loop = newLoop();
  chans::Chan<int> escaped(4);
  chans::Chan<int> ran(4);
  {
    Thread thread(*loop, [&escaped](std::exception_ptr) { escaped.Send(1); });
    loop->Post([] { throw std::runtime_error("callback failed"); });
    loop->Post([&ran] { ran.Send(2); });
    EXPECT_EQ(escaped.Recv(), 1);
    EXPECT_EQ(ran.Recv(), 2);
  }
  // Joined: the loop is the caller's again and runs here.
  int after = 0;
  loop->Post([&after] { after = 3; });
  BlockOn(*loop, pass(*loop));
  EXPECT_EQ(after, 3);
}

}  // namespace
}  // namespace qz::loop
