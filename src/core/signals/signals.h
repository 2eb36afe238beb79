#pragma once

// Termination requests: SIGINT ("interrupt") and SIGTERM ("terminated").
//
// BlockStandardSignals must run at the very start of main, before any other thread exists:
// every thread then inherits the blocked signals, and one watcher task started there takes
// them all. Until the process takes them over (HandleStandardSignals), a request has its
// default effect at once, as if the agent handled no signal at all: an operator's Ctrl-C
// during start-up ends the process right away. From then on each request goes to the handler.
// SIGPIPE is ignored as well, so a write to a closed peer returns an error.

#include <functional>
#include <memory>
#include <string>

#include "core/chans/chans.h"

namespace qz::signals {

// The signals that count as a request to terminate.
inline constexpr int kStandardSignals[] = {2 /* SIGINT */, 15 /* SIGTERM */};

void BlockStandardSignals();

// SignalText is the text form of a signal: "interrupt", "terminated".
std::string SignalText(int sig);

// TakeStandardSignals takes the termination requests over: from its return on, they are
// queued on the returned channel (one waits while the taker is busy; more are dropped)
// instead of ending the process. Taking them over again hands them to the new queue.
std::shared_ptr<chans::Chan<int>> TakeStandardSignals();

// HandleStandardSignals takes the requests over and calls the handler with each, in order.
// It never returns.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

}  // namespace qz::signals
