#pragma once

// A loop of a test's own with the two blocking pools the agent gives its Redis client and its
// connection discovery: one for local calls (the name look-ups of dials) and one for calls to
// the service API. Run drives a task on the test's thread until it ends.

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::testing {

class TestLoop {
 public:
  TestLoop() : loop_(make()) {}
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

 private:
  static std::unique_ptr<loop::Loop> make() {
    auto made = loop::Loop::Create();
    if (!made) {
      throw std::runtime_error(made.error().Message());
    }
    return std::move(*made);
  }

  loop::BlockingPool local_{1};
  loop::BlockingPool http_{1};
  std::unique_ptr<loop::Loop> loop_;
};

}  // namespace qz::testing
