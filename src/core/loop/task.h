#pragma once

// Tasks as C++20 coroutines on a Loop (loop.h), and what they await: sleeps, descriptors,
// a turn behind the other ready work, a cancellation.
//
//   loop::Task<int> answer(loop::Loop& loop) {
//     co_await loop::Sleep(loop, 10ms);
//     co_return 42;
//   }
//   loop::Task<void> main(loop::Loop& loop) {
//     int v = co_await answer(loop);  // runs answer, resumes here with its result
//     ...
//   }
//   loop::Spawn(loop, main(loop));    // detached, owned by the loop
//   int v = loop::BlockOn(loop, answer(loop));  // runs the loop until answer is done
//
// Task<T> is lazy: calling the coroutine makes its frame and runs nothing. `co_await task`
// starts it and resumes the awaiter with its result when it ends, or rethrows the exception
// it ended with. The hand-over in both directions is a symmetric transfer made by the loop's
// resumption loop (internal::Resume in loop.h), so a chain of awaits of any length, or a loop
// of awaits that end at once, runs in constant stack in every build, optimised or not. A Task
// owns its frame: destroying it destroys the frame, and with it whatever the coroutine was
// awaiting.
//
// A coroutine is resumed by this package's awaitables and queues only; an awaitable written
// elsewhere resumes through internal::Resume as well, or loses the flat stack (not
// correctness).
//
// Threads. A task runs on the thread of the loop that resumes it, and everything here is for
// that thread only, like the loop's own members (loop.h). A coroutine must not be resumed from
// another thread; hand work back with Loop::Post, or use RunBlocking (pool.h) for a call that
// must block. A CancelToken is used on the thread of the loop whose tasks wait on it; another
// thread cancels it through Loop::Post.
//
// Waits and destruction. Every awaitable here withdraws what it registered with the loop
// (timer, watch, queued resumption) when the frame holding it is destroyed mid-wait, so a
// task may be destroyed at any suspension point: by its owner, by BlockOn leaving early, or
// by the loop's destructor for spawned tasks.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/loop/loop.h"
#include "core/panic/panic.h"

