#include "core/loop/loop.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/chans/chans.h"
#include "core/fd/unique_fd.h"
#include "core/loop/chan.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "loop_testing.h"
#include "core/panic/panic.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

using test_util::newLoop;
using test_util::SocketPair;
using test_util::socketPair;
using test_util::Tracked;

TEST(TimerTest, FireInDeadlineOrderAndEqualDeadlinesInSettingOrder) {
  auto loop = newLoop();
  std::vector<std::string> fired;
  auto record = [&](std::string name) { return [&, name] { fired.push_back(name); }; };
  // Deadlines already past fall due in the first wait, all at once: the order is the loop's.
  const TimePoint now = MonoClock::now();
  const TimePoint base = now - 1s;
  loop->At(base + 30ms, record("30"));
  loop->At(base + 10ms, record("10a"));
  const TimerId cancelled = loop->At(base + 15ms, record("15"));
  loop->At(base + 20ms, record("20a"));
  loop->At(base + 10ms, record("10b"));
  TimerId dueButCancelled = 0;
  // Cancelled by an earlier timer of the same batch, after both fell due.
  loop->At(base + 12ms, [&] {
    fired.push_back("12");
    loop->Cancel(dueButCancelled);
  });
  dueButCancelled = loop->At(base + 25ms, record("25"));
  loop->At(base + 20ms, record("20b"));
  loop->Cancel(cancelled);
  loop->Cancel(cancelled);  // twice, and an id that never was: harmless
  loop->Cancel(999'999);
  // Deadlines in the future, set in the opposite order.
  loop->At(now + 2ms, record("+2ms"));
  loop->At(now + 1ms, record("+1ms"));
  loop->At(now + 3ms, [&] { loop->Stop(); });
  loop->Run();
  EXPECT_EQ(fired,
            (std::vector<std::string>{"10a", "10b", "12", "20a", "20b", "30", "+1ms", "+2ms"}));
}

// A timer set again from its own callback, as a ticker sets its next wait, costs one wait a
// period and nothing more: setting, cancelling and firing timers make no wait of their own, and
// a wait with a timer due ends at its deadline, never before (the count would grow then).
TEST(TimerTest, APeriodicTimerCostsOneWaitAPeriod) {
  auto loop = newLoop();
  constexpr int kPeriods = 20;
  int fired = 0;
  TimePoint due = MonoClock::now() + 2ms;
  uint64_t waitsAtFirst = 0;
  std::function<void()> tick = [&] {
    EXPECT_GE(MonoClock::now(), due);
    if (++fired == 1) {
      waitsAtFirst = loop->Waits();
    }
    if (fired == kPeriods) {
      loop->Stop();
      return;
    }
    // Timers set and cancelled on the way change nothing.
    loop->Cancel(loop->After(1h, [] {}));
    loop->Cancel(loop->At(due + 1ms, [] {}));
    due += 2ms;
    loop->At(due, [&] { tick(); });
  };
  loop->At(due, [&] { tick(); });
  loop->Run();
  EXPECT_EQ(fired, kPeriods);
  EXPECT_EQ(loop->Waits() - waitsAtFirst, uint64_t{kPeriods - 1});
}

// Runs timers on a loop in a process whose system call filter refuses epoll_pwait2 with
// EPERM; exits with 0 when they fired in order and none early.
[[noreturn]] void runTimersWithoutEpollPwait2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(3);
  }
  auto loop = newLoop();
  std::vector<int> fired;
  const TimePoint start = MonoClock::now();
  bool early = false;
  for (const int i : {3, 1, 2}) {
    loop->At(start + std::chrono::milliseconds(i), [&, i] {
      early = early || MonoClock::now() < start + std::chrono::milliseconds(i);
      fired.push_back(i);
      if (fired.size() == 3) {
        loop->Stop();
      }
    });
  }
  loop->Run();
  std::_Exit(fired == std::vector<int>{1, 2, 3} && !early ? 0 : 4);
}

// Where epoll_pwait2 is refused (here by a system call filter that answers EPERM, as a
// service unit's filter does for a call it does not know), the loop waits with epoll_wait:
// its timers still fire, in order, never early.
TEST(TimerTest, TimersFireWhereEpollPwait2IsRefused) {
  EXPECT_EXIT(runTimersWithoutEpollPwait2(), ::testing::ExitedWithCode(0), "");
}

