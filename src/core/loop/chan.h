#pragma once

// Channel waits for a loop's tasks: the awaitable forms of the blocking calls of
// core/chans/chans.h.
//
//   std::optional<Tick> tick = co_await loop::Recv(loop, ticks);     // nullopt once closed
//   bool sent = co_await loop::SendUnlessClosed(loop, samples, std::move(s));
//   int which = co_await loop::Select(loop, ticks.RecvCase(&t), stop.RecvCase());
//
// A coroutine waits on a channel exactly as a thread does: it parks a waiter on the channel,
// and whoever completes the wait (a send, a receive that frees room, a close) sets the case
// that fired under the channels' lock. What differs is the wake-up, once the lock is
// released: on the thread that runs the loop it is a push onto the loop's ready queue, with
// no system call; from any other thread it is a Loop::Post. Either way the coroutine goes on
// in the loop's next pass, never inside the call that completed it, so a sender on the loop's
// thread finishes its own step first (the ticker hands ticks to many tasks in a row).
//
// Everything here is for the loop's thread, like task.h, and a wait's wake-up on that thread
// relies on the loop being run by the thread its tasks were suspended on; channels themselves
// are safe from any thread. A channel must outlive the waits on it. A frame destroyed
// mid-wait withdraws its waiter from the channels (a value already handed to it is dropped
// with it) and its timer and queued resumption from the loop; a posted wake-up that comes
// after the frame is gone does nothing.
//
// A thread must never block on a channel on the loop's own thread: the task it waits for
// could only run once the call returns. Use the awaitables there.

#include <array>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/panic/panic.h"

namespace qz::loop {
namespace internal {

// CoroWaiter is a suspended coroutine as the channels see it. `frame` and `queued` belong to
// the loop's thread; Notify, which may run on any thread, reads only what never changes.
class CoroWaiter final : public chans::internal::Waiter,
                         public std::enable_shared_from_this<CoroWaiter> {
 public:
  explicit CoroWaiter(Loop& loop);
  ~CoroWaiter() override = default;

  void Notify() override;

  void Suspend(std::coroutine_handle<> frame) { frame_ = frame; }
  // Withdraw forgets the frame (which is going away or resumes by another path) and drops
  // its queued resumption.
  void Withdraw();
  // Resumed marks the coroutine running again: nothing of it is queued any more.
  void Resumed() { queued_ = false; }

 private:
  Loop* const loop_;
  const std::shared_ptr<Inbox> inbox_;
  const std::thread::id thread_;  // the loop's thread
  std::coroutine_handle<> frame_;
  bool queued_ = false;
};

// ChanWait holds what every channel awaitable shares: the waiter and the deadline's timer.
class ChanWait {
 public:
  explicit ChanWait(Loop& loop) : loop_(loop) {}
  // Each awaitable withdraws in its own destructor, before its outputs go.
  virtual ~ChanWait() = default;
  ChanWait(const ChanWait&) = delete;
  ChanWait& operator=(const ChanWait&) = delete;

 protected:
  // Makes the waiter for a frame about to suspend, under the lock, with a timer for the
  // deadline unless it is TimePoint::max(): at the deadline a waiter nobody completed gives up
  // (its `fired` becomes kGaveUp) and the frame resumes.
  const std::shared_ptr<CoroWaiter>& park(std::coroutine_handle<> frame, TimePoint deadline)
      QZ_REQUIRES(chans::internal::globalMutex());
  bool parked() const { return waiter_ != nullptr; }
  // Called on resumption: takes the waiter off the channels and the loop and returns its
  // `fired`.
  int resumed();
  // Withdraws a waiter still parked, from the channels and the loop; does nothing otherwise.
  void withdraw();
  // Under the lock: takes the waiter off the channels it is parked on.
  virtual void unparkLocked(const chans::internal::Waiter& w)
      QZ_REQUIRES(chans::internal::globalMutex()) = 0;

  Loop& loop_;

 private:
  std::shared_ptr<CoroWaiter> waiter_;
  TimerId timer_ = 0;
};

// SelectWait is the awaitable of Select and Recv.
class SelectWait : public ChanWait {
 public:
  static constexpr size_t kMaxCases = 4;

  SelectWait(Loop& loop, std::initializer_list<chans::Case> cases, TimePoint deadline);
  ~SelectWait() override { withdraw(); }
  SelectWait(const SelectWait&) = delete;
  SelectWait& operator=(const SelectWait&) = delete;

  bool await_ready() const { return false; }
  bool await_suspend(std::coroutine_handle<> frame);
  int await_resume();

 protected:
  void unparkLocked(const chans::internal::Waiter& w) override
      QZ_REQUIRES(chans::internal::globalMutex());

