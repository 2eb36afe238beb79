#pragma once

// The event loop: one thread runs many tasks written as C++20 coroutines (task.h), and the
// calls that must block run on a small pool of parked threads (pool.h).
//
// A Loop waits in one epoll instance for two kinds of event: the descriptors it watches, and
// an eventfd through which other threads post work; its timers are the wait's own timeout
// (epoll_pwait2, CLOCK_MONOTONIC, to the nanosecond), until the earliest of them. Each pass of
// Run first runs the items that were ready when the pass began (posted callbacks, due timers,
// descriptor events, coroutines to resume), then waits in epoll for the next event. While
// items are ready the wait does not block, and is made only when another thread has posted
// work or a millisecond has gone by since the last one: the passes in between only queue the
// timers that fell due. Items that become ready during a pass run in the next one, so a task
// that yields or a callback that posts again cannot starve the descriptors and timers. A pass
// that leaves nothing ready, with nothing posted and no timer due, lets the coroutines that
// await WhenIdle (task.h) go on before the loop waits (a loop that stays busy lets them go on
// at each look for descriptor events). Ready items run in the order they became ready, and the
// timers that fall due are queued after everything else that became ready in the pass before
// (resumptions, the posts and descriptor events its wait collected): a timer already due when
// it is set (a zero sleep) fires only after every wake-up queued before it, those that other
// threads had posted by the wait included. The fault tracker relies on this to let a reader it
// has just woken run before it offers the reader a value. An idle loop makes no system call
// until a timer is due or an event arrives: nothing polls. Timers cost no system call of their own,
// neither when set or cancelled nor when they fire: a task that waits one second after another (a
// ticker) makes one wait per second and nothing else. The kernel may end such a wait a little late
// (by a thousandth of its length, at most 100 ms: its slack for timed waits), never early. Steps of
// the wall clock do not matter: every deadline is on the monotonic clock. (Where epoll_pwait2 is
// refused, by a kernel older than Linux 5.11 or a system call filter, the loop waits with
// epoll_wait instead, its timeout rounded up to whole milliseconds.)
//
// Threads. A Loop belongs to the thread that runs it (inside Run, or BlockOn of task.h) and,
// while no thread runs it, to its owner. Post, Stop and InLoopThread are safe from any thread;
// every other member, and everything in task.h that takes a Loop, may be used only on the
// loop's thread: while Run is in progress on another thread such a call is a crash (it throws
// qz::Panic). Another thread hands work to the loop with Post. Callbacks run on the loop's
// thread, one at a time; a callback that blocks holds up every task of the loop, which is what
// the BlockingPool of pool.h is for.
//
// Errors. An exception thrown by a callback leaves Run after that callback; the loop stays
// usable and the items it had not run yet stay queued for the next Run. An exception that
// escapes a spawned task goes to LoopOptions::onTaskError, or leaves Run the same way when no
// handler is given (see Spawn in task.h).
//
// Ownership and destruction. The Loop owns its descriptors, its queued callbacks and timers,
// and the frames of the tasks spawned on it. Destroying it destroys the frames of the spawned
// tasks that have not finished, together with everything they await (their locals are
// destroyed, nothing leaks), then leaves every FdWatch still on it (fd_watch.h) watching
// nothing, then drops the callbacks, watches and timers without running them; a Post
// that arrives afterwards (from a pool thread finishing a call) is dropped. A Loop must not be
// destroyed while Run is in progress, nor while another thread may still call Post on it;
// RunBlocking of pool.h posts through a handle that stays safe after the Loop is gone.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/fd/unique_fd.h"
#include "core/sync/mutex.h"

