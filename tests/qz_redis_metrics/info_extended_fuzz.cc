// libFuzzer entry for the parsers of the extended metrics: any INFO reply, read twice in a row
// and after a restart, adds only "redis.status." points with a known type code and never more
// events than the events queue takes; any CLUSTER INFO reply adds only such points too; and any
// reply bytes read as a LATENCY HISTOGRAM give histograms whose window percentiles, when there
// are any, lie within the buckets' bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_client/event.h"
#include "core/chans/chans.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "qz_redis_metrics/info_extended.h"
#include "support/fuzz_check.h"

namespace {

void checkPoints(const qz::telemetry::Sample& sample) {
  for (const auto& point : sample.GetAll()) {
    qz::testing::FuzzCheck(point.Name.View().starts_with("redis.status."),
                           "every point is a status metric");
    qz::testing::FuzzCheck(point.Type == qz::telemetry::kTypeGauge ||
                               point.Type == qz::telemetry::kTypeDerive,
                           "every point is a level or an ever-growing total");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qz::chans::Chan<qz::api_client::Event> events(4);
  qz::redis_metrics::InfoExtended extended(42);
  for (const bool restarted : {false, false, true}) {
    qz::telemetry::Sample sample;
    extended.Step(input, qz::ts::Ts(1'700'000'000), restarted, sample, events);
    checkPoints(sample);
  }
  qz::testing::FuzzCheck(events.Len() <= 4, "events are offered, never more than the queue takes");

  qz::telemetry::Sample cluster;
  qz::redis_metrics::AddClusterInfo(input, cluster);
  checkPoints(cluster);

  if (auto reply = qz::redis::ReadReply(input)) {
    const auto histograms = qz::redis_metrics::ParseLatencyHistograms(*reply);
    for (const auto& [command, h] : histograms) {
      if (auto p = qz::redis_metrics::WindowPercentiles({}, h)) {
        for (const double bound : *p) {
          qz::testing::FuzzCheck(!h.cumulative.empty() && bound >= h.cumulative.front().first &&
                                     bound <= h.cumulative.back().first,
                                 "a percentile is one of the buckets' bounds");
        }
      }
    }
  }
  return 0;
}