// A loop on a clock of its own: timers, sleeps and deadlines follow that clock and run once
// it reaches them; RunUntilIdle runs what is due without waiting for anything else.
TEST(TimerTest, ALoopOnAFakeClockRunsWhatFellDueWhenTheClockMoves) {
  clock::FakeClock fake;
  auto loop = newLoop(LoopOptions{.onTaskError = {}, .clock = &fake});
  EXPECT_EQ(loop->Now(), fake.Monotonic());
  std::vector<std::string> fired;
  loop->After(2s, [&] { fired.push_back("2s"); });
  loop->At(fake.Monotonic() + 1s, [&] {
    fired.push_back("1s");
    loop->After(0s, [&] { fired.push_back("then"); });
  });
  auto sleeper = [](Loop& lp, std::vector<std::string>& out) -> Task<void> {
    co_await Sleep(lp, 1500ms);
    out.push_back("slept");
  };
  Spawn(*loop, sleeper(*loop, fired));
  loop->RunUntilIdle();
  EXPECT_TRUE(fired.empty());
  fake.Advance(1s - 1ns);
  loop->RunUntilIdle();
  EXPECT_TRUE(fired.empty());
  fake.Advance(1ns);
  loop->RunUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "then"}));
  fake.Advance(1s);
  loop->RunUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "then", "slept", "2s"}));
}

// WhenIdle goes on once the ready work has run, work that became ready meanwhile included,
// and before the loop waits for a timer that is not due (the test would hang on it).
TEST(IdleTest, WhenIdleGoesOnAfterTheReadyWorkBeforeAnyWait) {
  auto loop = newLoop();
  std::vector<std::string> order;
  auto idle = [](Loop& lp, std::vector<std::string>& out) -> Task<void> {
    co_await WhenIdle(lp);
    out.push_back("idle");
  };
  auto busy = [](Loop& lp, std::vector<std::string>& out) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await Yield(lp);
      out.push_back("busy" + std::to_string(i));
    }
    lp.Post([&out] { out.push_back("posted"); });
  };
  Spawn(*loop, idle(*loop, order));
  Spawn(*loop, busy(*loop, order));
  loop->After(1h, [&] { order.push_back("timer"); });
  auto last = [](Loop& lp, std::vector<std::string>& out) -> Task<void> {
    co_await WhenIdle(lp);
    out.push_back("last");
    co_await WhenIdle(lp);  // nothing else to run: at once
    out.push_back("again");
  };
  BlockOn(*loop, last(*loop, order));
  EXPECT_EQ(order, (std::vector<std::string>{"busy0", "busy1", "busy2", "posted", "idle", "last",
                                             "again"}));
}

// A loop that never runs out of work still lets a WhenIdle go on, at its next look for
// descriptor events: the waiter is not held back for as long as the loop stays busy.
TEST(IdleTest, ABusyLoopLetsWhenIdleGoOn) {
  auto loop = newLoop();
  bool idleRan = false;
  bool busyWhenIdleRan = false;
  bool busy = true;
  auto idle = [](Loop& lp, bool& ran, const bool& stillBusy, bool& seenBusy) -> Task<void> {
    co_await WhenIdle(lp);
    ran = true;
    seenBusy = stillBusy;
  };
  auto spin = [](Loop& lp, const bool& done, bool& stillBusy) -> Task<void> {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;  // a starved waiter fails
    while (!done && std::chrono::steady_clock::now() < giveUp) {
      co_await Yield(lp);
    }
    stillBusy = false;
  };
  Spawn(*loop, idle(*loop, idleRan, busy, busyWhenIdleRan));
  BlockOn(*loop, spin(*loop, idleRan, busy));
  EXPECT_TRUE(idleRan);
  EXPECT_TRUE(busyWhenIdleRan);
}

// A zero sleep fires only after the wake-ups queued before it: a reader woken through a
// channel on the loop's own thread, and a callback another thread posted before the sleep.
Task<void> readOne(Loop& loop, chans::Chan<int>& from, std::vector<std::string>* log) {
  co_await Recv(loop, from);
  log->push_back("reader");
}

Task<void> wakeThenSleep(Loop& loop, chans::Chan<int>& toReader, std::vector<std::string>* log) {
  co_await Yield(loop);  // the reader parks on the channel meanwhile
  std::thread([&loop, log] { loop.Post([log] { log->push_back("posted"); }); }).join();
  EXPECT_TRUE(toReader.Offer(1));
  co_await Sleep(loop, 0ns);
  log->push_back("sleeper");
}

