#pragma once

// Profile upload: on the vendor's request (the hidden option "profiling", written
// TYPE/INTERVAL such as cpu/30s) the agent profiles its own process for one interval at a
// time and posts each profile to the service, where it is kept for diagnosing the agent in
// the field.
//
// Profiles come from gperftools. The CPU profile ("cpu") is the one kind offered: the agent
// does not link tcmalloc, so the allocation profile is not available, and the blocking,
// thread-creation and task-stack profiles have no counterpart here. Every other type is
// refused with "prof: bad profile type in option '...'".
//
// Profile is a task on the agent's loop: the intervals are waits of the loop, and each upload
// runs on the pool it is given, so that neither holds up the loop's other tasks. The CPU
// profiler is process-wide: only one profile can be collected at a time in the whole process.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::prof {

// Posts one profile of the agent's process for the host: the agents resource's SendProfile in
// the agent.
using SendProfileFunc = std::function<api_client::ApiResult<void>(
    uint64_t host, std::string_view agent, std::string_view profileType, std::string_view bytes)>;

// Profile checks the option, logs "will send TYPE profile every INTERVAL" and then, forever,
// collects a profile for one interval and posts it with `send`, logging "sent profile OK" or
// the upload error (WARN); an upload failure is not retried, and an empty `send` logs that no
// API client has been set up. It returns at once with an
// error for an option that is not TYPE/INTERVAL ("prof: option '%s' isn't type/duration"),
// an interval that does not parse or is not positive ("prof: bad duration in option '%s':
// %v"), a type not offered ("prof: bad profile type in option '%s'", after the start line),
// or a CPU profiler that cannot be started ("prof: error starting CPU profile: %v").
//
// A coroutine on `loop`; each call of `send` runs on `pool` and owns a copy of `send` and
// the profile, so the task may go while an upload is under way. The intervals are waited on
// `clk` (loop::SleepOnClock). Closing `stop` ends the loop: Profile then stops the profiler, drops
// the profile under way and returns success. Production runs pass neither. The loop, the
// pool, the clock and the signal must outlive the task.
loop::Task<Result<void>> Profile(loop::Loop& loop, loop::BlockingPool& pool, SendProfileFunc send,
                                 uint64_t host, std::string name, std::string option,
                                 clock::Clock& clk = clock::Real(), chans::Signal* stop = nullptr);

}  // namespace qz::prof
