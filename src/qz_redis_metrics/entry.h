#pragma once

// The agent's entry: its configuration identity, the two collector options, the process-wide
// queues, the start-up of the companion services and the collectors, and the shutdown hook
// that stops them in order.

#include <cstdint>
#include <string>

#include "agents/metricagent/samples/samples.h"
#include "agents/signals/signals.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/telemetry/sample.h"
#include "qz_redis_metrics/variables.h"

namespace qz::redis_metrics {

// Options "info-freq" and "vars-freq" (seconds; 0 disables the collector).
inline int64_t infoFreq = 1;
inline int64_t varsFreq = 300;
// Hidden option "extended-metrics": the INFO collector's extended points and state events.
inline bool extendedMetrics = false;

// The process-wide queues: samples for the aggregator sender, events for the event reporter,
// settings tables for the variables sender, query samples from the sniffer for their sender,
// and the fault high-alert flag.
chans::Chan<telemetry::Sample>& Samples();
chans::Chan<api_client::Event>& Events();
chans::Chan<Settings>& Vars();
metricagent::samples::SampleQueue& QuerySamples();
chans::AtomicBool& InFault();

// SetIdentity fills the configuration set's identity and initialises it; RegisterOptions then
// registers the collector options and every option of the agent, without parsing anything.
void SetIdentity();
void RegisterOptions();

// configInit sets the configuration identity, registers the collector options, runs the
// agent's option set-up (which may end the process) and derives what depends on it.
void configInit();

// Run is the whole life of the agent after main has blocked the termination signals: start-up,
// companion services, connecting to Redis, the collectors. It never returns.
[[noreturn]] void Run();

}  // namespace qz::redis_metrics