namespace qz::loop {

template <class T = void>
class Task;

namespace internal {

class Wait;

// Outcome holds how a piece of work ended: its value (or just "done" for void), or the
// exception it threw.
template <class T>
class Outcome {
 public:
  bool Done() const { return v_.index() != 0; }
  template <class U>
  void Set(U&& value) {
    v_.template emplace<1>(std::forward<U>(value));
  }
  void Fail(std::exception_ptr e) { v_.template emplace<2>(std::move(e)); }
  // Take returns the value or rethrows the exception.
  T Take() {
    if (v_.index() == 2) {
      std::rethrow_exception(std::get<2>(v_));
    }
    return std::move(std::get<1>(v_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> v_;
};

template <>
class Outcome<void> {
 public:
  bool Done() const { return done_; }
  void Set() { done_ = true; }
  void Fail(std::exception_ptr e) {
    done_ = true;
    error_ = std::move(e);
  }
  void Take() {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  bool done_ = false;
  std::exception_ptr error_;
};

// What a Task's promise does whatever T is: a lazy start, and at the end a symmetric transfer
// to whoever awaited the task.
struct PromiseBase {
  std::coroutine_handle<> continuation;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation;
      return next ? HandOver(next) : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase {
  Outcome<T> outcome;
  Task<T> get_return_object();
  template <class U = T>
  void return_value(U&& value) {
    outcome.Set(std::forward<U>(value));
  }
  void unhandled_exception() { outcome.Fail(std::current_exception()); }
};

template <>
struct Promise<void> : PromiseBase {
  Outcome<void> outcome;
  Task<void> get_return_object();
  void return_void() { outcome.Set(); }
  void unhandled_exception() { outcome.Fail(std::current_exception()); }
};

}  // namespace internal

// Task is a lazily started coroutine returning T; see the top of this file. A move-only value
// that owns the coroutine's frame. Awaiting a task that was moved from or has ended is a crash.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = internal::Promise<T>;

  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
    bool await_ready() const {
      if (!frame_ || frame_.done()) {
        throw Panic("co_await of a task that was moved from or has ended");
      }
      return false;
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
      frame_.promise().continuation = awaiter;
      return internal::HandOver(frame_);
    }
    T await_resume() { return frame_.promise().outcome.Take(); }

   private:
    std::coroutine_handle<promise_type> frame_;
  };

  Awaiter operator co_await() & { return Awaiter(frame_); }
  Awaiter operator co_await() && { return Awaiter(frame_); }

 private:
  friend promise_type;
  template <class U>
  friend U BlockOn(Loop& loop, Task<U> task);

  explicit Task(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
  void reset() {
    if (frame_) {
      std::exchange(frame_, {}).destroy();
    }
  }

  std::coroutine_handle<promise_type> frame_;
};

template <class T>
Task<T> internal::Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> internal::Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

namespace internal {

// Detached is the frame Spawn wraps around a task: registered with the loop, which destroys it
// if it has not ended when the loop goes; it destroys itself when it ends, and hands an
// exception that escaped the task to the loop.
struct Detached {
  struct promise_type {
    promise_type(Loop& loop, Task<void>&) : loop_(loop) {
      root_.frame = std::coroutine_handle<promise_type>::from_promise(*this);
      Access::AdoptRoot(loop, root_);
    }
    Detached get_return_object() {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { Access::TaskFailed(loop_, std::current_exception()); }

    Loop& loop_;
    RootLink root_;  // unlinks itself when the frame is destroyed
  };
  std::coroutine_handle<promise_type> frame;
};

inline Detached runDetached(Loop&, Task<void> task) { co_await std::move(task); }

template <class T>
Task<void> runToEnd(Loop& loop, Task<T> task, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.Set();
    } else {
      out.Set(co_await std::move(task));
    }
  } catch (...) {
    out.Fail(std::current_exception());
  }
  loop.Stop();
}

}  // namespace internal

// Spawn starts a detached task on the loop: it begins in the loop's next pass (through the
// ready queue) and runs while its caller goes on. The loop owns the task's frame from here on:
// the frame goes when the task ends, or with the loop. An exception that escapes the task goes
// to LoopOptions::onTaskError, and without a handler leaves the loop's Run (or BlockOn),
// never the process: a test sees it, and the agent's runner decides what a crashed task means.
inline void Spawn(Loop& loop, Task<void> task) {
  internal::Detached d = internal::runDetached(loop, std::move(task));
  internal::Access::Schedule(loop, d.frame);
}

// BlockOn runs the loop on the calling thread until the task ends, and returns its value or
// rethrows its exception. For the entry and for tests. An exception leaving the loop's Run
// (a callback's, or a spawned task's without a handler) leaves BlockOn too, and the task is
// destroyed where it waits; so is a task whose loop was stopped by someone else first, and
// BlockOn then crashes (throws qz::Panic). The loop must not be running already.
template <class T>
T BlockOn(Loop& loop, Task<T> task) {
  internal::Outcome<T> outcome;
  Task<void> root = internal::runToEnd(loop, std::move(task), outcome);
  internal::Access::Schedule(loop, root.frame_);
  struct Withdraw {
    Loop& loop;
    std::coroutine_handle<> frame;
    ~Withdraw() { internal::Access::Unschedule(loop, frame); }
  } withdraw{loop, root.frame_};
  loop.Run();
  if (!outcome.Done()) {
    throw Panic("BlockOn: the loop stopped before the task ended");
  }
  return outcome.Take();
}

// CancelToken is a close-only flag for waits: Cancel ends every Sleep, SleepUntil, Readable
// and Writable waiting on the token at once (each resumes with false in the loop's next pass),
// and each such wait that starts later ends as it starts. It is how a stopping agent ends its
// tasks' waits without waiting for their deadlines. For the loop's thread only (see the top of
// this file); it must outlive the waits on it.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancel returns false when the token was cancelled already.
  bool Cancel();
  bool Cancelled() const { return cancelled_; }

 private:
  friend class internal::Wait;
  bool cancelled_ = false;
  internal::Link waits_;  // of internal::Wait
};

namespace internal {

// Wait is the awaitable of Sleep, SleepUntil, Readable and Writable: until a deadline, a
// descriptor's readiness, or a cancellation, whichever comes first. It lives in the awaiting
// frame while the coroutine is suspended; its destructor withdraws whatever is still
// registered with the loop and the token.
class Wait : public Link {
 public:
  // fd < 0 waits for the deadline alone, which then counts as success; TimePoint::max() is no
  // deadline.
  Wait(Loop& loop, int fd, uint32_t events, TimePoint deadline, CancelToken* cancel)
      : loop_(loop), fd_(fd), events_(events), deadline_(deadline), cancel_(cancel) {}
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  bool await_ready() const { return cancel_ != nullptr && cancel_->Cancelled(); }
  bool await_suspend(std::coroutine_handle<> frame);
  bool await_resume();

