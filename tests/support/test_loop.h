#pragma once

// A loop of a test's own with the two blocking pools the agent gives its Redis client and its
// connection discovery: one for local calls (the name look-ups of dials) and one for calls to
// the service API. Run drives a task on the test's thread until it ends.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::testing {

// NewLoop makes a loop, or throws when the system refuses one its descriptors.
inline std::unique_ptr<loop::Loop> NewLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

class TestLoop {
 public:
  TestLoop() : loop_(NewLoop()) {}
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  loop::Loop& Loop() { return *loop_; }
  loop::BlockingPool& Local() { return local_; }
  loop::BlockingPool& Http() { return http_; }

  // Run runs the loop on the calling thread until the task ends; its value, or its exception.
  template <class T>
  T Run(loop::Task<T> task) {
    return loop::BlockOn(*loop_, std::move(task));
  }

  // RunFor runs the loop on the calling thread for the span given, as the agent's loop runs all
  // along: it sees, say, a server close the idle connections it watches.
  void RunFor(std::chrono::milliseconds span) { Run(pause(*loop_, span)); }

 private:
  static loop::Task<void> pause(loop::Loop& l, std::chrono::milliseconds span) {
    co_await loop::Sleep(l, span);
  }

  loop::BlockingPool local_{1};
  loop::BlockingPool http_{1};
  std::unique_ptr<loop::Loop> loop_;
};

}  // namespace qz::testing
