#pragma once

// The event reporter: tasks that notice something put an Event on the event queue and go on;
// one reporter task posts them to the service. Events of throttled types are posted at most
// once per resend period (the last one that arrived, at the next tick); events of durable
// types are retried every minute until the service accepts them; all others are posted at
// once.
//
// The type sets are process-wide and must be filled before ReportEvents starts; they are
// read without locking afterwards. The reporter and its durable task own their tables.

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"

namespace qz::eventreporter {

// What the reporter needs of the service: posting one event.
using EventClient = std::function<api_client::ApiResult<void>(const api_client::Event&)>;

// Event types posted at most once per resend period.
std::set<std::string>& ThrottleEventTypes();
// Event types retried until the service accepts them.
std::set<std::string>& DurableEventTypes();

// How often the durable path retries.
inline constexpr std::chrono::seconds kDurableRetryInterval{60};

// SendEvent offers the event without waiting; false when the queue is absent or full.
bool SendEvent(chans::Chan<api_client::Event>* events, api_client::Event event);

// ReportEvents runs until the event queue or the tick source is closed, then closes `done`
// (when given) and returns. The clock drives the durable path's retries.
void ReportEvents(const EventClient& client, chans::Chan<api_client::Event>& events,
                  chans::Chan<common::polytick::Tick>& ticks, std::chrono::nanoseconds resendPeriod,
                  chans::Signal* done = nullptr, clock::Clock& clk = clock::Real());

}  // namespace qz::eventreporter
