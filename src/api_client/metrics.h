#pragma once

// The metric series resource of the service API. MetricsService is a handle on the client
// that made it; safe to use from any task for as long as the client lives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_client/response.h"

namespace qz::api_client {

class Client;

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

class MetricsService {
 public:
  explicit MetricsService(const Client& client) : client_(&client) {}

  // POST /metrics/series with the list as JSON.
  ApiResult<void> AddSeries(const std::vector<HostMetrics>& series) const;
  // POST /metrics/series with the list as compact JSON, gzip-compressed.
  ApiResult<void> AddSeriesCompressed(const std::vector<HostMetrics>& series) const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
