#pragma once

// FdWatch keeps a descriptor watched by a loop from Start until Stop (or its destruction), for
// a descriptor that is waited on again and again, as a connection's socket is: a wait costs no
// epoll_ctl, and a change of events costs one only when they differ (Loop::Modify). Between
// waits the events go to an idle callback, so the owner sees what arrives while nobody waits
// (a peer's close, bytes nobody asked for). The watch is level-triggered unless the events say
// EPOLLET; an idle callback of a level-triggered watch must take away the condition it is told
// of (read what is readable, or stop the watch), or it runs again at every pass.
//
// Threads and lifetime. Everything here is for the loop's thread (or for while no thread runs
// the loop), as Loop::Watch is. Stop before closing the descriptor (see Loop::Unwatch); the
// destructor stops. A loop destroyed while a watch is on leaves the watch stopped, so an
// FdWatch may outlive its loop (a connection kept in a pool, say); a wait on it goes first,
// with the frame of its task.

#include <coroutine>
#include <cstdint>

#include "core/error/error.h"
#include "core/loop/loop.h"

namespace qz::loop {

class FdWatch;

namespace internal {

// ReadyWait is the awaitable of FdWatch::Ready. It lives in the awaiting frame; its destructor
// withdraws the wait from the watch and its timer from the loop.
class ReadyWait {
 public:
  ReadyWait(FdWatch& watch, TimePoint deadline) : watch_(watch), deadline_(deadline) {}
  ~ReadyWait();
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;

  bool await_ready() const;
  void await_suspend(std::coroutine_handle<> frame);
  bool await_resume() const { return result_; }

 private:
  friend class qz::loop::FdWatch;
  // Ends the wait from the watch's event (true) or the deadline (false), and resumes.
  void finish(bool result);

  FdWatch& watch_;
  const TimePoint deadline_;
  Loop* loop_ = nullptr;  // while suspended
  std::coroutine_handle<> frame_;
  TimerId timer_ = 0;
  bool result_ = true;
};

}  // namespace internal

class FdWatch {
 public:
  FdWatch() = default;
  ~FdWatch() { Stop(); }
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Start watches fd on the loop for `events` (see Loop::Watch), calling onIdle with epoll's
  // event bits for each event no Ready waits for. A watch that is on is stopped first. Fails,
  // with Loop::Watch's error, when epoll refuses the descriptor; the watch is then off.
  Result<void> Start(Loop& loop, int fd, uint32_t events, EventCallback onIdle);
  // SetEvents changes the events watched (Loop::Modify: an epoll_ctl only when they differ).
  // For a watch that is on.
  Result<void> SetEvents(uint32_t events);
  // Stop ends the watch; a Ready waiting meanwhile waits on for its deadline alone. Stopping a
  // watch that is off does nothing. Safe from the watch's own idle callback.
  void Stop();

  // The loop the watch is on, or none while it is off.
  Loop* On() const { return link_.loop; }
  uint32_t Events() const { return events_; }

  // Ready waits for the watch's next event (one of its events, or an error or hang-up): true
  // then, false when the deadline passes first. That event goes to the wait, not to the idle
  // callback. One wait at a time: a second while one waits is a crash. A watch that is off
  // ends the wait at once with true: the call that follows meets the descriptor as it is.
  internal::ReadyWait Ready(TimePoint deadline = TimePoint::max()) {
    return internal::ReadyWait(*this, deadline);
  }

 private:
  friend class internal::ReadyWait;
  void onEvent(uint32_t events);

  internal::WatchLink link_;  // link_.loop: the loop the watch is on
  int fd_ = -1;
  uint32_t events_ = 0;
  EventCallback onIdle_;
  internal::ReadyWait* waiter_ = nullptr;
};

}  // namespace qz::loop
