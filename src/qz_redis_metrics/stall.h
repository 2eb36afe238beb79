#pragma once

// The stall step of the INFO collector: derives the server's command throughput from the
// total of processed commands, feeds it with the instantaneous operation rate to the fault
// detector registry, sends newly begun faults to the fault tracker and ended ones to the
// service API as "Redis Server Stall" events, and records in every sample how many faults
// ended. The registry holds no detector in this agent, so the count is always 0; the step
// runs all the same and takes effect once detectors are registered.
//
// Belongs to the INFO collector's task; not locked.

#include <cstdint>

#include "agents/afd/detector.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/telemetry/sample.h"
#include "core/telemetry/timeseries/deriver.h"

namespace qz::redis_metrics {

class StallAlerting {
 public:
  explicit StallAlerting(uint64_t host) : host_(host) {}

  // Step runs on the finished sample of one tick: it adds "redis.status.orvasta_faults" and
  // returns false when a fault event could not be queued (it is dropped).
  bool Step(telemetry::Sample& sample, chans::Chan<api_client::Event>& faultsToSend,
            chans::Chan<api_client::Event>& events);

  afd::FaultDetector& Registry() { return registry_; }

 private:
  void fill(api_client::Event& e) const;

  const uint64_t host_;
  // "redis.status.orvasta_faults", made once for every sample of the run.
  const telemetry::MetricName faultsName_{"redis.status.orvasta_faults"};
  telemetry::timeseries::Deriver throughput_;
  afd::FaultDetector registry_;
};

}  // namespace qz::redis_metrics
