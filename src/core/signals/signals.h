#pragma once

// Termination requests: SIGINT ("interrupt") and SIGTERM ("terminated").
//
// BlockStandardSignals must run at the very start of main, before any other thread exists:
// every thread then inherits the blocked signals, and no thread of their own waits for them:
// WatchStandardSignals reads them off a signalfd on an event loop. From the watch on, until the
// process takes them over (TakeStandardSignals), a request has its default effect at once, as
// if the agent handled no signal at all: an operator's Ctrl-C during start-up ends the process
// right away. From then on each request goes to the taker's queue. A request that comes before
// the watch waits for it. SIGPIPE is ignored as well, so a write to a closed peer returns an
// error.

#include <memory>
#include <string>

#include "core/chans/chans.h"
#include "core/error/error.h"
#include "core/loop/loop.h"

namespace qz::signals {

// The signals that count as a request to terminate.
inline constexpr int kStandardSignals[] = {2 /* SIGINT */, 15 /* SIGTERM */};

void BlockStandardSignals();

// WatchStandardSignals makes the signalfd of the blocked requests and watches it on the loop,
// for the life of the process; on the loop's thread. The error is the system's, as "signalfd:
// REASON". A second watch does nothing.
Result<void> WatchStandardSignals(loop::Loop& loop);

// SignalText is the text form of a signal: "interrupt", "terminated".
std::string SignalText(int sig);

// TakeStandardSignals takes the termination requests over: from its return on, they are
// queued on the returned channel (one waits while the taker is busy; more are dropped)
// instead of ending the process. Taking them over again hands them to the new queue.
std::shared_ptr<chans::Chan<int>> TakeStandardSignals();


}  // namespace qz::signals
