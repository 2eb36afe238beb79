/*
 * Works on one sample per call: the inputs are read out of it first, the new observation goes to
 * the registry before the ended faults are asked for, and the fault count is added last.
 */
#include "qz_redis_metrics/stall.h"

#include <string_view>

#include <fmt/format.h>

#include "log/log.h"

namespace qz::redis_metrics {

void StallAlerting::fill(api_client::Event& e) const {
  e.Host = host_;
  e.Type = "Redis Server Stall";
  e.Metric = "redis.status.total_commands_processed";
  e.Level = "warn";
  // Duration and Score must be set before the call; both print with six decimals, so 12.5 shows as
  // 12.500000.
  e.Message = fmt::format("Redis Server Stall - Duration {:f}, Severity {:f}", e.Duration, e.Score);
}

bool StallAlerting::Step(telemetry::Sample& sample, chans::Chan<api_client::Event>& faultsToSend,
                         chans::Chan<api_client::Event>& events) {
  bool ok = true;
  // An absent point reads as 0.
  const auto value = [&sample](std::string_view name) {
    const telemetry::Point* p = sample.Find(name);
    return p != nullptr ? p->Value : 0.0;
  };
  const double total = value("redis.status.total_commands_processed");
  const double tput = throughput_.Add(total, sample.Timestamp);
  const double ops = value("redis.status.instantaneous_ops_per_sec");
  if (registry_.AddObservation({tput, ops, sample.Timestamp})) {
    log::Println("fault in progress");
    for (const auto& begun : registry_.UnrecordedFaults()) {
      fill(*begun);
      // A refused offer only clears ok; the remaining faults are still offered.
      if (!faultsToSend.Offer(*begun)) {
        log::Warnln("unable to send fault event to tracker");
        ok = false;
      }
    }
  }
  const auto ended = registry_.EndedFaults();
  for (const auto& e : ended) {
    fill(*e);
    if (!events.Offer(*e)) {
      log::Println("unable to send fault event to API");
      ok = false;
    }
  }
  // Counts refused events too: three ended faults with one refused add 3, while Step returns
  // false.
  sample.Add(faultsName_, static_cast<double>(ended.size()), telemetry::kTypeCounter);
  return ok;
}

}  // namespace qz::redis_metrics
