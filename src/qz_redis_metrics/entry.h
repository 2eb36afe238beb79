#pragma once

// The agent's entry: its configuration identity, the two collector options, and the start-up
// that reads the configuration.

#include <cstdint>

namespace qz::redis_metrics {

// Options "info-freq" and "vars-freq" (seconds; 0 disables the collector).
inline int64_t infoFreq = 1;
inline int64_t varsFreq = 300;

// SetIdentity fills the configuration set's identity and initialises it; RegisterOptions then
// registers the collector options and every option of the agent, without parsing anything.
void SetIdentity();
void RegisterOptions();

// configInit sets the configuration identity, registers the collector options, runs the
// agent's option set-up (which may end the process) and derives what depends on it.
void configInit();

}  // namespace qz::redis_metrics
