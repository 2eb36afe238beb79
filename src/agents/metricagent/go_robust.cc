#include "agents/metricagent/go_robust.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/panic/panic.h"

namespace qz::metricagent {
namespace {

// The HTTP lane's most threads: the agent's tasks that make HTTP requests may each have one
// under way without waiting for another's (check-in, events, variables, query samples).
constexpr size_t kBlockingThreads = 4;
// The local lane's most threads: a dial for each of the two collectors (a Redis server that
// does not answer holds one for the connect time-out) and the aggregator's name look-up.
constexpr size_t kLocalBlockingThreads = 3;

// What an exception that left the loop's Run says before the loop goes on: the tasks' own
// crashes never come here (the runner takes them).
void sayEscaped(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(std::move(escaped));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task loop: %s\n", e.what());
  } catch (...) {
    std::fputs("task loop: unknown failure\n", stderr);
  }
  std::fflush(stderr);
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

Result<std::unique_ptr<Runtime>> Runtime::Start() {
  auto made = loop::Loop::Create();
  if (!made) {
    return Fail(Error("task loop: " + made.error().Message()));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(*made)));
}

Runtime::Runtime(std::unique_ptr<loop::Loop> loop)
    : loop_(std::move(loop)),
      blocking_(kBlockingThreads),
      local_(kLocalBlockingThreads),
      termination_(1),
      thread_(*loop_, sayEscaped) {}

Runtime::~Runtime() = default;

loop::Task<void> Runtime::runRobust(std::function<loop::Task<void>()> make, loop::Gate* gate) {
  std::optional<loop::Gate::Holder> in;
  if (gate != nullptr && !(in = gate->Enter())) {
    co_return;
  }
  const robustly::RunOptions opts = robustlyOptions;
  try {
    co_await robustly::Run(*loop_, std::move(make), opts);
  } catch (const Panic& p) {
    GiveUp(p);
  }
}

void Runtime::GoRobust(std::function<loop::Task<void>()> make, loop::Group* group,
                       loop::Gate* gate) {
  loop_->Post([this, make = std::move(make), group, gate]() mutable {
    if (group != nullptr) {
      group->Spawn(*loop_, runRobust(std::move(make), gate));
    } else {
      loop::Spawn(*loop_, runRobust(std::move(make), gate));
    }
  });
}

}  // namespace qz::metricagent
