#pragma once

// Starting the agent's long-running tasks under the restart runner, as coroutines on the agent's
// task loop (Runtime::GoRobust).
//
// The task loop is one event loop, run by a thread of its own for the life of the agent,
// with two small pools of parked threads for the calls its tasks cannot make on it because
// they block, one lane each: BlockingCalls for the HTTP requests to the service API, and
// LocalBlockingCalls for the calls to this host's services (the name look-ups of the Redis
// dial, whose connect, TLS handshake and AUTH wait on the loop, and of the aggregator). A service API that does
// not answer holds up to every thread of the first lane for a request's whole time-out; the
// monitoring path never queues behind it. Tasks that wait once a second for a tick, a value or
// a reply cost one wake-up of the loop's thread between them instead of a thread each.

#include <functional>
#include <memory>

#include "core/loop/gate.h"
#include "core/loop/group.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/loop/thread.h"

#include "agents/metricagent/settings.h"
#include "core/error/error.h"
#include "core/panic/panic.h"
#include "robustly/robustly.h"

namespace qz::metricagent {

// The restart runner's options made from the settings "robust-rate" and "robust-timeout", with
// stack traces printed.
robustly::RunOptions RunOptionsFrom(const RobustSettings& robust);

// The restart runner's options for every task the agent starts: RunOptionsFrom the default
// settings until the option set-up fills them from the parsed ones, before any task starts;
// afterwards they are only read.
extern robustly::RunOptions robustlyOptions;

// Runtime is what every task of the agent runs on: the task loop, run by a thread of its own,
// and its two lanes for blocking calls. The entry makes one and hands its parts to the tasks
// it starts; a test makes one of its own and tears it down. Destruction stops the loop's
// thread, lets the calls under way on the lanes finish (their results are posted to a loop
// that no longer runs), then destroys the loop with the frames of its tasks.
class Runtime {
 public:
  // Start makes the loop and its lanes and starts the loop's thread. It fails only when the
  // system refuses the loop a descriptor, with the system's reason.
  static Result<std::unique_ptr<Runtime>> Start();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop's members are for its own thread (see core/loop/loop.h): other threads use
  // GoRobust or Loop().Post.
  loop::Loop& Loop() { return *loop_; }
  // The lane of the HTTP requests to the service API (check-in, events, variables, query
  // samples), at most one of each kind at a time.
  loop::BlockingPool& BlockingCalls() { return blocking_; }
  // The lane of the local calls: the name look-ups of the Redis server and the aggregator.
  // Nothing else runs here; the credentials a dial fetches again while the server refuses
  // them (qz_redis_metrics/pool_auth.h) are fetched on the HTTP lane.
  loop::BlockingPool& LocalBlockingCalls() { return local_; }
  // The lane kept for the shutdown event, which the termination handling sends beside the
  // shutdown procedure: no thread until then.
  loop::BlockingPool& TerminationCalls() { return termination_; }

  // GoRobust starts the coroutine that make() returns on the loop, under the restart runner,
  // and returns at once: a crash restarts it with a fresh coroutine from make(), through the
  // loop's ready queue. The options are copied when the task starts. When the runner gives
  // up, the process ends through GiveUp. Safe from any thread; the task starts in the loop's
  // next pass, and make runs on the loop's thread. Given a group (which must live as long as
  // the loop), the task is one of its members: stopping the group ends it, runner and all,
  // wherever it waits. Given a gate, the runner holds it through all its runs, and starts
  // nothing when the gate is closed by then.
  void GoRobust(std::function<loop::Task<void>()> make, loop::Group* group = nullptr,
                loop::Gate* gate = nullptr);

 private:
  explicit Runtime(std::unique_ptr<loop::Loop> loop);
  loop::Task<void> runRobust(std::function<loop::Task<void>()> make, loop::Gate* gate);

  // In the order of construction; destroyed the other way round.
  const std::unique_ptr<loop::Loop> loop_;
  loop::BlockingPool blocking_;
  loop::BlockingPool local_;
  loop::BlockingPool termination_;
  loop::Thread thread_;
};

// GiveUp is how the agent ends when a restart runner gives up, GoRobust's or a runner a
// package keeps of its own: the reason and its stack on standard error, then status 2.
[[noreturn]] void GiveUp(const Panic& why);

}  // namespace qz::metricagent
