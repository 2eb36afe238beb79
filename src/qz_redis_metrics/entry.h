#pragma once

// The agent's entry: its configuration identity, the collector options, and the run of the
// agent (agent.h) on its runtime.

#include <cstdint>

namespace qz::redis_metrics {

// Options "info-freq" and "vars-freq" (seconds; 0 disables the collector).
inline int64_t infoFreq = 1;
inline int64_t varsFreq = 300;
// Hidden option "extended-metrics": the INFO collector's extended points and state events.
inline bool extendedMetrics = false;

// SetIdentity fills the configuration set's identity and initialises it; RegisterOptions then
// registers the collector options and every option of the agent, without parsing anything.
// RegisterCollectorOptions registers the collector options alone.
void SetIdentity();
void RegisterOptions();
void RegisterCollectorOptions();

// Run is the whole life of the agent after main has blocked the termination signals: it makes
// the runtime and the agent, starts it, and keeps the shutdown deadline on the main thread.
// It never returns.
[[noreturn]] void Run();

}  // namespace qz::redis_metrics
