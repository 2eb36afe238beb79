#pragma once

// Starting the agent's long-running tasks under the restart runner, as coroutines on the agent's
// task loop (GoRobust).
//
// The task loop is one event loop, run by a thread of its own for the life of the process,
// with two small pools of parked threads for the calls its tasks cannot make on it because
// they block, one lane each: BlockingCalls for the HTTP requests to the service API, and
// LocalBlockingCalls for the calls to this host's services (the Redis dial: connect, TLS
// handshake, AUTH; the name look-ups for Redis and the aggregator). A service API that does
// not answer holds up to every thread of the first lane for a request's whole time-out; the
// monitoring path never queues behind it. Tasks that wait once a second for a tick, a value or
// a reply cost one wake-up of the loop's thread between them instead of a thread each.

#include <functional>

#include "core/loop/group.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

#include "agents/metricagent/settings.h"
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

// StartTaskLoop makes the task loop and its pools and starts the thread that runs the loop.
// Called by the entry before any task is spawned (later calls do nothing); a loop that cannot be
// made (the system refused a descriptor) ends the process with status 1 after saying why.
void StartTaskLoop();

// The task loop and the pools for its blocking calls. Only after StartTaskLoop. The loop's
// members are for its own thread (see core/loop/loop.h): other threads use GoRobust or
// TaskLoop().Post. Both pools start threads on demand and end them when idle.
loop::Loop& TaskLoop();
// The lane of the HTTP requests to the service API (check-in, events, variables, query
// samples), at most one of each kind at a time.
loop::BlockingPool& BlockingCalls();
// The lane of the local calls: the Redis dial and the name look-ups of the Redis server and
// the aggregator. Nothing else runs here; the one remote call is the one a dial itself makes
// to fetch the credentials again while the server refuses them (qz_redis_metrics/pool_auth.h),
// when the collectors have no working connection anyway.
loop::BlockingPool& LocalBlockingCalls();

// GoRobust starts the coroutine that make() returns on the task loop, under the restart runner,
// and returns at once: a crash restarts it with a fresh coroutine from make(), through the
// loop's ready queue. The options are copied when the task starts. When the runner gives up,
// the task reports why on standard error and ends the process with status 2. Safe from any
// thread; the task starts in the loop's next pass. make runs on the loop's thread. Given a group
// (which must live as long as the loop), the task is one of its members: stopping the group ends
// it, runner and all, wherever it waits.
void GoRobust(std::function<loop::Task<void>()> make, loop::Group* group = nullptr);

// GiveUp is how the agent ends when a restart runner gives up, GoRobust's or a runner a
// package keeps of its own: the reason and its stack on standard error, then status 2.
[[noreturn]] void GiveUp(const Panic& why);

}  // namespace qz::metricagent
