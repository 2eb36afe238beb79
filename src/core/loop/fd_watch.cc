#include "core/loop/fd_watch.h"

#include <utility>

#include "core/panic/panic.h"

namespace qz::loop {

Result<void> FdWatch::Start(Loop& loop, int fd, uint32_t events, EventCallback onIdle) {
  Stop();
  onIdle_ = std::move(onIdle);
  // The loop keeps the callback alive while it runs, so the idle callback may stop the watch.
  if (auto watched = loop.Watch(fd, events, [this](uint32_t ev) { onEvent(ev); }); !watched) {
    onIdle_ = nullptr;
    return watched;
  }
  fd_ = fd;
  events_ = events;
  link_.loop = &loop;
  internal::Access::AdoptWatch(loop, link_);
  return {};
}

Result<void> FdWatch::SetEvents(uint32_t events) {
  if (link_.loop == nullptr) {
    throw Panic("event loop: events set on a watch that is off");
  }
  if (auto changed = link_.loop->Modify(fd_, events); !changed) {
    return changed;
  }
  events_ = events;
  return {};
}

void FdWatch::Stop() {
  if (link_.loop == nullptr) {
    return;
  }
  link_.loop->Unwatch(fd_);
  link_.loop = nullptr;
  link_.Unlink();
  fd_ = -1;
  events_ = 0;
  // onIdle_ stays: this may be its own call. Start replaces it.
}

void FdWatch::onEvent(uint32_t events) {
  if (internal::ReadyWait* w = std::exchange(waiter_, nullptr)) {
    w->finish(true);  // touches nothing of this watch afterwards: the task may destroy it
    return;
  }
  if (onIdle_) {
    onIdle_(events);
  }
}

namespace internal {

ReadyWait::~ReadyWait() {
  if (watch_.waiter_ == this) {
    watch_.waiter_ = nullptr;
  }
  // A loop that is gone took its timers along; a wait cannot outlive the loop it suspended on
  // otherwise, since its frame goes with the loop.
  if (timer_ != 0 && loop_ != nullptr) {
    loop_->Cancel(timer_);
  }
}

bool ReadyWait::await_ready() const { return watch_.On() == nullptr; }

void ReadyWait::await_suspend(std::coroutine_handle<> frame) {
  if (watch_.waiter_ != nullptr) {
    throw Panic("event loop: a second wait on one descriptor watch");
  }
  frame_ = frame;
  loop_ = watch_.On();
  watch_.waiter_ = this;
  if (deadline_ != TimePoint::max()) {
    timer_ = loop_->At(deadline_, [this] {
      timer_ = 0;
      if (watch_.waiter_ == this) {
        watch_.waiter_ = nullptr;
      }
      finish(false);
    });
  }
}

void ReadyWait::finish(bool result) {
  result_ = result;
  if (timer_ != 0) {
    loop_->Cancel(std::exchange(timer_, 0));
  }
  // Called from the loop's watch or timer callback, which touches nothing of this wait after
  // the resumption; the coroutine may destroy it.
  Resume(frame_);
}

}  // namespace internal
}  // namespace qz::loop