TEST(TimerTest, AZeroSleepFiresAfterTheWakeUpsQueuedBeforeIt) {
  auto loop = newLoop();
  chans::Chan<int> ch(0);
  std::vector<std::string> log;
  Spawn(*loop, readOne(*loop, ch, &log));
  BlockOn(*loop, wakeThenSleep(*loop, ch, &log));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back(), "sleeper");
}

TEST(PostTest, PostFromAnotherThreadWakesAnIdleLoop) {
  auto loop = newLoop();
  chans::Signal first;
  bool secondInLoop = false;
  std::thread runner([&] { loop->Run(); });
  loop->Post([&] { first.Close(); });
  first.Wait();
  // Nothing else is due: the loop sleeps in epoll_wait until this post wakes it.
  loop->Post([&] {
    secondInLoop = loop->InLoopThread();
    loop->Stop();
  });
  runner.join();
  EXPECT_TRUE(secondInLoop);
  EXPECT_FALSE(loop->InLoopThread());
}

TEST(PostTest, BurstsFromSeveralThreadsAllRunInTheirOrder) {
  auto loop = newLoop();
  constexpr int kThreads = 4;
  constexpr int kPosts = 20'000;
  int ran = 0;                          // the loop's thread only
  std::vector<int> last(kThreads, -1);  // per poster, the last item seen
  int outOfOrder = 0;
  std::thread runner([&] { loop->Run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop->Post([&, t, i] {
          ++ran;
          outOfOrder += last[static_cast<size_t>(t)] + 1 != i ? 1 : 0;
          last[static_cast<size_t>(t)] = i;
        });
      }
    });
  }
  for (std::thread& p : posters) {
    p.join();
  }
  loop->Post([&] { loop->Stop(); });  // queued behind every post above
  runner.join();
  EXPECT_EQ(ran, kThreads * kPosts);
  EXPECT_EQ(outOfOrder, 0);
}

// With one timer ten seconds away, a loop at rest wakes only for what is posted to it: one pass
// for each post, none in between.
TEST(PostTest, LoopAtRestMakesNoPasses) {
  auto loop = newLoop();
  loop->After(10s, [] {});
  chans::Signal firstRan;
  uint64_t passesAtFirst = 0, passesAtSecond = 0, waitsAtFirst = 0, waitsAtSecond = 0;
  std::thread runner([&] { loop->Run(); });
  loop->Post([&] {
    passesAtFirst = loop->Passes();
    waitsAtFirst = loop->Waits();
    firstRan.Close();
  });
  firstRan.Wait();
  // The stretch observed: a loop that polled would make passes in it. The count below holds
  // however long it lasts.
  std::this_thread::sleep_for(50ms);
  loop->Post([&] {
    passesAtSecond = loop->Passes();
    waitsAtSecond = loop->Waits();
    loop->Stop();
  });
  runner.join();
  EXPECT_EQ(passesAtSecond, passesAtFirst + 1);
  EXPECT_EQ(loop->Passes(), passesAtSecond);
  EXPECT_EQ(waitsAtSecond, waitsAtFirst + 1);  // the one wait that the second post ended
}

// A timer that fired leaves nothing behind that could wake the loop again: it rests as before.
TEST(PostTest, AFiredTimerLeavesTheLoopAtRest) {
  auto loop = newLoop();
  chans::Signal fired;
  uint64_t passesAtFired = 0, passesAtSecond = 0, waitsAtFired = 0, waitsAtSecond = 0;
  loop->After(1ms, [&] {
    passesAtFired = loop->Passes();
    waitsAtFired = loop->Waits();
    fired.Close();
  });
  std::thread runner([&] { loop->Run(); });
  fired.Wait();
  std::this_thread::sleep_for(50ms);  // a loop that saw the timer again would spin meanwhile
  loop->Post([&] {
    passesAtSecond = loop->Passes();
    waitsAtSecond = loop->Waits();
    loop->Stop();
  });
  runner.join();
  EXPECT_EQ(passesAtSecond, passesAtFired + 1);
  EXPECT_EQ(waitsAtSecond, waitsAtFired + 1);
}

