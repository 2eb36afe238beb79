#pragma once

// A Group is a set of spawned tasks that are stopped together: how a stopping agent ends the
// tasks that must not hold it up, whatever each of them is waiting on.
//
//   loop::Group collectors;
//   collectors.Spawn(loop, getStatus(...));   // runs like loop::Spawn
//   ...
//   collectors.Stop();                        // every member still running is gone
//
// Spawn starts a task the way loop::Spawn does (it begins in the loop's next pass, the loop
// owns its frame, and an exception that escapes it goes where a spawned task's goes); the
// frame leaves the group when the task ends. Stop destroys every member that has not ended:
// what a member was waiting on (a Redis reply, a pool call, a channel, a sleep, a descriptor)
// ends with its frame, exactly as when the loop goes (task.h, "Waits and destruction"), its
// destructors run, and nothing of it runs again. A task spawned into a stopped group is
// destroyed without running.
//
// For the loop's thread only, like the rest of the package; another thread stops a group
// through Loop::Post. Stop must not be called from inside a member, whose own frame it would
// destroy under it. A group that goes before its members leaves them to the loop.

#include <coroutine>
#include <cstddef>

#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::loop {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void Spawn(Loop& loop, Task<void> task);
  // Stop destroys the members that have not ended; see the top of this file. Idempotent.
  void Stop();
  bool Stopped() const { return stopped_; }
  // Size is the number of members that have not ended.
  size_t Size() const;

 private:
  // MemberLink is a member frame's entry in its group's list.
  struct MemberLink : internal::Link {
    Loop* loop = nullptr;
    std::coroutine_handle<> frame;
  };
  // Member is the frame Spawn wraps around a task, as Spawn's own wrapper is, with an entry in
  // the group besides the one in the loop.
  struct Member {
    struct promise_type {
      promise_type(Loop& loop, Group& group, Task<void>&) : loop_(loop) {
        const auto self = std::coroutine_handle<promise_type>::from_promise(*this);
        root_.frame = self;
        internal::Access::AdoptRoot(loop, root_);
        member_.loop = &loop;
        member_.frame = self;
        group.members_.PushBack(member_);
      }
      Member get_return_object() {
        return Member{std::coroutine_handle<promise_type>::from_promise(*this)};
      }
      std::suspend_always initial_suspend() noexcept { return {}; }
      std::suspend_never final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { internal::Access::TaskFailed(loop_, std::current_exception()); }

      Loop& loop_;
      internal::RootLink root_;  // both unlink themselves when the frame is destroyed
      MemberLink member_;
    };
    std::coroutine_handle<promise_type> frame;
  };
  static Member run(Loop& loop, Group& group, Task<void> task);

  internal::Link members_;  // of MemberLink
  bool stopped_ = false;
};

}  // namespace qz::loop
