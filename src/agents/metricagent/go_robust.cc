#include "agents/metricagent/go_robust.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "core/panic/panic.h"

namespace qz::metricagent {
namespace {

// The HTTP lane's most threads: the agent's tasks that make HTTP requests may each have one
// under way without waiting for another's (check-in, events, variables, query samples).
constexpr size_t kBlockingThreads = 4;
// The local lane's most threads: a dial for each of the two collectors (a Redis server that
// does not answer holds one for the connect time-out) and the aggregator's name look-up.
constexpr size_t kLocalBlockingThreads = 3;

struct TaskLoopState {
  std::unique_ptr<loop::Loop> loop;
  std::unique_ptr<loop::BlockingPool> pool;
  std::unique_ptr<loop::BlockingPool> local;
};

// Never destroyed: the loop's thread runs until the process ends, also while exit() runs the
// destructors of static objects.
TaskLoopState& taskLoopState() {
  static auto* s = new TaskLoopState;
  return *s;
}

loop::Task<void> runRobust(std::function<loop::Task<void>()> make) {
  const robustly::RunOptions opts = robustlyOptions;
  try {
    co_await robustly::Run(TaskLoop(), std::move(make), opts);
  } catch (const Panic& p) {
    GiveUp(p);
  }
}

}  // namespace

void GiveUp(const Panic& why) {
  std::fprintf(stderr, "panic: %s\n\n%s", why.what(), why.Stack().c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

robustly::RunOptions RunOptionsFrom(const RobustSettings& robust) {
  return {.RateLimit = robust.robustnessRatePerSec,
          .Timeout = robust.robustnessTimeout,
          .PrintStack = true};
}

robustly::RunOptions robustlyOptions = RunOptionsFrom(RobustSettings{});

void StartTaskLoop() {
  TaskLoopState& s = taskLoopState();
  if (s.loop) {
    return;
  }
  auto made = loop::Loop::Create();
  if (!made) {
    std::fprintf(stderr, "task loop: %s\n", made.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  s.loop = std::move(*made);
  s.pool = std::make_unique<loop::BlockingPool>(kBlockingThreads);
  s.local = std::make_unique<loop::BlockingPool>(kLocalBlockingThreads);
  std::thread([loop = s.loop.get()] {
    for (;;) {
      // An exception leaves Run after the callback that threw, and the loop goes on with the
      // rest; the tasks' own crashes never come here (the runner takes them).
      try {
        loop->Run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task loop: %s\n", e.what());
        std::fflush(stderr);
      } catch (...) {
        std::fputs("task loop: unknown failure\n", stderr);
        std::fflush(stderr);
      }
    }
  }).detach();
}

loop::Loop& TaskLoop() { return *taskLoopState().loop; }

loop::BlockingPool& BlockingCalls() { return *taskLoopState().pool; }

loop::BlockingPool& LocalBlockingCalls() { return *taskLoopState().local; }

void GoRobust(std::function<loop::Task<void>()> make, loop::Group* group) {
  TaskLoop().Post([make = std::move(make), group]() mutable {
    if (group != nullptr) {
      group->Spawn(TaskLoop(), runRobust(std::move(make)));
    } else {
      loop::Spawn(TaskLoop(), runRobust(std::move(make)));
    }
  });
}

}  // namespace qz::metricagent
