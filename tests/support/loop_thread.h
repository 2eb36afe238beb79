#pragma once

// An event loop run by a thread of its own for the life of the object (loop::Thread), as the
// agent's task loop is: for tests of what serves on a loop while the test's own thread plays
// the client. An exception that leaves the loop's Run fails the test at once.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/loop/loop.h"
#include "core/loop/thread.h"
#include "support/test_loop.h"

namespace qz::testing {

class LoopThread {
 public:
  LoopThread()
      : loop_(NewLoop()), runner_(*loop_, [](std::exception_ptr) {
          std::fputs("an exception left the loop of a LoopThread\n", stderr);
          std::abort();
        }) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  loop::Loop& Loop() { return *loop_; }

 private:
  std::unique_ptr<loop::Loop> loop_;
  loop::Thread runner_;
};

}  // namespace qz::testing
