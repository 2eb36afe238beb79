#pragma once

// The fault sender task: follows the faults that the fault tracker reports (this agent's own
// and those of other agents on the host) and keeps the high-alert flag set for a fault
// duration after the latest one. While the flag is set the configuration collector reads the
// server's settings on every tick.
//
// sendFaults runs as one task, a coroutine on an event loop that waits there for ticks and
// faults, and is the only writer of the flag and of the detection time; both are process-wide
// and survive a restart of the task. The flag may be read from any thread; the detection time
// belongs to the task.

#include <chrono>

#include "agents/checkin/task_health.h"
#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::redis_metrics {

// sendFaults dates every fault from `faultsReceived` to the latest tick seen (the zero time
// before the first one) and, on each tick t, sets `inFault` to whether t lies at most
// `faultDuration` after the latest detection, logging "fault high-alert period ended" when the
// period ends. A tick earlier than the latest detection (the wall clock stepped back) ends the
// period and resets the detection to the zero time. It ends when the tick queue is closed.
// The queues and the references must outlive the task.
loop::Task<void> sendFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                            chans::Chan<api_client::Event>& faultsReceived,
                            std::chrono::nanoseconds faultDuration, chans::AtomicBool& inFault,
                            clock::TimePoint& lastFaultTrackerDetection, checkin::State& state);

}  // namespace qz::redis_metrics
