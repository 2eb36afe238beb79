#pragma once

// The calls a loop's tasks cannot make on the loop's thread because they block (an HTTP
// request, a dial, a name look-up) run on a BlockingPool, and the task awaits their result:
//
//   Result<Response> r = co_await loop::RunBlocking(loop, pool, [&] { return client.Do(req); });
//
// BlockingPool is up to a given number of threads that take calls from one queue, first in
// first out. A thread starts when a call finds no idle thread to take it, and ends after it
// has waited a while (idleExit) for a call that did not come: a pool whose calls are rare
// (requests every minute or so) has no thread most of the time, and one that is busy keeps
// its threads. A waiting thread is parked on a condition variable: nothing wakes it but a
// call, its idle time-out or the pool's end. Submit is safe from any thread. Destroying the
// pool lets the queued calls finish, then joins its threads; a Submit from then on is a crash
// (it throws qz::Panic).
//
// RunBlocking is used on the loop's thread, like everything of task.h. The call runs on a pool
// thread, so whatever it touches must be safe to touch from there; what it captures by
// reference must outlive the call, which the awaiting frame does unless it is destroyed first
// (the call still runs to its end; its result is then dropped). The result comes back through
// Loop::Post and the coroutine resumes on the loop's thread; it is dropped as well when the
// loop is gone by then, so a pool and a loop may be destroyed in either order.

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/sync/mutex.h"

namespace qz::loop {

// BlockingPool: see the top of this file.
class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleExit{10};

  explicit BlockingPool(size_t maxThreads, std::chrono::nanoseconds idleExit = kIdleExit);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Submit queues a call for the next free thread, starting one when none is idle and the
  // pool has fewer than its most. The call must not throw: an exception escaping it ends the
  // process (RunBlocking catches its callers' exceptions).
  void Submit(std::move_only_function<void()> call);

  // Threads is the number of the pool's threads that have not ended. For tests.
  size_t Threads();

 private:
  using Threads_ = std::list<std::thread>;
  void work(Threads_::iterator self);
  // Joins the threads that have ended.
  static void join(Threads_ ended);

  const size_t max_;
  const std::chrono::nanoseconds idleExit_;
  sync::Mutex mu_;
  sync::CondVar wake_;  // a call is queued, or the pool closes
  sync::CondVar gone_;  // a thread has moved itself to ended_
  std::deque<std::move_only_function<void()>> calls_ QZ_GUARDED_BY(mu_);
  bool closing_ QZ_GUARDED_BY(mu_) = false;
  size_t idle_ QZ_GUARDED_BY(mu_) = 0;  // threads waiting for a call
  Threads_ running_ QZ_GUARDED_BY(mu_);
  Threads_ ended_ QZ_GUARDED_BY(mu_);  // threads past their last use of the pool's state
};

namespace internal {

// BlockingCall is the awaitable of RunBlocking. Its state is shared with the pool thread: the
// pool thread writes the outcome and posts it back, giving up its share with the post;
// `waiter` is read and written on the loop's thread only, and is cleared when the awaiting
// frame is destroyed before the call ends.
template <class F>
class BlockingCall {
 public:
  using R = std::invoke_result_t<F&>;

  BlockingCall(Loop& loop, BlockingPool& pool, F fn)
      : loop_(loop), pool_(pool), fn_(std::move(fn)) {}
  ~BlockingCall() {
    if (state_) {
      state_->waiter = nullptr;
    }
  }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> frame) {
    state_ = std::make_shared<State>();
    state_->waiter = frame;
    pool_.Submit([state = state_, inbox = Access::GetInbox(loop_), fn = std::move(fn_)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->outcome.Set();
        } else {
          state->outcome.Set(fn());
        }
      } catch (...) {
        state->outcome.Fail(std::current_exception());
      }
      // The state goes with the post: the outcome is destroyed on the loop's thread, after its
      // reader, never on this one (unless the loop is gone and the post is dropped unread).
      inbox->Post([state = std::move(state)] {
        if (std::coroutine_handle<> waiter = std::exchange(state->waiter, nullptr)) {
          Resume(waiter);
        }
      });
    });
  }
  R await_resume() { return std::exchange(state_, nullptr)->outcome.Take(); }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    Outcome<R> outcome;
  };

  Loop& loop_;
  BlockingPool& pool_;
  F fn_;
  std::shared_ptr<State> state_;
};

}  // namespace internal

// RunBlocking runs fn() on a pool thread and resumes the awaiting coroutine on the loop's
// thread with its result, or rethrows there what fn threw. See the top of this file.
template <std::invocable F>
internal::BlockingCall<F> RunBlocking(Loop& loop, BlockingPool& pool, F fn) {
  return internal::BlockingCall<F>(loop, pool, std::move(fn));
}

}  // namespace qz::loop
