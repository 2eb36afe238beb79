#pragma once

// The agent: the one object that owns what its tasks share (the queues between them, the
// one-second ticker, the fault tracker, the gates and the group that shutdown closes) and
// starts every task with the parts it needs as arguments, on the runtime's loop and lanes.
// The entry makes one for the life of the process.
//
// What travels between the tasks, each queue written by one side and read by the other:
//   samples        getStatus (INFO), the missed-tick monitor  ->  the aggregator sender
//   events         getStatus, getVariables, connection rounds ->  sendEvents
//   vars           getVariables                               ->  the variables sender
//   querySamples   the sniffer's channel                      ->  sendQuerySamplesToAPI
//   faultsToSend   getStatus (the stall detectors)            ->  the fault tracker
//   faultsReceived the fault tracker (sibling fault files)    ->  sendFaults (inFault)
//
// Shutdown (the procedure the termination handling runs on the loop beside the shutdown
// event) stops the parts in an order that hands every queued sample to the aggregator sender:
// the status endpoint and the sniffer's channel first, then the ticker, the connection rounds
// and the tasks of the stopped-at-shutdown group; once the ticker has finished, the samples
// queue closes and the sender drains it; then the connection rounds end. The progress slot
// names each wait ("oneSec", "sendToAggrExited", "connectionSevered", "exitedConnectToDB").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/afd/tracker/tracker.h"
#include "agents/common/endpoints.h"
#include "agents/common/polytick/polytick.h"
#include "agents/metricagent/go_robust.h"
#include "agents/metricagent/samples/samples.h"
#include "agents/signals/signals.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/gate.h"
#include "core/loop/group.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"
#include "qz_redis_metrics/variables.h"

namespace qz::redis_metrics {

class Agent {
 public:
  explicit Agent(metricagent::Runtime& runtime);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start runs the option set-up (which may end the process), then starts the companion
  // services and connection discovery, and returns; the tasks carry on by themselves. Once.
  void Start();

 private:
  loop::Loop& loop() { return runtime_.Loop(); }
  loop::Task<bool> shutdown(std::shared_ptr<agents::signals::ProgressSlot> progress);
  void configInit();
  void readLocalCredentials();
  void buildFaultTracker();
  void startCompanionServices();
  void startAggregatorSender();
  void startFaultServices();
  void startQuerySampleRelay(uint64_t host);
  void startCollectors(const std::shared_ptr<redis::Pool>& pool);
  loop::Task<void> connectThenCollect();

  metricagent::Runtime& runtime_;

  chans::Chan<telemetry::Sample> samples_;
  chans::Chan<api_client::Event> events_;
  chans::Chan<Settings> vars_{0};
  metricagent::samples::SampleQueue querySamples_;
  // The high-alert flag: set by sendFaults, read by getVariables.
  chans::AtomicBool inFault_{false};
  // Unbuffered: a fault is handed over only while the other side waits for it.
  chans::Chan<api_client::Event> faultsToSend_{0};
  chans::Chan<api_client::Event> faultsReceived_{0};

  std::shared_ptr<common::polytick::Ticker> oneSec_;
  afd::tracker::Tracker faultTracker_;
  // Written and read only by the fault sender task; survives its restarts.
  clock::TimePoint lastFaultTrackerDetection_{};
  metricagent::samples::CtsCloser connectToSnifferCloser_;
  // The credentials given on the host, read once at start-up; none when not given.
  std::optional<common::Endpoint> localCredentials_;

  // The aggregator sender's runner holds this gate through all its runs: shutdown waits at
  // it for the samples queue to drain, and no sender starts once it is closed.
  loop::Gate aggregatorSender_;
  // Connection discovery holds this gate until it has ended, cancelled by cancelConnectToDB_.
  loop::Gate connecting_;
  loop::CancelToken cancelConnectToDB_;
  // The tasks the ticker paces and those that post to the service API. Shutdown stops them at
  // once, whatever each one waits on (a Redis reply, an HTTP call, a queue), so that none holds
  // up the draining of the samples queue.
  loop::Group stoppedAtShutdown_;
};

}  // namespace qz::redis_metrics