  std::array<chans::Case, kMaxCases> cases_{};
  size_t n_ = 0;
  const TimePoint deadline_;
  int fired_ = -1;
};

template <class T>
class RecvWait : public SelectWait {
 public:
  RecvWait(Loop& loop, chans::Chan<T>& ch) : SelectWait(loop, {}, TimePoint::max()) {
    cases_[0] = ch.RecvCase(&out_);
    n_ = 1;
  }
  // Withdraws before out_ goes: a sender on another thread writes to it under the lock.
  ~RecvWait() override { withdraw(); }
  RecvWait(const RecvWait&) = delete;
  RecvWait& operator=(const RecvWait&) = delete;

  std::optional<T> await_resume() {
    SelectWait::await_resume();
    return std::move(out_);
  }

 private:
  std::optional<T> out_;
};

// SendWait is the awaitable of Send and SendUnlessClosed.
template <class T>
class SendWait : public ChanWait {
 public:
  SendWait(Loop& loop, chans::Chan<T>& ch, T value, bool panicOnClose)
      : ChanWait(loop), ch_(ch), value_(std::move(value)), panicOnClose_(panicOnClose) {}
  ~SendWait() override { withdraw(); }
  SendWait(const SendWait&) = delete;
  SendWait& operator=(const SendWait&) = delete;

  bool await_ready() const { return false; }
  bool await_suspend(std::coroutine_handle<> frame) {
    chans::internal::Lock lock;
    switch (ch_.offerLocked(value_)) {
      case chans::SendOutcome::kSent:
        sent_ = true;
        return false;
      case chans::SendOutcome::kClosed:
        return false;
      case chans::SendOutcome::kFull:
        break;
    }
    slot_.waiter = park(frame, TimePoint::max());
    slot_.value = &value_;
    ch_.parkSenderLocked(&slot_);
    return true;
  }
  // True when the value was sent; false (SendUnlessClosed) or a crash (Send) when the channel
  // was closed, before or while waiting.
  bool await_resume() {
    if (parked()) {
      sent_ = resumed() != chans::internal::Waiter::kSendClosed;
    }
    if (!sent_ && panicOnClose_) {
      throw Panic("send on closed channel");
    }
    return sent_;
  }

 private:
  void unparkLocked(const chans::internal::Waiter&) override
      QZ_REQUIRES(chans::internal::globalMutex()) {
    ch_.unparkSenderLocked(&slot_);
  }

  chans::Chan<T>& ch_;
  T value_;
  typename chans::Chan<T>::SendSlot slot_{};
  const bool panicOnClose_;
  bool sent_ = false;
};

}  // namespace internal

// Select waits until one of the receive cases can complete, completes it and resumes with its
// index; cases are tried in the order given, and a case on a closed channel completes at once
// (see chans::Select). At most SelectWait::kMaxCases cases. The channels and the outputs of
// the cases must outlive the wait. (The cases are arguments, not a braced list: GCC 12 cannot
// keep a braced list alive across a co_await.)
template <class... Cases>
requires(sizeof...(Cases) <= internal::SelectWait::kMaxCases &&
         (std::same_as<Cases, chans::Case> && ...)) internal::SelectWait
    Select(Loop& loop, Cases... cases) {
  return internal::SelectWait(loop, {cases...}, TimePoint::max());
}

// SelectUntil is Select with a deadline: it resumes with -1 once the deadline passes first (a
// deadline already past still takes a case that is ready).
template <class... Cases>
requires(sizeof...(Cases) <= internal::SelectWait::kMaxCases &&
         (std::same_as<Cases, chans::Case> && ...)) internal::SelectWait
    SelectUntil(Loop& loop, TimePoint deadline, Cases... cases) {
  return internal::SelectWait(loop, {cases...}, deadline);
}

// Recv waits for a value; nullopt once the channel is closed and drained.
template <class T>
internal::RecvWait<T> Recv(Loop& loop, chans::Chan<T>& ch) {
  return internal::RecvWait<T>(loop, ch);
}

// Send waits until the value is buffered or handed to a receiver; a closed channel, before or
// while waiting, is a crash (it throws qz::Panic), as for chans::Chan::Send.
template <class T>
internal::SendWait<T> Send(Loop& loop, chans::Chan<T>& ch, T value) {
  return internal::SendWait<T>(loop, ch, std::move(value), true);
}

// SendUnlessClosed is Send that resumes with false instead of crashing when the channel is
// closed; the value is then dropped.
template <class T>
internal::SendWait<T> SendUnlessClosed(Loop& loop, chans::Chan<T>& ch, T value) {
  return internal::SendWait<T>(loop, ch, std::move(value), false);
}

// Closed waits until the signal is closed.
inline internal::SelectWait Closed(Loop& loop, chans::Signal& signal) {
  return internal::SelectWait(loop, {signal.RecvCase()}, TimePoint::max());
}

}  // namespace qz::loop
