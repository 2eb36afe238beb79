#include "core/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qz::sync {
namespace {

using namespace std::chrono_literals;

// Whether another task finds the lock free (it gives it back at once when it does).
bool freeForOthers(Mutex& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.TryLock()) {
      took = true;
      mu.Unlock();
    }
  }).join();
  return took;
}

TEST(MutexLockTest, HoldsTheLockUntilUnlockedOrDestroyed) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(freeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(freeForOthers(mu));
  }
  EXPECT_TRUE(freeForOthers(mu));
  // The destructor does not give back a lock a second time (ThreadSanitizer reports an
  // unlock of a free mutex).
  {
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(freeForOthers(mu));
}

struct Counter {
  Mutex mu;
  CondVar changed;
  int n QZ_GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaitReleasesTheLockAndHasItBackOnReturn) {
  Counter c;
  std::atomic<bool> sawFive{false};
  std::thread waiter([&] {
    MutexLock lock(c.mu);
    while (c.n < 5) {
      c.changed.Wait(c.mu);
    }
    sawFive = true;
    EXPECT_FALSE(freeForOthers(c.mu));
    c.n = 100;
  });
  // Each increment takes the lock, which the waiter must have left while waiting.
  for (int i = 0; i < 5; ++i) {
    MutexLock lock(c.mu);
    ++c.n;
    c.changed.NotifyAll();
  }
  waiter.join();
  EXPECT_TRUE(sawFive);
  MutexLock lock(c.mu);
  EXPECT_EQ(c.n, 100);
}

TEST(CondVarTest, WaitUntilReportsThePassedDeadlineWithTheLockHeld) {
  Counter c;
  MutexLock lock(c.mu);
  EXPECT_FALSE(c.changed.WaitUntil(c.mu, std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(freeForOthers(c.mu));

  std::thread notifier([&] {
    MutexLock inner(c.mu);
    c.n = 1;
    c.changed.NotifyOne();
  });
  // The notifier can only set n while this task waits, so the loop ends by a notification.
  bool notified = false;
  while (c.n == 0) {
    notified = c.changed.WaitUntil(c.mu, std::chrono::steady_clock::now() + 1h);
  }
  EXPECT_TRUE(notified);
  EXPECT_FALSE(freeForOthers(c.mu));
  lock.Unlock();
  notifier.join();
}

}  // namespace
}  // namespace qz::sync
