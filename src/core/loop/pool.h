#pragma once

// The calls a loop's tasks cannot make on the loop's thread because they block (an HTTP
// request, a dial, a name look-up) run on a BlockingPool, and the task awaits their result:
//
//   Result<Response> r = co_await loop::RunBlocking(
//       loop, pool, [](const Client& c, const Request& req) { return c.Do(req); }, client, req);
//
// BlockingPool is up to a given number of threads that take calls from one queue, first in
// first out. A thread starts when a call finds no idle thread to take it, and ends after it
// has waited a while (idleExit) for a call that did not come: a pool whose calls are rare
// (requests every minute or so) has no thread most of the time, and one that is busy keeps
// its threads. A waiting thread is parked on a condition variable: nothing wakes it but a
// call, its idle time-out or the pool's end. Submit is safe from any thread and never waits
// for a thread: a thread that ends is joined by the next one to end, or by the pool's
// destructor. Destroying the pool lets the queued calls finish, then joins its threads; a
// Submit from then on is a crash (it throws qz::Panic).
//
// RunBlocking is used on the loop's thread, like everything of task.h. The call owns its
// inputs: fn captures nothing, and the arguments are moved (or copied) into the call's own
// state, which lives until the call has ended, as a work request lives until its completion
// has run. So the awaiting frame may be destroyed while the call runs (its task cancelled or
// destroyed with its loop): the call still runs to its end on what it owns, and its result
// is then dropped. A call that must hand an input back (a connection it tested) returns it
// in its result. What the call touches runs on a pool thread, so it must be safe to touch
// from there. Compile-time checks hold callers to this: fn must capture nothing, and no
// argument may be a view or a pointer into someone else's memory (a raw pointer, a
// reference_wrapper, a string_view, a span); share what must be shared with a shared_ptr.
// The result comes back through Loop::Post and the coroutine resumes on the loop's thread; it
// is dropped as well when the loop is gone by then, so a pool and a loop may be destroyed in
// either order.

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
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
  // pool has fewer than its most; it never joins a thread. The call must not throw: an
  // exception escaping it ends the process (RunBlocking catches its callers' exceptions).
  void Submit(std::move_only_function<void()> call);

  // Threads is the number of the pool's threads that have not ended. For tests.
  size_t Threads();

 private:
  using Threads_ = std::list<std::thread>;
  void work(Threads_::iterator self);

  const size_t max_;
  const std::chrono::nanoseconds idleExit_;
  sync::Mutex mu_;
  sync::CondVar wake_;  // a call is queued, or the pool closes
  sync::CondVar gone_;  // a thread has moved itself to ended_
  std::deque<std::move_only_function<void()>> calls_ QZ_GUARDED_BY(mu_);
  bool closing_ QZ_GUARDED_BY(mu_) = false;
  size_t idle_ QZ_GUARDED_BY(mu_) = 0;  // threads waiting for a call
  Threads_ running_ QZ_GUARDED_BY(mu_);
  // At most one thread past its last use of the pool's state, not yet joined: the next thread
  // to end joins it, or the destructor does.
  Threads_ ended_ QZ_GUARDED_BY(mu_);
};

namespace internal {

template <class T, template <class...> class Of>
inline constexpr bool kSpecializes = false;
template <template <class...> class Of, class... A>
inline constexpr bool kSpecializes<Of<A...>, Of> = true;

// A type that points into memory the call does not own: a call holding one could outlive
// what it points to.
template <class T>
inline constexpr bool kBorrows =
    std::is_pointer_v<T> || std::is_member_pointer_v<T> ||
    kSpecializes<T, std::reference_wrapper> || kSpecializes<T, std::basic_string_view>;
template <class T, size_t N>
inline constexpr bool kBorrows<std::span<T, N>> = true;

// A callable that holds no state of its own: a lambda that captures nothing, or a function.
template <class F>
inline constexpr bool kStateless =
    std::is_empty_v<F> || std::is_function_v<std::remove_pointer_t<F>>;

// BlockingCall is the awaitable of RunBlocking. Its state is shared with the pool thread: the
// pool thread writes the outcome and posts it back, giving up its share with the post;
// `waiter` is read and written on the loop's thread only, and is cleared when the awaiting
// frame is destroyed before the call ends. fn and the arguments move into the call given to
// the pool, and are destroyed on the pool thread when the call has ended.
template <class F, class... Args>
class BlockingCall {
 public:
  using R = std::invoke_result_t<F&, Args&&...>;

  BlockingCall(Loop& loop, BlockingPool& pool, F fn, std::tuple<Args...> args)
      : loop_(loop), pool_(pool), fn_(std::move(fn)), args_(std::move(args)) {}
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
    pool_.Submit([state = state_, inbox = Access::GetInbox(loop_), fn = std::move(fn_),
                  args = std::move(args_)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          std::apply(fn, std::move(args));
          state->outcome.Set();
        } else {
          state->outcome.Set(std::apply(fn, std::move(args)));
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
  std::tuple<Args...> args_;
  std::shared_ptr<State> state_;
};

}  // namespace internal

// RunBlocking runs fn(args...) on a pool thread and resumes the awaiting coroutine on the
// loop's thread with its result, or rethrows there what fn threw. fn captures nothing; the
// arguments are taken by value (move what need not be copied) and passed to fn as rvalues, so
// fn may take them by value, by const reference or by rvalue reference. See the top of this
// file.
template <class F, class... Args>
  requires(sizeof...(Args) > 0 || internal::kStateless<F>)
internal::BlockingCall<F, Args...> RunBlocking(Loop& loop, BlockingPool& pool, F fn,
                                               Args... args) {
  static_assert(internal::kStateless<F>,
                "RunBlocking: fn must capture nothing; pass its inputs as arguments, which the "
                "call owns");
  static_assert(std::invocable<F&, Args&&...>, "RunBlocking: fn(args...) is not a call");
  static_assert((!internal::kBorrows<Args> && ...),
                "RunBlocking: an argument points into memory the call does not own; pass the "
                "value itself, or a shared_ptr to it");
  return internal::BlockingCall<F, Args...>(loop, pool, std::move(fn),
                                            std::tuple<Args...>(std::move(args)...));
}

}  // namespace qz::loop