Task<void> yieldUntil(Loop& loop, const bool* seen, int writeTo) {
  co_await Yield(loop);
  // The byte arrives while this task keeps the ready queue busy, pass after pass.
  std::thread writer([writeTo] { EXPECT_EQ(::write(writeTo, "x", 1), 1); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;  // a starved watch fails, not hangs
  while (!*seen && std::chrono::steady_clock::now() < giveUp) {
    co_await Yield(loop);
  }
  writer.join();
}

Task<void> postFromAnotherThreadThenYield(Loop& loop, bool* ran, bool* ranByNextPass) {
  co_await Sleep(loop, 0ms);  // the loop has just waited: a look for descriptors is not due
  std::thread([&loop, ran] { loop.Post([ran] { *ran = true; }); }).join();
  // The post is in the inbox now; the loop takes it before its next pass, busy or not.
  co_await Yield(loop);
  co_await Yield(loop);
  *ranByNextPass = *ran;
}

TEST(PostTest, ABusyLoopTakesAPostAtItsNextPass) {
  auto loop = newLoop();
  bool ran = false, ranByNextPass = false;
  BlockOn(*loop, postFromAnotherThreadThenYield(*loop, &ran, &ranByNextPass));
  EXPECT_TRUE(ranByNextPass);
}

TEST(WatchTest, AYieldingTaskDoesNotStarveTheDescriptors) {
  auto loop = newLoop();
  SocketPair sp = socketPair();
  bool seen = false;
  ASSERT_TRUE(loop->Watch(sp.a.Get(), EPOLLIN, [&](uint32_t) {
    seen = true;
    loop->Unwatch(sp.a.Get());
  }));
  BlockOn(*loop, yieldUntil(*loop, &seen, sp.b.Get()));
  EXPECT_TRUE(seen);
}

TEST(WatchTest, LevelTriggeredUntilUnwatched) {
  auto loop = newLoop();
  SocketPair sp = socketPair();
  ASSERT_EQ(::write(sp.b.Get(), "x", 1), 1);
  int calls = 0;
  uint32_t seen = 0;
  ASSERT_TRUE(loop->Watch(sp.a.Get(), EPOLLIN, [&](uint32_t events) {
    seen |= events;
    // Never read: the byte keeps the descriptor readable, so each pass reports it again.
    if (++calls == 3) {
      loop->Unwatch(sp.a.Get());
      loop->Post([&] { loop->Stop(); });
    }
  }));
  EXPECT_THROW((void)loop->Watch(sp.a.Get(), EPOLLIN, [](uint32_t) {}), Panic);
  loop->Run();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, uint32_t{EPOLLIN});

  const int closed = sp.b.Release();
  ::close(closed);
  auto refused = loop->Watch(closed, EPOLLIN, [](uint32_t) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "watch descriptor " + std::to_string(closed) + ": Bad file descriptor");
}

Task<int> leaf(Loop& loop, int v) {
  co_await Yield(loop);
  co_return v;
}

Task<int> sum(Loop& loop) {
  const int a = co_await leaf(loop, 20);
  Task<int> b = leaf(loop, 22);
  co_return a + co_await b;
}

Task<int> failing(Loop& loop) {
  co_await Sleep(loop, 0ms);
  throw std::runtime_error("leaf failed");
}

Task<int> recovering(Loop& loop) {
  try {
    co_return co_await failing(loop);
  } catch (const std::runtime_error& e) {
    co_return static_cast<int>(std::string(e.what()).size());
  }
}

Task<void> nothing() { co_return; }

TEST(TaskTest, AwaitedTasksHandBackValuesAndExceptions) {
  auto loop = newLoop();
  EXPECT_EQ(BlockOn(*loop, sum(*loop)), 42);
  EXPECT_EQ(BlockOn(*loop, recovering(*loop)), 11);
  try {
    BlockOn(*loop, failing(*loop));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "leaf failed");
  }
  BlockOn(*loop, nothing());
}

Task<int> chain(int depth) {
  if (depth == 0) {
    co_return 0;
  }
  co_return 1 + co_await chain(depth - 1);
}

// Runs fn on a thread of its own with a stack of `bytes`.
void onStackOf(size_t bytes, void (*fn)(void*), void* arg) {
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->fn(c->arg);
                  return nullptr;
                },
                &call),
            0);
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

Task<int> loopOfAwaits(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += co_await chain(1);  // ends without suspending
  }
  co_return sum;
}