namespace qz::loop {

using MonoClock = std::chrono::steady_clock;
using TimePoint = MonoClock::time_point;

// Callback is work the loop runs once: a posted item or a timer.
using Callback = std::move_only_function<void()>;
// EventCallback runs on each event of a watched descriptor and gets epoll's event bits.
using EventCallback = std::move_only_function<void(uint32_t events)>;
// TimerId names a timer for Cancel; 0 is never a timer.
using TimerId = uint64_t;

struct LoopOptions {
  // onTaskError receives an exception that escaped a spawned task, on the loop's thread, after
  // the task's frame is gone. Unset, the exception leaves Run instead. An exception thrown by
  // the handler itself leaves Run.
  std::function<void(std::exception_ptr)> onTaskError;
  // clock, for tests, is where the loop reads the monotonic time of its timers (Monotonic;
  // Now and everything in task.h and chan.h that takes a deadline or a span follow it).
  // Unset, it is the steady clock. A loop on a clock of its own does not wait for that
  // clock's time to pass: a timer not yet due waits for an event or a post, so a test that
  // moves the clock (a FakeClock) posts to the loop, or runs it, to let the timers that fell
  // due run. It must outlive the loop.
  clock::Clock* clock = nullptr;
};

class Loop;

namespace internal {

class Inbox;
struct Access;

// A link of a circular, intrusive, doubly linked list: the list head is a Link too. A Link
// unlinks itself when destroyed. Neither copyable nor movable: others point at it.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { Unlink(); }

  bool Linked() const { return next_ != this; }
  Link* Next() const { return next_; }
  // PushBack links `l` (which must not be linked) before this head, at the end of its list.
  void PushBack(Link& l) {
    l.prev_ = prev_;
    l.next_ = this;
    prev_->next_ = &l;
    prev_ = &l;
  }
  void Unlink() {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }

 private:
  Link* prev_ = this;
  Link* next_ = this;
};

// RootLink is the entry of a spawned task's frame in its loop's list of frames to destroy.
struct RootLink : Link {
  std::coroutine_handle<> frame;
};

// WatchLink is the entry of an FdWatch (fd_watch.h) in its loop's list: a loop destroyed while
// the watch lives clears `loop`, so that the watch knows it has nothing left to withdraw.
struct WatchLink : Link {
  Loop* loop = nullptr;
};

}  // namespace internal

// Loop is one event loop; see the top of this file for its thread rules and ownership.
class Loop {
  // Only Create makes a Loop; the constructor is public for make_unique alone.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Create makes a loop; it fails only when the system refuses a descriptor (too many open
  // files, out of memory), with the system's reason.
  static Result<std::unique_ptr<Loop>> Create(LoopOptions options = {});

  Loop(Key, fd::UniqueFd epoll, std::shared_ptr<internal::Inbox> inbox, LoopOptions options);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Run runs the loop on the calling thread until Stop. Running a loop that another thread
  // runs, or from inside its own callbacks, is a crash.
  void Run();

  // RunUntilIdle runs passes on the calling thread, each taking what was posted and the
  // descriptor events without waiting, until a pass leaves nothing ready and no timer due:
  // whatever the loop had to do by now is done. For tests, with LoopOptions::clock: move the
  // clock, then run what fell due. The same thread rules as Run.
  void RunUntilIdle();

  // Stop makes Run return at the end of its current pass, after the items ready at the start
  // of the pass have run. A Stop before Run makes the next Run return after its first pass;
  // Run consumes the request, so the loop may be run again afterwards. Safe from any thread.
  void Stop();

  // Post queues fn to run on the loop's thread. Safe from any thread. From another thread it
  // takes a mutex and writes the eventfd only when the queue was empty, so a burst of posts
  // costs one write and one wake-up; on the loop's own thread it only queues. Items posted
  // from one thread run in the order posted.
  void Post(Callback fn);

  // InLoopThread tells whether the caller is the thread inside Run. Safe from any thread.
  bool InLoopThread() const;
  // UsableHere tells whether the caller may use the members kept for the loop's thread: it is
  // the thread inside Run, or no thread runs the loop (until one starts Run). Safe from any
  // thread.
  bool UsableHere() const;

  // Now is the loop's monotonic time, the clock of its deadlines: MonoClock::now(), or the
  // monotonic time of LoopOptions::clock. Safe from any thread.
  TimePoint Now() const;

