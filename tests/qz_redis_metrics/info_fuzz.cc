// libFuzzer entry for the INFO reply parser: any reply yields a sample whose every point is a
// "redis.status." metric stored under its own name with one of the known type codes, stamped
// with the tick and the host it was given.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "qz_redis_metrics/status.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qz::testing::FuzzCheck;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto parsed = qz::redis_metrics::ParseInfo(reply, 42, qz::ts::Ts(1'700'000'000),
                                                   1'700'000'000);
  FuzzCheck(parsed.sample.Host == 42, "the sample carries the host");
  FuzzCheck(parsed.sample.Timestamp.Seconds() == 1'700'000'000, "the sample carries the tick");
  for (const auto& [key, point] : parsed.sample.GetAll()) {
    FuzzCheck(key == point.Name, "a point is stored under its own name");
    FuzzCheck(key.starts_with("redis.status."), "every point is a status metric");
    FuzzCheck(point.Type == qz::telemetry::kTypeGauge || point.Type == qz::telemetry::kTypeDerive ||
                  point.Type == qz::telemetry::kTypeCounter ||
                  point.Type == qz::telemetry::kTypeTiming,
              "every point has a known type code");
  }
  return 0;
}
