#pragma once

// An event loop run by a thread of its own for the life of the object, as the agent's task loop
// is: for tests of what serves on a loop while the test's own thread plays the client.

#include <memory>
#include <stdexcept>
#include <thread>

#include "core/loop/loop.h"

namespace qz::testing {

class LoopThread {
 public:
  LoopThread() : loop_(make()), runner_([this] { loop_->Run(); }) {}
  ~LoopThread() {
    loop_->Stop();
    runner_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  loop::Loop& Loop() { return *loop_; }

 private:
  static std::unique_ptr<loop::Loop> make() {
    auto loop = loop::Loop::Create();
    if (!loop) {
      throw std::runtime_error(loop.error().Message());
    }
    return std::move(*loop);
  }

  std::unique_ptr<loop::Loop> loop_;
  std::thread runner_;
};

}  // namespace qz::testing
