#pragma once

// The event reporter: tasks that notice something put an Event on the event queue and go on;
// one reporter task posts them to the service. Events of throttled types are posted at most
// once per resend period (the last one that arrived, at the next tick); events of durable
// types are retried every minute until the service accepts them; all others are posted at
// once.
//
// The reporter and its durable task are coroutines on one event loop; each post runs on the
// loop's blocking pool, one at a time: the two take turns, so an API that does not answer
// holds one pool thread at most. The type sets are process-wide and must be filled before
// ReportEvents starts; they are read without locking afterwards. The reporter and its durable
// task own their tables.

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::eventreporter {

// What the reporter needs of the service: posting one event. Called on a pool thread, one
// call at a time; the call has its own copy of the client.
using EventClient = std::function<api_client::ApiResult<void>(const api_client::Event&)>;

// Event types posted at most once per resend period.
std::set<std::string>& ThrottleEventTypes();
// Event types retried until the service accepts them.
std::set<std::string>& DurableEventTypes();

// How often the durable path retries.
inline constexpr std::chrono::seconds kDurableRetryInterval{60};

// What paces the durable path's retries.
struct DurableRetries {
  // The span between retries, kept by a timer on the loop from the start of the durable task.
  // A retry that falls due while the previous one is still being handled waits for it; any
  // more that fall due meanwhile are dropped.
  std::chrono::nanoseconds interval = kDurableRetryInterval;
  // When given, the durable path retries once for each value it receives from this channel
  // instead, and runs no timer: a test hands it its retries one at a time. The channel must
  // stay open while the reporter runs.
  chans::Chan<int>* trigger = nullptr;
};

// SendEvent offers the event without waiting; false when the queue is absent or full.
bool SendEvent(chans::Chan<api_client::Event>* events, api_client::Event event);

// ReportEvents runs until the event queue or the tick source is closed, then ends its durable
// task, waits for it, closes `done` (when given) and returns; it does the same when it
// crashes. The resend period is counted over the ticks' wall-clock stamps; when the clock goes
// back between two ticks the last posts move back with it, so that the period still counts the
// time that passed. The client, the channels and `done` must outlive it; the durable task keeps
// a copy of the client.
loop::Task<void> ReportEvents(loop::Loop& loop, loop::BlockingPool& pool, const EventClient& client,
                              chans::Chan<api_client::Event>& events,
                              chans::Chan<common::polytick::Tick>& ticks,
                              std::chrono::nanoseconds resendPeriod, chans::Signal* done = nullptr,
                              DurableRetries retries = {});

}  // namespace qz::eventreporter