  // The token's side: ends the wait with false, resuming through the ready queue.
  void Cancelled();

 private:
  void finish(bool result);
  void withdraw();

  Loop& loop_;
  const int fd_;
  const uint32_t events_;
  const TimePoint deadline_;
  CancelToken* const cancel_;
  std::coroutine_handle<> frame_;
  TimerId timer_ = 0;
  bool watching_ = false;
  bool queued_ = false;  // the frame sits in the ready queue
  bool result_ = false;
};

// QueueAwaiter puts the coroutine at the end of the ready queue (Yield), or among the frames
// that wait until the loop has nothing else ready (WhenIdle).
class QueueAwaiter {
 public:
  enum class Queue { kReady, kIdle };
  QueueAwaiter(Loop& loop, Queue queue) : loop_(loop), queue_(queue) {}
  ~QueueAwaiter() {
    if (queued_) {
      Access::Unschedule(loop_, frame_);
    }
  }
  QueueAwaiter(const QueueAwaiter&) = delete;
  QueueAwaiter& operator=(const QueueAwaiter&) = delete;

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> frame) {
    frame_ = frame;
    if (queue_ == Queue::kIdle) {
      Access::ScheduleIdle(loop_, frame);
    } else {
      Access::Schedule(loop_, frame);
    }
    queued_ = true;
  }
  void await_resume() { queued_ = false; }

 private:
  Loop& loop_;
  const Queue queue_;
  std::coroutine_handle<> frame_;
  bool queued_ = false;
};

}  // namespace internal

// SleepUntil waits until the monotonic clock reaches `until`; true when the time came, false
// when the token (if any) was cancelled. A time already past still waits for the next pass.
internal::Wait SleepUntil(Loop& loop, TimePoint until, CancelToken* cancel = nullptr);
// Sleep waits for the span d; see SleepUntil.
internal::Wait Sleep(Loop& loop, std::chrono::nanoseconds d, CancelToken* cancel = nullptr);

// Readable waits until fd can be read (or has an error or hang-up to report, which the read
// then returns); true when it can, false at the deadline or on cancellation. Writable is the
// same for writing. The wait watches fd for its duration, so nothing else may watch fd
// meanwhile (see Loop::Watch). A descriptor epoll refuses ends the wait at once with true: the
// read or write that follows reports what is wrong with it.
internal::Wait Readable(Loop& loop, int fd, TimePoint deadline = TimePoint::max(),
                        CancelToken* cancel = nullptr);
internal::Wait Writable(Loop& loop, int fd, TimePoint deadline = TimePoint::max(),
                        CancelToken* cancel = nullptr);

// Yield lets the rest of the ready work run: the coroutine goes on in the loop's next pass.
inline internal::QueueAwaiter Yield(Loop& loop) {
  return internal::QueueAwaiter(loop, internal::QueueAwaiter::Queue::kReady);
}

// WhenIdle lets all the work run that is ready or becomes ready meanwhile: the coroutine goes
// on once a pass of the loop ends with nothing else ready, nothing posted and no timer due,
// just before the loop would wait, or, in a loop that stays busy, when it next looks for
// descriptor events (about a millisecond). It waits for nothing that is not there yet: not for
// a descriptor, a timer or a post to come. Work that gathers what others produce together (a
// sender that writes the samples of a tick in one batch) awaits it before taking what is there.
inline internal::QueueAwaiter WhenIdle(Loop& loop) {
  return internal::QueueAwaiter(loop, internal::QueueAwaiter::Queue::kIdle);
}

}  // namespace qz::loop
