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
  join(std::move(ended));
}

void BlockingPool::Submit(std::move_only_function<void()> call) {
  Threads_ ended;
  {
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
    ended.swap(ended_);
  }
  join(std::move(ended));
}

size_t BlockingPool::Threads() {
  sync::MutexLock lock(mu_);
  return running_.size();
}

void BlockingPool::join(Threads_ ended) {
  for (std::thread& t : ended) {
    t.join();
  }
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
      // Idle too long, or closing with every queued call taken. The thread hands itself over
      // to be joined; after this it touches nothing of the pool but the lock it releases.
      ended_.splice(ended_.end(), running_, self);
      gone_.NotifyAll();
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