// Each await hands over by symmetric transfer through the loop's resumption loop: a chain of
// 100000 awaits, and a loop of 100000 awaits that end at once, complete on a 1 MiB stack, which
// as many nested resumptions would overflow several times over.
TEST(TaskTest, LongChainsOfAwaitsRunInConstantStack) {
  struct Out {
    int chain = -1, loop = -1;
  } out;
  onStackOf(
      1 << 20,
      [](void* p) {
        auto* o = static_cast<Out*>(p);
        auto loop = newLoop();
        o->chain = BlockOn(*loop, chain(100'000));
        o->loop = BlockOn(*loop, loopOfAwaits(100'000));
      },
      &out);
  EXPECT_EQ(out.chain, 100'000);
  EXPECT_EQ(out.loop, 100'000);
}

Task<void> moveFrom(Task<int>& task) {
  Task<int> taken = std::move(task);
  co_await task;  // moved from
}

TEST(TaskTest, MisuseIsACrash) {
  auto loop = newLoop();
  Task<int> t = leaf(*loop, 1);
  EXPECT_THROW(BlockOn(*loop, moveFrom(t)), Panic);
  loop->Post([&] { loop->Run(); });
  EXPECT_THROW(loop->Run(), Panic);  // Run inside Run

  auto other = newLoop();
  chans::Signal running;
  std::thread runner([&] { other->Run(); });
  other->Post([&] { running.Close(); });
  running.Wait();
  EXPECT_THROW(other->After(1s, [] {}), Panic);  // not the loop's thread
  other->Stop();
  runner.join();
}

Task<void> counted(Loop& loop, int i, int* done) {
  // A few kinds of suspension, so that the tasks interleave.
  if (i % 3 == 0) {
    co_await Yield(loop);
  } else if (i % 3 == 1) {
    co_await Sleep(loop, 0ms);
  }
  ++*done;
}

Task<void> awaitCount(Loop& loop, const int* done, int want) {
  while (*done < want) {
    co_await Yield(loop);
  }
}

TEST(SpawnTest, ManyTasksAllRun) {
  auto loop = newLoop();
  constexpr int kTasks = 5'000;
  int done = 0;
  for (int i = 0; i < kTasks; ++i) {
    Spawn(*loop, counted(*loop, i, &done));
  }
  EXPECT_EQ(done, 0);  // spawned tasks start in the loop's next pass, not inside Spawn
  BlockOn(*loop, awaitCount(*loop, &done, kTasks));
  EXPECT_EQ(done, kTasks);
}

Task<void> throwing(Loop& loop, int* destroyed) {
  Tracked held(destroyed);
  co_await Yield(loop);
  throw std::runtime_error("task crashed");
}

TEST(SpawnTest, ExceptionOfASpawnedTaskLeavesRunWithoutAHandler) {
  auto loop = newLoop();
  int destroyed = 0;
  Spawn(*loop, throwing(*loop, &destroyed));
  try {
    loop->Run();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task crashed");
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(BlockOn(*loop, sum(*loop)), 42);  // the loop goes on
}

TEST(SpawnTest, ExceptionOfASpawnedTaskGoesToTheHandler) {
  std::vector<std::string> caught;
  auto loop = newLoop({.onTaskError = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught.emplace_back(ex.what());
    }
  }});
  int destroyed = 0;
  Spawn(*loop, throwing(*loop, &destroyed));
  Spawn(*loop, throwing(*loop, &destroyed));
  EXPECT_EQ(BlockOn(*loop, sum(*loop)), 42);
  EXPECT_EQ(caught, (std::vector<std::string>{"task crashed", "task crashed"}));
  EXPECT_EQ(destroyed, 2);
}

enum class Io { kRead, kWrite };

Task<bool> ioWait(Loop& loop, Io io, int fd, TimePoint deadline, CancelToken* cancel) {
  if (io == Io::kRead) {
    co_return co_await Readable(loop, fd, deadline, cancel);
  }
  co_return co_await Writable(loop, fd, deadline, cancel);
}

TEST(IoTest, ReadableAndWritableOnASocketPair) {
  struct Case {
    const char* name;
    Io io;
    std::function<void(Loop&, SocketPair&, CancelToken&)> setUp;
    bool deadline;  // a deadline a few milliseconds away, else none
    bool want;
  };
  const auto nothing = [](Loop&, SocketPair&, CancelToken&) {};
  const auto fill = [](Loop&, SocketPair& sp, CancelToken&) {
    const std::string chunk(64 * 1024, 'x');
    while (::write(sp.a.Get(), chunk.data(), chunk.size()) > 0) {
    }
  };
  const Case cases[] = {
      {"data waiting", Io::kRead,
       [](Loop&, SocketPair& sp, CancelToken&) { (void)!::write(sp.b.Get(), "x", 1); }, false,
       true},
      {"data written later", Io::kRead,
       [](Loop& l, SocketPair& sp, CancelToken&) {
         l.After(1ms, [&sp] { (void)!::write(sp.b.Get(), "x", 1); });
       },
       false, true},
      {"peer hung up", Io::kRead, [](Loop&, SocketPair& sp, CancelToken&) { sp.b.Reset(); }, false,
       true},
      {"nothing to read by the deadline", Io::kRead, nothing, true, false},
      {"cancelled", Io::kRead,
       [](Loop& l, SocketPair&, CancelToken& c) { l.After(1ms, [&c] { c.Cancel(); }); }, false,
       false},
      {"cancelled before the wait", Io::kRead,
       [](Loop&, SocketPair&, CancelToken& c) { c.Cancel(); }, false, false},
      {"room to write", Io::kWrite, nothing, false, true},
      {"buffer full by the deadline", Io::kWrite, fill, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = newLoop();
    SocketPair sp = socketPair();
    CancelToken cancel;
    c.setUp(*loop, sp, cancel);
    const TimePoint deadline = c.deadline ? MonoClock::now() + 5ms : TimePoint::max();
    EXPECT_EQ(BlockOn(*loop, ioWait(*loop, c.io, sp.a.Get(), deadline, &cancel)), c.want);
    // The wait withdrew its watch: the descriptor may be watched again.
    EXPECT_TRUE(loop->Watch(sp.a.Get(), EPOLLIN, [](uint32_t) {}));
  }
}

Task<void> sleepUntilCancelled(Loop& loop, CancelToken* cancel, std::vector<bool>* results) {
  results->push_back(co_await Sleep(loop, 1h, cancel));
}

Task<void> cancelAll(Loop& loop, CancelToken* cancel, std::vector<bool>* results) {
  co_await Yield(loop);  // the sleepers are asleep
  EXPECT_TRUE(cancel->Cancel());
  EXPECT_FALSE(cancel->Cancel());
  EXPECT_TRUE(results->empty());  // they resume in the next pass, not inside Cancel
  while (results->size() < 3) {
    co_await Yield(loop);
  }
  results->push_back(co_await Sleep(loop, 1h, cancel));  // ends as it starts
  results->push_back(co_await Sleep(loop, 0ms));         // a sleep without the token
}

TEST(CancelTest, CancelEndsEveryWaitAtOnce) {
  auto loop = newLoop();
  CancelToken cancel;
  std::vector<bool> results;
  for (int i = 0; i < 3; ++i) {
    Spawn(*loop, sleepUntilCancelled(*loop, &cancel, &results));
  }
  BlockOn(*loop, cancelAll(*loop, &cancel, &results));
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, false, true}));
}

// The blocking call waits for `release`, which only the loop's timers close: it returns only if
// the loop went on firing them while the call blocked a pool thread.
Task<int> blockWhileTicking(Loop& loop, BlockingPool& pool, bool* resumedInLoop) {
  struct Shared {
    chans::Signal release;
    int ticksAtRelease = 0;  // written before the close, which the call's wait sees
  };
  auto shared = std::make_shared<Shared>();
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks == 5) {
      shared->ticksAtRelease = ticks;
      shared->release.Close();
      return;
    }
    loop.After(1ms, tick);
  };
  loop.After(1ms, tick);
  const int seen = co_await RunBlocking(
      loop, pool,
      [](const std::shared_ptr<Shared>& s, std::thread::id loopThread) {
        if (std::this_thread::get_id() == loopThread) {
          return -1;
        }
        s->release.Wait();
        return s->ticksAtRelease;
      },
      shared, std::this_thread::get_id());
  *resumedInLoop = loop.InLoopThread();
  co_return seen;
}

// An exception that records the thread that destroys it.
struct CallFailed : std::runtime_error {
  explicit CallFailed(std::shared_ptr<std::thread::id> destroyedOn)
      : std::runtime_error("call failed"), destroyedOn_(std::move(destroyedOn)) {}
  CallFailed(const CallFailed&) = default;
  ~CallFailed() override { *destroyedOn_ = std::this_thread::get_id(); }
  std::shared_ptr<std::thread::id> destroyedOn_;
};

Task<void> blockingFailure(Loop& loop, BlockingPool& pool,
                           std::shared_ptr<std::thread::id> destroyedOn) {
  co_await RunBlocking(
      loop, pool, [](std::shared_ptr<std::thread::id> on) { throw CallFailed(std::move(on)); },
      std::move(destroyedOn));
}

TEST(BlockingPoolTest, BlockedCallDoesNotHoldUpTheLoop) {
  auto loop = newLoop();
  BlockingPool pool(2);
  bool resumedInLoop = false;
  EXPECT_EQ(BlockOn(*loop, blockWhileTicking(*loop, pool, &resumedInLoop)), 5);
  EXPECT_TRUE(resumedInLoop);
  auto destroyedOn = std::make_shared<std::thread::id>();
  try {
    BlockOn(*loop, blockingFailure(*loop, pool, destroyedOn));
    ADD_FAILURE() << "no exception";
  } catch (const CallFailed& e) {
    EXPECT_STREQ(e.what(), "call failed");
  }
  // The pool thread gave up its share of the outcome when it posted it back.
  EXPECT_EQ(*destroyedOn, std::this_thread::get_id());
}

TEST(BlockingPoolTest, DestructionFinishesTheQueuedCalls) {
  std::atomic<int> ran{0};
  chans::Signal release;
  {
    BlockingPool pool(1);
    pool.Submit([&] { release.Wait(); });
    for (int i = 0; i < 100; ++i) {
      pool.Submit([&] { ++ran; });
    }
    release.Close();
  }
  EXPECT_EQ(ran.load(), 100);
}

// Threads start as calls need them, up to the pool's most, and a thread that waits longer than
// the idle time-out for a call ends; the next call starts one again.
TEST(BlockingPoolTest, ThreadsStartOnDemandAndEndWhenIdle) {
  {
    BlockingPool pool(2, std::chrono::hours(1));
    EXPECT_EQ(pool.Threads(), 0u);
    chans::Signal release;
    chans::Chan<int> ran(3);
    for (int i = 0; i < 3; ++i) {
      pool.Submit([&, i] {
        release.Wait();
        ran.Send(i);
      });
      EXPECT_EQ(pool.Threads(), std::min<size_t>(i + 1, 2));
    }
    release.Close();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(ran.Recv().has_value());
    }
    EXPECT_EQ(pool.Threads(), 2u);  // idle, well within their time-out
  }
  BlockingPool pool(1, std::chrono::milliseconds(1));
  for (int round = 0; round < 2; ++round) {
    chans::Signal done;
    pool.Submit([&] { done.Close(); });
    done.Wait();
    // The thread ends once it has been idle for a millisecond; this waits for that event.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.Threads() != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.Threads(), 0u);
  }
}

