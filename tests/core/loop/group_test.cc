#include "core/loop/group.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/chans/chans.h"
#include "core/fd/unique_fd.h"
#include "core/loop/chan.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "loop_testing.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

using test_util::newLoop;
using test_util::socketPair;
using test_util::Tracked;

// Each member waits on something that does not come by itself, and counts how far it got.
struct Progress {
  int destroyed = 0;
  int resumed = 0;
};

Task<void> waitOnDescriptor(Loop& loop, int fd, Progress* p) {
  Tracked t(&p->destroyed);
  co_await Readable(loop, fd);
  ++p->resumed;
}

Task<void> waitOnSleep(Loop& loop, Progress* p) {
  Tracked t(&p->destroyed);
  co_await Sleep(loop, 1h);
  ++p->resumed;
}

Task<void> waitOnChannel(Loop& loop, chans::Chan<int>& ch, Progress* p) {
  Tracked t(&p->destroyed);
  co_await Recv(loop, ch);
  ++p->resumed;
}

// A nested wait: the member awaits a task that awaits the pool.
Task<int> blockedCall(Loop& loop, BlockingPool& pool, std::shared_ptr<chans::Signal> release) {
  co_return co_await RunBlocking(
      loop, pool,
      [](const std::shared_ptr<chans::Signal>& r) {
        r->Wait();
        return 1;
      },
      std::move(release));
}

Task<void> waitOnPool(Loop& loop, BlockingPool& pool, std::shared_ptr<chans::Signal> release,
                      Progress* p) {
  Tracked t(&p->destroyed);
  co_await blockedCall(loop, pool, std::move(release));
  ++p->resumed;
}

// Holds its guard from the moment it is made: a frame that never ran is freed all the same.
Task<void> holding(std::shared_ptr<Tracked> /*guard*/, Progress* p) {
  ++p->resumed;
  co_return;
}

Task<void> endsAtOnce(Progress* p) {
  Tracked t(&p->destroyed);
  ++p->resumed;
  co_return;
}

// Runs `passes` passes of the loop (a driver that is not in the group yields that often).
Task<void> passes(Loop& loop, int n) {
  for (int i = 0; i < n; ++i) {
    co_await Yield(loop);
  }
}

Task<void> stopAfter(Loop& loop, Group& g, int n) {
  co_await passes(loop, n);
  g.Stop();
}

TEST(GroupTest, StopEndsEveryWaitOfItsMembers) {
  auto loop = newLoop();
  BlockingPool pool(1);
  const auto [a, b] = socketPair();
  chans::Chan<int> ch(0);
  auto release = std::make_shared<chans::Signal>();
  Progress p;
  Group g;
  g.Spawn(*loop, waitOnDescriptor(*loop, a.Get(), &p));
  g.Spawn(*loop, waitOnSleep(*loop, &p));
  g.Spawn(*loop, waitOnChannel(*loop, ch, &p));
  g.Spawn(*loop, waitOnPool(*loop, pool, release, &p));
  g.Spawn(*loop, endsAtOnce(&p));
  BlockOn(*loop, passes(*loop, 5));
  EXPECT_EQ(p.resumed, 1);
  EXPECT_EQ(g.Size(), 4u);

  g.Stop();
  EXPECT_EQ(p.destroyed, 5);
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_TRUE(g.Stopped());
  // What the members waited for comes now, and finds no one: the pool call goes on to its end
  // and its result is dropped, the descriptor and the channel have no waiter left.
  release->Close();
  ASSERT_EQ(::write(b.Get(), "x", 1), 1);
  EXPECT_EQ(ch.TrySend(7), chans::SendOutcome::kFull);
  for (int i = 0; i < 100 && pool.Threads() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  BlockOn(*loop, passes(*loop, 5));
  EXPECT_EQ(p.resumed, 1);
}

TEST(GroupTest, StopFromATaskOutsideTheGroup) {
  auto loop = newLoop();
  Progress p;
  Group g;
  g.Spawn(*loop, waitOnSleep(*loop, &p));
  BlockOn(*loop, stopAfter(*loop, g, 2));
  EXPECT_EQ(p.destroyed, 1);
  EXPECT_EQ(p.resumed, 0);
}

TEST(GroupTest, MembersNotYetBegunAndLaterSpawnsNeverRun) {
  auto loop = newLoop();
  Progress p;
  Group g;
  g.Spawn(*loop, holding(std::make_shared<Tracked>(&p.destroyed), &p));  // not yet begun
  g.Stop();
  g.Spawn(*loop, holding(std::make_shared<Tracked>(&p.destroyed), &p));  // into a stopped group
  BlockOn(*loop, passes(*loop, 3));
  EXPECT_EQ(p.resumed, 0);
  EXPECT_EQ(p.destroyed, 2);
}

TEST(GroupTest, AMemberThatEndsLeavesTheGroupAndALeftoverGoesWithTheLoop) {
  auto loop = newLoop();
  Progress ended;
  Progress waiting;
  auto g = std::make_unique<Group>();
  g->Spawn(*loop, endsAtOnce(&ended));
  g->Spawn(*loop, waitOnSleep(*loop, &waiting));
  BlockOn(*loop, passes(*loop, 2));
  EXPECT_EQ(g->Size(), 1u);
  EXPECT_EQ(ended.destroyed, 1);
  g.reset();  // the waiting member stays the loop's
  EXPECT_EQ(waiting.destroyed, 0);
  loop.reset();
  EXPECT_EQ(waiting.destroyed, 1);
  EXPECT_EQ(waiting.resumed, 0);
}

}  // namespace
}  // namespace qz::loop
