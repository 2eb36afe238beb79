#pragma once

// The missed-tick monitor: once a second it puts a sample on the samples queue with the total
// number of ticks lost by the watched tickers and, for every subscriber whose losses changed
// since the last second, each subscriber's running count. It returns once every watched ticker
// has been stopped, after offering one last sample without waiting. One sample per second of
// wall-clock time: seconds spent waiting for room on the queue are skipped, not made up, and
// a step of the wall clock neither silences the monitor nor makes it burst.
//
// Runs as one task; it reads the tickers through their own locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/polytick/polytick.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/telemetry/sample.h"

namespace qz::sys {

void GetMissedMultiticks(chans::Chan<telemetry::Sample>& samples, uint64_t host,
                         const std::string& program,
                         const std::vector<std::shared_ptr<common::polytick::Ticker>>& tickers,
                         clock::Clock& clk = clock::Real());

}  // namespace qz::sys
