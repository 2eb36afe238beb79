#pragma once

// The lock, its scoped guard and the condition variable used across the agent: std::mutex,
// std::lock_guard and std::condition_variable with the capability attributes that let clang's
// -Wthread-safety check every QZ_GUARDED_BY field against the locks actually held (see
// thread_annotations.h). They cost nothing over the standard types they wrap.
//
// Mutex and CondVar are safe from any number of tasks, like the standard types. A MutexLock
// belongs to the task that made it. None of them may be copied or moved; each lives beside
// the state it guards, and whoever owns that state owns them.
//
// A condition variable wait takes the Mutex itself and has no predicate: the caller loops on
// its condition, so that the condition reads the guarded fields where the analysis can see
// that the lock is held.
//
//   sync::MutexLock lock(mu_);
//   while (n_ != 0) {
//     zero_.Wait(mu_);
//   }

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/sync/thread_annotations.h"

namespace qz::sync {

class QZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QZ_ACQUIRE() { mu_.lock(); }
  void Unlock() QZ_RELEASE() { mu_.unlock(); }
  // TryLock takes the lock when it is free; true when it did.
  bool TryLock() QZ_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// MutexLock holds a Mutex from construction to destruction. Unlock and Lock let the holder
// leave the lock for a while (a sleep, a call that must not run under it) and take it back;
// the destructor releases it only when it is held.
class QZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QZ_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QZ_RELEASE() {
    if (locked_) {
      mu_.Unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QZ_RELEASE() {
    mu_.Unlock();
    locked_ = false;
  }
  void Lock() QZ_ACQUIRE() {
    mu_.Lock();
    locked_ = true;
  }

 private:
  Mutex& mu_;
  bool locked_ = true;
};

// CondVar is std::condition_variable waiting on a sync::Mutex.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wait releases mu, blocks until notified (or woken spuriously) and takes mu again before
  // it returns.
  void Wait(Mutex& mu) QZ_REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.held);
  }

  // WaitUntil is Wait with a deadline; false when it returned because the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      QZ_REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.held, deadline) == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The caller's lock, lent to std::condition_variable for one wait and handed back held on
  // every way out: the standard wait takes the lock again before it returns or throws.
  struct Adopted {
    explicit Adopted(Mutex& mu) : held(mu.mu_, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> held;
  };

  std::condition_variable cv_;
};

}  // namespace qz::sync