// A thread that has ended is never joined by the thread that submits the next call: here the
// ended thread cannot finish exiting (a destructor of its thread-local state waits), and a
// Submit still returns. The pool's destructor joins it once it can exit.
TEST(BlockingPoolTest, SubmitDoesNotJoinAThreadThatEnded) {
  struct HoldsExit {
    chans::Signal* exiting = nullptr;
    chans::Signal* mayExit = nullptr;
    ~HoldsExit() {
      if (exiting != nullptr) {
        exiting->Close();
        mayExit->Wait();
      }
    }
  };
  chans::Signal exiting;
  chans::Signal mayExit;
  chans::Signal submitted;
  {
    BlockingPool pool(1, std::chrono::milliseconds(1));
    pool.Submit([&] {
      thread_local HoldsExit holds;
      holds.exiting = &exiting;
      holds.mayExit = &mayExit;
    });
    exiting.Wait();  // the thread has handed itself over and is exiting
    EXPECT_EQ(pool.Threads(), 0u);
    std::thread caller([&] {
      pool.Submit([] {});
      submitted.Close();
    });
    EXPECT_TRUE(submitted.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        << "Submit waited for the ended thread";
    mayExit.Close();
    caller.join();
  }
}

// The call owns its inputs: a task destroyed while its call runs (here with its loop) leaves
// the call working on its own copies, which live until the call ends. A call that reached
// into the destroyed frame instead would write freed memory (ASan reports it) and would see
// the frame's shared input gone before its end.
struct HeldCall {
  chans::Signal entered;
  chans::Signal release;
  chans::Chan<std::string> seen{1};
};

Task<void> awaitHeldCall(Loop& loop, BlockingPool& pool, std::shared_ptr<HeldCall> held,
                         std::shared_ptr<int> shared, bool* resumed) {
  std::string text(100, 'x');  // longer than a string's inline buffer: the frame owns memory
  std::vector<int> numbers(100, 7);
  co_await RunBlocking(
      loop, pool,
      [](std::shared_ptr<HeldCall> h, std::string t, std::vector<int> n, std::shared_ptr<int> s) {
        h->entered.Close();
        h->release.Wait();
        t.append("!");
        n.push_back(*s);
        h->seen.Send(t + std::to_string(n.size()) + ":" + std::to_string(n.back()));
      },
      held, std::move(text), std::move(numbers), std::move(shared));
  *resumed = true;
}

Task<void> untilClosed(Loop& loop, chans::Signal& signal) { co_await Closed(loop, signal); }

TEST(BlockingPoolTest, CallOwnsItsInputsWhenTheAwaitingTaskIsDestroyed) {
  auto held = std::make_shared<HeldCall>();
  auto pool = std::make_unique<BlockingPool>(1);
  auto shared = std::make_shared<int>(42);
  const std::weak_ptr<int> watch = shared;
  bool resumed = false;
  auto loop = newLoop();
  Spawn(*loop, awaitHeldCall(*loop, *pool, held, std::move(shared), &resumed));
  BlockOn(*loop, untilClosed(*loop, held->entered));
  loop.reset();  // destroys the awaiting frame while the call is held
  EXPECT_FALSE(watch.expired()) << "the call's input went with the destroyed frame";
  held->release.Close();
  EXPECT_EQ(held->seen.Recv(), std::string(100, 'x') + "!101:42");
  pool.reset();  // the call has ended: its inputs are gone with it
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(resumed);
}

Task<int> heldChild(Loop& loop, int* destroyed) {
  Tracked held(destroyed);
  co_await Sleep(loop, 1h);
  co_return 1;
}

Task<void> heldSleep(Loop& loop, int* destroyed) {
  Tracked held(destroyed);
  co_await Sleep(loop, 1h);
}

Task<void> heldRead(Loop& loop, int fd, int* destroyed) {
  Tracked held(destroyed);
  co_await Readable(loop, fd);
}

Task<void> heldParent(Loop& loop, int* destroyed) {
  Tracked held(destroyed);
  co_await heldChild(loop, destroyed);
}

Task<void> heldYield(Loop& loop, int* destroyed) {
  Tracked held(destroyed);
  for (;;) {
    co_await Yield(loop);
  }
}

Task<void> heldBlocking(Loop& loop, BlockingPool& pool, std::shared_ptr<chans::Signal> release,
                        int* destroyed) {
  Tracked held(destroyed);
  co_await RunBlocking(
      loop, pool, [](const std::shared_ptr<chans::Signal>& r) { r->Wait(); }, std::move(release));
}

Task<void> heldArgument([[maybe_unused]] std::unique_ptr<Tracked> held) { co_return; }

Task<void> passes(Loop& loop, int n) {
  for (int i = 0; i < n; ++i) {
    co_await Yield(loop);
  }
}

// Every kind of suspension is left behind in a loop that is destroyed: a sleep, a descriptor,
// an awaited child, the ready queue, a call on the pool (which ends after the loop is gone),
// and a task that never started. Their frames go with the loop; LSan would see one that leaked.
TEST(LoopTest, DestroyingTheLoopFreesTheFramesOfItsTasks) {
  auto release = std::make_shared<chans::Signal>();
  BlockingPool pool(1);
  SocketPair sp = socketPair();
  int destroyed = 0;
  auto loop = newLoop();
  Spawn(*loop, heldSleep(*loop, &destroyed));
  Spawn(*loop, heldRead(*loop, sp.a.Get(), &destroyed));
  Spawn(*loop, heldParent(*loop, &destroyed));  // holds two
  Spawn(*loop, heldYield(*loop, &destroyed));
  Spawn(*loop, heldBlocking(*loop, pool, release, &destroyed));
  BlockOn(*loop, passes(*loop, 3));
  Spawn(*loop, heldArgument(std::make_unique<Tracked>(&destroyed)));  // never started
  EXPECT_EQ(destroyed, 0);
  loop.reset();
  EXPECT_EQ(destroyed, 7);
  release->Close();  // the pool's call ends now and posts into the closed inbox
}

}  // namespace
}  // namespace qz::loop