  // At runs fn once the loop's time (Now) reaches the deadline; After once `delay` has passed.
  // Timers with the same deadline run in the order they were set. The returned id is for
  // Cancel.
  TimerId At(TimePoint deadline, Callback fn);
  TimerId After(std::chrono::nanoseconds delay, Callback fn);
  // Cancel keeps a timer from running and drops its callback. Cancelling a timer that has run,
  // was cancelled, or never existed does nothing.
  void Cancel(TimerId id);

  // Watch calls fn with epoll's event bits each time the descriptor has one of `events`
  // (EPOLLIN, EPOLLOUT, EPOLLRDHUP for a peer that shut down its side, ...; EPOLLERR and
  // EPOLLHUP are always reported), until Unwatch. The watch is level-triggered unless the
  // caller adds EPOLLET: while the condition lasts, fn runs once every pass. fn runs in the
  // pass after the wait that saw the event, and not at all once the descriptor is unwatched,
  // even when the event was already seen. One watch per descriptor: watching a descriptor
  // that is watched already is a crash. Fails, with the system's reason, when epoll refuses
  // the descriptor (a closed one, a regular file). A descriptor watched from wait to wait is
  // kept watched by an FdWatch (fd_watch.h).
  Result<void> Watch(int fd, uint32_t events, EventCallback fn);
  // Modify changes the events of fd's watch, keeping its callback: one epoll_ctl, made only
  // when the events differ from the watch's. Events epoll saw before the change may still
  // reach the callback in the next pass. Modifying a descriptor that is not watched is a crash.
  Result<void> Modify(int fd, uint32_t events);
  // Unwatch ends the watch of fd; unwatching a descriptor that is not watched does nothing.
  // Unwatch before closing the descriptor: epoll forgets a closed descriptor only when no
  // duplicate of it is left open, and the loop would keep the number as watched.
  void Unwatch(int fd);

  // For tests: the number of passes Run has begun, of the loop's waits in epoll (those that
  // may block and the looks that do not), each one system call: the loop's timers make no
  // other, and how many times a watch was added, changed or removed (each an epoll_ctl). Read
  // them on the loop's thread or while no thread runs it.
  uint64_t Passes() const { return passes_; }
  uint64_t Waits() const { return waits_; }
  uint64_t WatchChanges() const { return watchChanges_; }

 private:
  friend struct internal::Access;

  // One ready item. Timers and descriptor events are queued by id and looked up when they
  // run, so that a Cancel or Unwatch between the wait and the run still holds.
  struct Item {
    enum class Kind : uint8_t { kNone, kResume, kCall, kTimer, kEvent };
    Kind kind = Kind::kNone;
    std::coroutine_handle<> frame{};
    Callback call{};
    uint64_t id = 0;  // the timer's id, or the watch's key
    uint32_t events = 0;
  };
  struct TimerEntry {
    TimePoint deadline;
    TimerId id;
  };
  struct Watcher {
    uint64_t key;
    uint32_t events;
    // Shared so that a callback that unwatches its own descriptor outlives its own call.
    std::shared_ptr<EventCallback> fn;
  };

  void checkThread() const;
  void runReady();
  void runItem(Item& item);
  void wait(bool block);
  void queueDueTimers();
  // How long a blocking wait may last: until the earliest timer (zero once it is due), or
  // without end (null) when there is none, or on a clock of its own, none due yet.
  const timespec* waitSpan(timespec& span);
  void compactTimers();

  // For task.h and pool.h, through internal::Access.
  void schedule(std::coroutine_handle<> frame);
  // Queues the frame to resume once nothing else is ready (see WhenIdle in task.h).
  void scheduleIdle(std::coroutine_handle<> frame);
  void unschedule(std::coroutine_handle<> frame);
  // Moves the frames waiting for the loop to be idle to the ready queue; false when none.
  bool releaseIdle();
  void adoptRoot(internal::RootLink& root);
  void adoptWatch(internal::WatchLink& watch);
  void taskFailed(std::exception_ptr error);
  const std::shared_ptr<internal::Inbox>& inbox() const { return inbox_; }

  const fd::UniqueFd epoll_;
  const std::shared_ptr<internal::Inbox> inbox_;  // owns the eventfd
  const LoopOptions options_;

