#pragma once

// The metric series resource of the service API. MetricsService is a handle on the client
// that made it; safe to use from any task for as long as the client lives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_client/records/metrics.h"
#include "api_client/records/response.h"

namespace qz::api_client {

class Client;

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
