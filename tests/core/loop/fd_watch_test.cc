#include "core/loop/fd_watch.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "core/loop/group.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"
#include "loop_testing.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

using test_util::newLoop;
using test_util::SocketPair;
using test_util::socketPair;

Task<void> sleepFor(Loop& loop, std::chrono::nanoseconds d) { co_await Sleep(loop, d); }

// Waits on the watch `times` times, reading the byte each wait was woken for, and notes what
// each wait gave.
Task<void> waitTimes(Loop& loop, FdWatch& watch, int fd, int times, std::vector<bool>* got) {
  for (int i = 0; i < times; ++i) {
    const bool ready = co_await watch.Ready(MonoClock::now() + 2s);
    got->push_back(ready);
    char byte = 0;
    if (ready) {
      EXPECT_EQ(::read(fd, &byte, 1), 1);
    }
    co_await Yield(loop);
  }
}

// A watch that lasts is one epoll_ctl to start and one to stop, whatever is waited for in
// between; changing its events costs one only when they change. Events nobody waits for go to
// the idle callback; a waiting task takes them instead; a deadline ends a wait with false.
TEST(FdWatchTest, WaitsCostNoEpollCtlAndIdleEventsGoToTheIdleCallback) {
  auto loop = newLoop();
  SocketPair sp = socketPair();
  FdWatch watch;
  std::vector<uint32_t> idle;
  const uint64_t before = loop->WatchChanges();
  ASSERT_TRUE(watch.Start(*loop, sp.a.Get(), EPOLLIN | EPOLLRDHUP, [&](uint32_t events) {
    idle.push_back(events);
    char byte = 0;
    EXPECT_EQ(::read(sp.a.Get(), &byte, 1), 1);  // takes away what it was told of
  }));
  EXPECT_EQ(watch.On(), loop.get());
  EXPECT_EQ(loop->WatchChanges(), before + 1);

  std::vector<bool> got;
  loop->After(1ms, [&] { ASSERT_EQ(::write(sp.b.Get(), "a", 1), 1); });
  loop->After(3ms, [&] { ASSERT_EQ(::write(sp.b.Get(), "b", 1), 1); });
  loop->After(5ms, [&] { ASSERT_EQ(::write(sp.b.Get(), "c", 1), 1); });
  BlockOn(*loop, waitTimes(*loop, watch, sp.a.Get(), 3, &got));
  EXPECT_EQ(got, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(idle.empty());
  EXPECT_EQ(loop->WatchChanges(), before + 1);

  ASSERT_EQ(::write(sp.b.Get(), "d", 1), 1);
  BlockOn(*loop, sleepFor(*loop, 5ms));
  EXPECT_EQ(idle, (std::vector<uint32_t>{EPOLLIN}));

  ASSERT_TRUE(watch.SetEvents(EPOLLIN | EPOLLRDHUP));
  EXPECT_EQ(loop->WatchChanges(), before + 1);
  ASSERT_TRUE(watch.SetEvents(EPOLLOUT));
  EXPECT_EQ(loop->WatchChanges(), before + 2);
  EXPECT_EQ(watch.Events(), uint32_t{EPOLLOUT});
  ASSERT_TRUE(watch.SetEvents(EPOLLIN | EPOLLRDHUP));

  got.clear();
  auto timedOut = [&]() -> Task<void> {
    got.push_back(co_await watch.Ready(MonoClock::now() + 2ms));
  };
  BlockOn(*loop, timedOut());
  EXPECT_EQ(got, (std::vector<bool>{false}));

  // The server's close of its side, while nobody waits.
  idle.clear();
  ::shutdown(sp.b.Get(), SHUT_WR);
  auto seenClose = [&]() -> Task<void> {
    while (idle.empty()) {
      co_await Sleep(*loop, 1ms);
    }
  };
  ASSERT_TRUE(watch.Start(*loop, sp.a.Get(), EPOLLIN | EPOLLRDHUP, [&](uint32_t events) {
    idle.push_back(events);
    watch.Stop();  // from its own callback
  }));
  BlockOn(*loop, seenClose());
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_NE(idle[0] & EPOLLRDHUP, 0u);
  EXPECT_EQ(watch.On(), nullptr);
  EXPECT_EQ(loop->WatchChanges(), before + 6);  // Start's stop and start again, and the stop

  watch.Stop();  // stopped already: nothing
  EXPECT_EQ(loop->WatchChanges(), before + 6);
  EXPECT_THROW((void)loop->Modify(sp.a.Get(), EPOLLIN), Panic);
}

// A watch may outlive its loop: the loop leaves it stopped, and its destruction then touches
// no loop.
TEST(FdWatchTest, ALoopDestroyedFirstLeavesItsWatchesStopped) {
  SocketPair sp = socketPair();
  FdWatch outlives;
  {
    auto loop = newLoop();
    ASSERT_TRUE(outlives.Start(*loop, sp.a.Get(), EPOLLIN, [](uint32_t) {}));
    FdWatch other;
    SocketPair more = socketPair();
    ASSERT_TRUE(other.Start(*loop, more.a.Get(), EPOLLIN, [](uint32_t) {}));
  }
  EXPECT_EQ(outlives.On(), nullptr);
  auto again = newLoop();
  ASSERT_TRUE(outlives.Start(*again, sp.a.Get(), EPOLLIN, [](uint32_t) {}));
  EXPECT_EQ(outlives.On(), again.get());
}

// A task destroyed while it waits withdraws its wait: the event that follows goes to the idle
// callback, and the wait's deadline never resumes the frame that is gone.
TEST(FdWatchTest, ADestroyedWaitIsWithdrawn) {
  auto loop = newLoop();
  SocketPair sp = socketPair();
  FdWatch watch;
  int idle = 0;
  ASSERT_TRUE(watch.Start(*loop, sp.a.Get(), EPOLLIN, [&](uint32_t) {
    ++idle;
    char byte = 0;
    EXPECT_EQ(::read(sp.a.Get(), &byte, 1), 1);
  }));
  bool resumed = false;
  auto waiting = [&]() -> Task<void> {
    co_await watch.Ready(MonoClock::now() + 5ms);
    resumed = true;
  };
  auto yieldOnce = [&]() -> Task<void> { co_await Yield(*loop); };
  Group group;
  group.Spawn(*loop, waiting());
  BlockOn(*loop, yieldOnce());  // the member waits
  group.Stop();
  ASSERT_EQ(::write(sp.b.Get(), "x", 1), 1);
  BlockOn(*loop, sleepFor(*loop, 10ms));  // past the member's deadline too
  EXPECT_FALSE(resumed);
  EXPECT_EQ(idle, 1);

  // Still one wait at a time: a second is a crash.
  auto twice = [&]() -> Task<void> {
    Group inner;
    inner.Spawn(*loop, waiting());
    co_await Yield(*loop);
    co_await Yield(*loop);
    EXPECT_THROW(co_await watch.Ready(), Panic);
    inner.Stop();
  };
  BlockOn(*loop, twice());
  EXPECT_FALSE(resumed);
}
}  // namespace
}  // namespace qz::loop