  std::atomic<std::thread::id> thread_{};  // the thread inside Run, or none
  std::atomic<bool> stop_{false};

  std::deque<Item> ready_;
  std::vector<std::coroutine_handle<>> idle_;  // frames that go on when nothing else is ready
  std::exception_ptr pendingError_;            // a spawned task's exception on its way out of Run

  std::vector<TimerEntry> heap_;  // min-heap on (deadline, id); cancelled entries linger
  std::unordered_map<TimerId, Callback> timers_;
  TimerId nextTimer_ = 1;
  TimePoint lastPoll_{};  // when the last epoll_wait returned

  std::unordered_map<int, Watcher> watches_;
  uint32_t nextWatchGeneration_ = 1;

  internal::Link roots_;      // of internal::RootLink: the spawned tasks' frames
  internal::Link fdWatches_;  // of internal::WatchLink: the FdWatch objects on this loop

  uint64_t passes_ = 0;
  uint64_t waits_ = 0;
  uint64_t watchChanges_ = 0;
};

namespace internal {

// Resume resumes a coroutine on the calling thread, and then, one after the other, the
// coroutines it hands over to (a task awaiting another, a task ending and resuming its
// awaiter; see HandOver). Every resumption in this package goes through it, which keeps the
// stack flat however long a chain of hand-overs runs: GCC makes the symmetric transfer of
// await_suspend a true tail call only when it optimises sibling calls, which an unoptimised
// or sanitizer build does not, and there every hand-over would nest one call deeper.
void Resume(std::coroutine_handle<> frame);

// HandOver is what await_suspend returns to pass control to `next`. Under Resume (the usual
// case) it records `next` for Resume's loop and returns the no-op coroutine, so that the
// suspending coroutine returns to Resume first; otherwise (a coroutine resumed by hand, or
// Resume's slot already taken) it returns `next` itself, for the compiler's symmetric
// transfer.
std::coroutine_handle<> HandOver(std::coroutine_handle<> next) noexcept;

// The loop's private door for the coroutine machinery of task.h and pool.h.
struct Access {
  static void Schedule(Loop& loop, std::coroutine_handle<> frame) { loop.schedule(frame); }
  static void ScheduleIdle(Loop& loop, std::coroutine_handle<> frame) { loop.scheduleIdle(frame); }
  static void Unschedule(Loop& loop, std::coroutine_handle<> frame) { loop.unschedule(frame); }
  static void AdoptRoot(Loop& loop, RootLink& root) { loop.adoptRoot(root); }
  static void AdoptWatch(Loop& loop, WatchLink& watch) { loop.adoptWatch(watch); }
  static void TaskFailed(Loop& loop, std::exception_ptr error) {
    loop.taskFailed(std::move(error));
  }
  static const std::shared_ptr<Inbox>& GetInbox(const Loop& loop) { return loop.inbox(); }
};

// Inbox is where other threads post to a Loop: a queue under a mutex and the eventfd that
// wakes the loop. It is shared, so that a thread that still holds it after the
// loop is gone posts into a closed inbox and its item is dropped. Safe from any thread.
class Inbox {
 public:
  explicit Inbox(fd::UniqueFd eventFd) : eventFd_(std::move(eventFd)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int Fd() const { return eventFd_.Get(); }
  // Post queues fn and wakes the loop when the queue was empty; false (and fn is dropped)
  // once the inbox is closed.
  bool Post(Callback fn);
  // Wake makes the loop's wait return.
  void Wake();
  // Take clears the wake-up, then hands over what was posted. For the loop's thread.
  std::deque<Callback> Take();
  // Whether something was posted since the last Take: a look without a system call.
  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // Close drops what is queued and every later post.
  void Close();

 private:
  const fd::UniqueFd eventFd_;
  sync::Mutex mu_;
  std::deque<Callback> queue_ QZ_GUARDED_BY(mu_);
  bool closed_ QZ_GUARDED_BY(mu_) = false;
  std::atomic<bool> pending_{false};
};

}  // namespace internal

}  // namespace qz::loop
