/*
 * Sends metric series to one path in two forms: AddSeries as a plain JSON body,
 * AddSeriesCompressed as a byte stream marked for gzip.
 */
#include "api_client/metrics.h"

#include <utility>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

ApiResult<void> MetricsService::AddSeries(const std::vector<HostMetrics>& series) const {
  return internal::SendJson(*client_, "POST", "/metrics/series", series);
}

ApiResult<void> MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) const {
  auto body = streamJson(series);
  if (!body) {
    return {.Err = body.error()};
  }
  // The stream is moved because it solely owns its source; body must not be used afterwards.
  return internal::MakeRequest(*client_, "POST", "/metrics/series", nullptr, std::move(*body),
                               nullptr);
}

}  // namespace qz::api_client
