#pragma once

// Termination requests: SIGINT ("interrupt") and SIGTERM ("terminated"). BlockStandardSignals
// must run at the very start of main, before any other thread exists, so that every thread
// inherits the blocked mask and the signals reach only the task that waits for them.
// SIGPIPE is ignored as well, so a write to a closed peer returns an error.

#include <functional>
#include <string>

namespace qz::signals {

// The signals that count as a request to terminate.
inline constexpr int kStandardSignals[] = {2 /* SIGINT */, 15 /* SIGTERM */};

void BlockStandardSignals();

// SignalText is the text form of a signal: "interrupt", "terminated".
std::string SignalText(int sig);

// HandleStandardSignals waits for the standard signals (one may be queued while the handler
// runs; more are dropped) and calls the handler with each, in order. It never returns.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

}  // namespace qz::signals
