#pragma once

// A Thread runs a loop on a thread of its own, from its construction until its destruction:
// the agent's task loop, and a loop that serves in a test while the test's thread plays the
// client.
//
// An exception that leaves the loop's Run (a callback's, or a spawned task's when the loop has
// no onTaskError handler) goes to the given handler on the loop's thread, and the loop runs
// on with what it had not run yet. Destruction stops the loop at the end of its pass and
// joins the thread; the loop itself is the caller's and must outlive the Thread.

#include <exception>
#include <functional>
#include <thread>

#include "core/loop/loop.h"

namespace qz::loop {

class Thread {
 public:
  using EscapeHandler = std::function<void(std::exception_ptr)>;

  Thread(Loop& loop, EscapeHandler onEscape);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  Loop& loop_;
  const EscapeHandler onEscape_;
  std::thread runner_;
};

}  // namespace qz::loop
