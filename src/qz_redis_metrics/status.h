#pragma once

// The status collector: once per tick it reads the Redis server's INFO report, turns the
// fields it knows into "redis.status." metrics, adds per-command call counts and times,
// derives the seconds since the last save, reports a server restart when the uptime falls,
// runs the stall step and queues the sample for the aggregator sender.
//
// getStatus runs as one task; its state lives for one run (a restarted task starts afresh).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/task_health.h"
#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"

namespace qz::redis_metrics {

// The INFO fields that become metrics, with their type codes.
const std::map<std::string, uint8_t, std::less<>>& KnownFields();

// What one INFO reply yields: the points, the uptime (0 when the reply has none) and the
// server's major version (0 when the reply does not say).
struct ParsedInfo {
  telemetry::Sample sample;
  int64_t uptime = 0;
  int64_t versionMajor = 0;
};

// ParseInfo turns an INFO reply into points stamped `t` for host `host`. `nowSeconds` is the
// wall clock used for the seconds since the last save.
ParsedInfo ParseInfo(std::string_view reply, uint64_t host, ts::Ts t, int64_t nowSeconds);

struct StatusOptions {
  uint64_t host = 0;
  // Option "info-freq": 0 disables the collector; any other value reads INFO on every tick.
  int64_t infoFreq = 1;
  clock::Clock* clk = &clock::Real();
  // Names of the fault detectors for the stall step. The agent registers none; tests put
  // detectors here to drive the stall step.
  std::vector<std::string> faultDetectors{};
};

// getStatus collects until the tick queue is closed, then returns; it returns at once when
// disabled.
void getStatus(chans::Chan<telemetry::Sample>& samples, chans::Chan<api_client::Event>& events,
               chans::Chan<api_client::Event>& faultsToSend, chans::Chan<polytick::Tick>& ticks,
               redis::Pool& pool, checkin::State& state, const StatusOptions& options);

}  // namespace qz::redis_metrics
