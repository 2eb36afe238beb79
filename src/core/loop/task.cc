#include "core/loop/task.h"

#include <sys/epoll.h>

namespace qz::loop {

bool CancelToken::Cancel() {
  if (cancelled_) {
    return false;
  }
  cancelled_ = true;
  // Each wait unlinks itself as it ends.
  while (waits_.Linked()) {
    static_cast<internal::Wait*>(waits_.Next())->Cancelled();
  }
  return true;
}

namespace internal {

Wait::~Wait() {
  withdraw();
  if (queued_) {
    Access::Unschedule(loop_, frame_);
  }
}

bool Wait::await_suspend(std::coroutine_handle<> frame) {
  frame_ = frame;
  if (fd_ >= 0) {
    if (!loop_.Watch(fd_, events_, [this](uint32_t) { finish(true); })) {
      result_ = true;
      return false;  // resume at once; the caller's read or write meets the descriptor's fault
    }
    watching_ = true;
  }
  if (deadline_ != TimePoint::max()) {
    timer_ = loop_.At(deadline_, [this] {
      timer_ = 0;
      finish(fd_ < 0);
    });
  }
  if (cancel_ != nullptr) {
    cancel_->waits_.PushBack(*this);
  }
  return true;
}

bool Wait::await_resume() {
  queued_ = false;
  return result_;
}

void Wait::Cancelled() {
  result_ = false;
  withdraw();
  // Not resumed here: the canceller is running, and may go on to touch what this task owns.
  queued_ = true;
  Access::Schedule(loop_, frame_);
}

void Wait::finish(bool result) {
  result_ = result;
  withdraw();
  // Called from the loop's timer or watch callback, which touches nothing of this wait after
  // the resumption; the coroutine may destroy it.
  Resume(frame_);
}

void Wait::withdraw() {
  if (watching_) {
    watching_ = false;
    loop_.Unwatch(fd_);
  }
  if (timer_ != 0) {
    loop_.Cancel(std::exchange(timer_, 0));
  }
  Unlink();
}

}  // namespace internal

internal::Wait SleepUntil(Loop& loop, TimePoint until, CancelToken* cancel) {
  return internal::Wait(loop, -1, 0, until, cancel);
}

internal::Wait Sleep(Loop& loop, std::chrono::nanoseconds d, CancelToken* cancel) {
  const TimePoint now = loop.Now();
  const TimePoint until = d >= TimePoint::max() - now ? TimePoint::max() : now + d;
  return internal::Wait(loop, -1, 0, until, cancel);
}

internal::Wait Readable(Loop& loop, int fd, TimePoint deadline, CancelToken* cancel) {
  return internal::Wait(loop, fd, EPOLLIN, deadline, cancel);
}

internal::Wait Writable(Loop& loop, int fd, TimePoint deadline, CancelToken* cancel) {
  return internal::Wait(loop, fd, EPOLLOUT, deadline, cancel);
}

}  // namespace qz::loop
