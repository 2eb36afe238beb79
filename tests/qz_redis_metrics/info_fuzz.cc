// libFuzzer entry for the INFO reply parser: any reply yields a sample whose points are
// "redis.status." metrics in name order, one per name, with one of the known type codes,
// stamped with the tick and the host it was given; and a collector that has met the reply's
// keys before reports the same points as one that has not.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "qz_redis_metrics/info_collector.h"
#include "support/fuzz_check.h"

namespace {

// Equal names, types and value bit patterns (a NaN read from the reply equals itself here).
bool samePoints(const qz::telemetry::Sample& a, const qz::telemetry::Sample& b) {
  if (a.GetNumMetrics() != b.GetNumMetrics()) {
    return false;
  }
  for (std::size_t i = 0; i < a.GetNumMetrics(); ++i) {
    const auto& p = a.Points[i];
    const auto& q = b.Points[i];
    if (p.Name.View() != q.Name.View() || p.Type != q.Type ||
        std::bit_cast<std::uint64_t>(p.Value) != std::bit_cast<std::uint64_t>(q.Value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qz::testing::FuzzCheck;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto parsed =
      qz::redis_metrics::ParseInfo(reply, 42, qz::ts::Ts(1'700'000'000), 1'700'000'000);
  FuzzCheck(parsed.sample.Host == 42, "the sample carries the host");
  FuzzCheck(parsed.sample.Timestamp.Seconds() == 1'700'000'000, "the sample carries the tick");
  const qz::telemetry::Point* previous = nullptr;
  for (const auto& point : parsed.sample.GetAll()) {
    FuzzCheck(previous == nullptr || previous->Name.View() < point.Name.View(),
              "points are in name order, one per name");
    FuzzCheck(point.Name.View().starts_with("redis.status."), "every point is a status metric");
    FuzzCheck(point.Type == qz::telemetry::kTypeGauge || point.Type == qz::telemetry::kTypeDerive ||
                  point.Type == qz::telemetry::kTypeCounter ||
                  point.Type == qz::telemetry::kTypeTiming,
              "every point has a known type code");
    previous = &point;
  }
  // The reply twice, then with its halves swapped (other keys in another order), each time
  // with the names the earlier replies left.
  const std::string swapped =
      std::string(reply.substr(reply.size() / 2)) + std::string(reply.substr(0, reply.size() / 2));
  const auto fresh =
      qz::redis_metrics::ParseInfo(swapped, 42, qz::ts::Ts(1'700'000'000), 1'700'000'000);
  struct Round {
    std::string_view input;
    const qz::redis_metrics::ParsedInfo& want;
  };
  const Round rounds[] = {{reply, parsed}, {reply, parsed}, {swapped, fresh}};
  qz::redis_metrics::InfoNames names;
  for (const Round& r : rounds) {
    const auto warm =
        qz::redis_metrics::ParseInfo(r.input, 42, qz::ts::Ts(1'700'000'000), 1'700'000'000, names);
    FuzzCheck(samePoints(warm.sample, r.want.sample) && warm.uptime == r.want.uptime,
              "remembered names give the same points");
  }
  return 0;
}
