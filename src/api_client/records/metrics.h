#pragma once

// The records of the metric series resource. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::api_client {

// One point: "X" the timestamp, "Y" the value.
struct MetricPoint {
  std::uint32_t X = 0;
  double Y = 0;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

// "name", "startts", "points".
struct MetricSeries {
  std::string Name{};
  std::uint32_t StartTs = 0;
  std::optional<std::vector<MetricPoint>> Points{};

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

// "host", "metrics".
struct HostMetrics {
  std::uint64_t Host = 0;
  std::optional<std::vector<MetricSeries>> Metrics{};

  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

}  // namespace qz::api_client
