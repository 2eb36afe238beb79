#include "core/loop/chan.h"

namespace qz::loop::internal {

using chans::internal::Waiter;

CoroWaiter::CoroWaiter(Loop& loop)
    : loop_(&loop), inbox_(Access::GetInbox(loop)), thread_(std::this_thread::get_id()) {}

void CoroWaiter::Notify() {
  if (std::this_thread::get_id() == thread_) {
    // The completer runs on the loop's thread, so the frame is still suspended here: it could
    // only have been withdrawn under the lock, before anybody completed it.
    if (frame_) {
      queued_ = true;
      Access::Schedule(*loop_, frame_);
    }
    return;
  }
  // Only the inbox is touched here, which outlives the loop; the frame is looked at on the
  // loop's thread, where it may have been withdrawn meanwhile.
  inbox_->Post([self = shared_from_this()] {
    if (std::coroutine_handle<> frame = std::exchange(self->frame_, {})) {
      Resume(frame);
    }
  });
}

void CoroWaiter::Withdraw() {
  if (queued_) {
    queued_ = false;
    Access::Unschedule(*loop_, frame_);
  }
  frame_ = {};
}

const std::shared_ptr<CoroWaiter>& ChanWait::park(std::coroutine_handle<> frame,
                                                  TimePoint deadline) {
  waiter_ = std::make_shared<CoroWaiter>(loop_);
  waiter_->Suspend(frame);
  if (deadline != TimePoint::max()) {
    timer_ = loop_.At(deadline, [this, frame] {
      timer_ = 0;
      {
        chans::internal::Lock lock;
        if (waiter_->fired != Waiter::kPending) {
          return;  // completed as the deadline came: the completion's wake-up resumes it
        }
        waiter_->fired = Waiter::kGaveUp;
        unparkLocked(*waiter_);
      }
      waiter_->Withdraw();
      Resume(frame);
    });
  }
  return waiter_;
}

int ChanWait::resumed() {
  if (timer_ != 0) {
    loop_.Cancel(std::exchange(timer_, 0));
  }
  int fired = Waiter::kPending;
  {
    chans::internal::Lock lock;
    fired = waiter_->fired;
    unparkLocked(*waiter_);  // the cases that did not fire
  }
  waiter_->Withdraw();
  waiter_.reset();
  return fired;
}

void ChanWait::withdraw() {
  if (!waiter_) {
    return;
  }
  if (timer_ != 0) {
    loop_.Cancel(std::exchange(timer_, 0));
  }
  {
    chans::internal::Lock lock;
    if (waiter_->fired == Waiter::kPending) {
      waiter_->fired = Waiter::kGaveUp;
    }
    unparkLocked(*waiter_);
  }
  waiter_->Withdraw();
  waiter_.reset();
}

SelectWait::SelectWait(Loop& loop, std::initializer_list<chans::Case> cases, TimePoint deadline)
    : ChanWait(loop), deadline_(deadline) {
  if (cases.size() > kMaxCases) {
    throw Panic("loop::Select: more cases than SelectWait::kMaxCases");  // Select checks it
  }
  for (const chans::Case& c : cases) {
    cases_[n_++] = c;
  }
}

bool SelectWait::await_suspend(std::coroutine_handle<> frame) {
  chans::internal::Lock lock;
  for (size_t i = 0; i < n_; ++i) {
    if (cases_[i].core->tryRecvLocked(cases_[i].out)) {
      fired_ = static_cast<int>(i);
      return false;
    }
  }
  if (deadline_ != TimePoint::max() && loop_.Now() >= deadline_) {
    return false;  // fired_ stays -1
  }
  const std::shared_ptr<CoroWaiter>& w = park(frame, deadline_);
  for (size_t i = 0; i < n_; ++i) {
    cases_[i].core->parkLocked(chans::internal::RecvSlot{w, static_cast<int>(i), cases_[i].out});
  }
  return true;
}

int SelectWait::await_resume() {
  if (parked()) {
    const int fired = resumed();
    fired_ = fired >= 0 ? fired : -1;
  }
  return fired_;
}

void SelectWait::unparkLocked(const Waiter& w) {
  for (size_t i = 0; i < n_; ++i) {
    cases_[i].core->unparkLocked(&w);
  }
}

}  // namespace qz::loop::internal
