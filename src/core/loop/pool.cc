#include "core/loop/pool.h"

#include "core/panic/panic.h"

namespace qz::loop {

BlockingPool::BlockingPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

BlockingPool::~BlockingPool() {
  {
    sync::MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.NotifyAll();
  for (std::thread& t : threads_) {
    t.join();
  }
}

void BlockingPool::Submit(std::move_only_function<void()> call) {
  {
    sync::MutexLock lock(mu_);
    if (closing_) {
      throw Panic("blocking pool: Submit after the pool began to close");
    }
    calls_.push_back(std::move(call));
  }
  wake_.NotifyOne();
}

void BlockingPool::work() {
  sync::MutexLock lock(mu_);
  for (;;) {
    while (calls_.empty() && !closing_) {
      wake_.Wait(mu_);
    }
    if (calls_.empty()) {
      return;  // closing, and every queued call has been taken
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
