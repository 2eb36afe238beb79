#pragma once

// The two sender loops that drain the samples queue into an aggregator client: the text sender
// (one line per observation, datagrams of about 508 bytes) and the binary sender (packets of at
// most 508 bytes over UDP or 65270 bytes over a stream socket).
//
// Each sender is one task and the only user of its client. It runs until the samples queue is
// closed and then puts 1 on the exit queue (when given), after closing its client, on every
// way out. Send failures never stop it: the sample in hand is dropped (from the failed packet
// on) and at most one message a minute goes to the logger.

#include <functional>
#include <string_view>

#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/telemetry/sample.h"

namespace qz::aggregator {

// Where the senders' messages go: the log's untagged line writer in the agent. May be empty.
using Logger = std::function<void(std::string_view)>;

// Told of every sample a sender has handled, with whether all of it was written (delivered)
// or some of it was lost. Runs on the sender's task; may be empty.
using SampleObserver = std::function<void(const telemetry::Sample& sample, bool delivered)>;

// SendToAggregator is the text sender. It returns once the samples queue is closed. A client
// that cannot be created is a configuration error: the sender returns it at once (the agent
// then ends with status 1), after logging why when it has a logger. The exit queue must stay
// open while a sender may run: a send on it is no exception to the rule that sending on a
// closed channel is a crash.
// Every sample handled is told to `observe` when one is given.
Result<void> SendToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                              std::string_view address, const Logger& logger,
                              clock::Clock& clk = clock::Real(),
                              const SampleObserver& observe = SampleObserver());

// SendGobsToAggregator is the binary sender; otherwise as SendToAggregator.
Result<void> SendGobsToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                                  std::string_view address, const Logger& logger,
                                  clock::Clock& clk = clock::Real(),
                                  const SampleObserver& observe = SampleObserver());

}  // namespace qz::aggregator
