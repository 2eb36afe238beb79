#pragma once

// The check-in: once a minute the agent tells the service that it is alive, with its process
// ID, version, start time, source revision and the whole task health table. This file also
// posts the agent's start-up and shutdown events.
//
// The fixed part of the check-in, the check-in call and the agent name are process-wide, set
// by Setup and guarded by one mutex; Send copies them under the lock and talks to the service
// without it, so Send, SendLoop and Setup may be called from any tasks at the same time.
// Nothing here retries: a failed call is logged and the next check-in comes at its due time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agents/common/polytick/polytick.h"
#include "api_client/records/agents.h"
#include "api_client/records/event.h"
#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/ts/ts.h"

namespace qz::checkin {

// What the check-in needs of the service, each call as the agent's API client makes it. An
// empty function stands for a client that has not been set up.
//
// CheckInFunc posts one check-in for the host's agent: the agents resource's CheckIn.
using CheckInFunc = std::function<api_client::ApiResult<void>(
    uint64_t host, std::string_view agent, const api_client::AgentStatus& status)>;
// CreateEventFunc posts one event: the events resource's Create.
using CreateEventFunc = std::function<api_client::ApiResult<void>(const api_client::Event& event)>;

// Setup records the fixed part of every later check-in: the process ID, the version, the
// start time (now), the source revision (the last word of the build description) and the
// check-in call and agent name that Send uses. The clock is where "now" is read from here on, by
// every function of this file; it must outlive its use (tests pass a fake one).
void Setup(std::string_view name, std::string_view version, std::string_view buildDescription,
           CheckInFunc checkIn, clock::Clock& clk = clock::Real());

// Send performs one check-in for the host and logs its outcome: "checkin OK", "checkin
// failed: ERROR" (WARN) or "checkin failed with http status CODE STATUS" for a successful
// answer other than 200.
void Send(uint64_t host);

// SendLoop checks in on the ticks a Schedule names due, until the tick queue is closed: on
// the first tick and then on the first tick at or after each due time. The due time is a
// second of the minute after the check-in, chosen from the host ID and that minute (see
// NextCheckin), so that the check-ins of many hosts spread over the minute. A coroutine on the
// loop; each check-in (Send) runs on the pool. The tick queue must outlive it.
loop::Task<void> SendLoop(loop::Loop& loop, loop::BlockingPool& pool, uint64_t host,
                          chans::Chan<common::polytick::Tick>& ticks);

// SendStartupEvent posts the "Agent Startup" event and logs whether it was sent.
void SendStartupEvent(const CreateEventFunc& createEvent, uint64_t host, std::string_view name,
                      std::string_view version);

// SendShutdownEvent posts the "Agent Shutdown" event with the message and returns when the
// call is done, logging a failure.
void SendShutdownEvent(const CreateEventFunc& createEvent, uint64_t host,
                       const std::string& message);

// RevisionOf is the text after the last space of a build description, or empty when there
// is no space after the first character.
std::string RevisionOf(std::string_view buildDescription);

// NextCheckin is the due time of the check-in after one done at `now`: the next whole minute
// (now itself when it is one) plus an offset of 0 to 59 seconds taken from the MD5 digest of
// that minute plus the low 32 bits of the host ID.
ts::Ts NextCheckin(ts::Ts now, uint64_t host);

// Schedule is the check-in schedule of one host over the tick stamps, which are wall-clock
// times. Ticks normally move forward; when the clock is stepped back by more than
// kStepBackSeconds the tick stamps fall before the check-in that set the due time, which then
// lies as far in the future as the clock went back. Such a due time is dropped and taken
// again from the tick: the host's second of the tick's minute, so that the next check-in
// comes within a minute of the step (on the tick itself when that second has passed).
// A step back of at most kStepBackSeconds keeps the due time and delays the check-in by the
// step. Forward steps need nothing: the due time has merely come early. A plain value,
// owned by one task.
class Schedule {
 public:
  // Ticks more than this many seconds before the last check-in's tick mean that the clock
  // went back: one check-in window.
  static constexpr std::uint32_t kStepBackSeconds = 60;

  explicit Schedule(uint64_t host) : host_(host) {}

  // Due tells whether the tick checks in: the first tick and every tick at or after the due
  // time do.
  bool Due(ts::Ts tick);
  // Done records the check-in made on `tick` and finished at `now`, and returns the next due
  // time, NextCheckin(now).
  ts::Ts Done(ts::Ts tick, ts::Ts now);

 private:
  uint64_t host_;
  std::uint32_t next_ = 0;  // 0 until the first check-in
  ts::Ts checkedOn_;        // the tick of the last check-in
};

}  // namespace qz::checkin
