#include "core/loop/pool.h"

#include "core/panic/panic.h"

namespace qz::loop {

BlockingPool::BlockingPool(size_t maxThreads, std::chrono::nanoseconds idleExit)
    : max_(maxThreads), idleExit_(idleExit) {}

BlockingPool::~BlockingPool() {
  Threads_ ended;
  {
    sync::MutexLock lock(mu_);
    closing_ = true;
    wake_.NotifyAll();
    while (!running_.empty()) {
      gone_.Wait(mu_);
    }
    ended.swap(ended_);
  }
  // The last thread to end; it joins the one that ended before it, and so on down the line.
  for (std::thread& t : ended) {
    t.join();
  }
}

void BlockingPool::Submit(std::move_only_function<void()> call) {
  sync::MutexLock lock(mu_);
  if (closing_) {
    throw Panic("blocking pool: Submit after the pool began to close");
  }
  calls_.push_back(std::move(call));
  if (calls_.size() <= idle_) {
    wake_.NotifyOne();
  } else if (running_.size() < max_) {
    running_.emplace_front();
    running_.front() = std::thread([this, self = running_.begin()] { work(self); });
  }
}

size_t BlockingPool::Threads() {
  sync::MutexLock lock(mu_);
  return running_.size();
}

void BlockingPool::work(Threads_::iterator self) {
  sync::MutexLock lock(mu_);
  for (;;) {
    while (calls_.empty() && !closing_) {
      ++idle_;
      const bool woken = wake_.WaitUntil(mu_, std::chrono::steady_clock::now() + idleExit_);
      --idle_;
      if (!woken && calls_.empty() && !closing_) {
        break;  // idle too long
      }
    }
    if (calls_.empty()) {
      // Idle too long, or closing with every queued call taken. The thread takes over the
      // thread that ended before it and hands itself over to be joined, by the next thread to
      // end or by the destructor; after this it touches nothing of the pool but the lock it
      // releases. The one it took over is past its own hand-over, so joining it waits only
      // for its exit; no thread of the pool's users ever waits for that.
      Threads_ previous;
      previous.splice(previous.end(), ended_);
      ended_.splice(ended_.end(), running_, self);
      gone_.NotifyAll();
      lock.Unlock();
      for (std::thread& t : previous) {
        t.join();
      }
      return;
    }
    std::move_only_function<void()> call = std::move(calls_.front());
    calls_.pop_front();
    lock.Unlock();
    call();
    call = nullptr;  // what the call captured goes before the lock is taken again
    lock.Lock();
  }
}

}  // namespace qz::loop
