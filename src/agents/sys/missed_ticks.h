#pragma once

// The missed-tick monitor: once a second it puts a sample on the samples queue with the total
// number of ticks lost by the watched tickers and, for every subscriber whose losses changed
// since the last second, each subscriber's running count. It returns once every watched ticker
// has been stopped, after offering one last sample without waiting. One sample per second:
// seconds spent waiting for room on the queue are skipped, not made up.
//
// The monitor's seconds are the ticks of a ticker of its own, which the caller subscribes to
// and hands over as `seconds`; each sample is stamped with the second of the tick that made
// it. Keeping to the wall clock is that ticker's job: a step of the wall clock neither
// silences it nor makes it burst (see Cadence in agents/common/polytick). A private ticker,
// rather than a subscription to a watched one, keeps the monitor going while the watched
// tickers stop, so that it can tell they have stopped and make its last sample.
//
// A coroutine on the loop, one task; it reads the tickers through their own locks. The loop
// and both channels must outlive it; it keeps the tickers alive itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/polytick/polytick.h"
#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/telemetry/sample.h"

namespace qz::sys {

// GetMissedMultiticks makes a sample for each tick it receives from `seconds`, and returns
// after the one that finds every watched ticker stopped, or once `seconds` is closed (then
// without a sample).
loop::Task<void> GetMissedMultiticks(
    loop::Loop& loop, chans::Chan<telemetry::Sample>& samples,
    chans::Chan<common::polytick::Tick>& seconds, uint64_t host, std::string program,
    std::vector<std::shared_ptr<common::polytick::Ticker>> tickers);

}  // namespace qz::sys
