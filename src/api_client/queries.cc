/*
 * Sends queries and their samples as JSON through SendJson, and lists samples by turning a filter
 * into query parameters. Create and BulkCreate share the path /queries and differ in the method,
 * POST for one and PUT for a list.
 */
#include "api_client/queries.h"

#include <string>
#include <utility>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

ApiResult<void> QueriesService::Create(const struct Query& query) const {
  return internal::SendJson(*client_, "POST", "/queries", query);
}

ApiResult<void> QueriesService::BulkCreate(const std::vector<struct Query>& queries) const {
  return internal::SendJson(*client_, "PUT", "/queries", queries);
}

ApiResult<void> QueriesService::AddSamples(const std::vector<QuerySample>& samples) const {
  return internal::SendJson(*client_, "POST", "/queries/samples", samples);
}

ApiResult<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& filter) const {
  Params params;
  params["query"] = std::to_string(filter.Query);
  std::string hosts;
  for (const std::uint64_t host : filter.Hosts) {
    // The comma goes before each host but the first: hosts 3 and 17 give "3,17", which
    // buildQueryString then escapes to "3%2C17". With no hosts the parameter is still sent, with
    // an empty value.
    if (!hosts.empty()) {
      hosts.push_back(',');
    }
    hosts += std::to_string(host);
  }
  params["host"] = hosts;
  params["from"] = std::to_string(filter.From);
  params["until"] = std::to_string(filter.Until);
  if (filter.NestText) {
    params["nest"] = "text";
  }
  // Zero means that no limit is sent, so a caller cannot ask for a limit of 0.
  if (filter.Limit != 0) {
    params["limit"] = std::to_string(filter.Limit);
  }
  std::vector<QuerySample> samples;
  auto outcome = internal::MakeRequest(
      *client_, "GET", "/queries/samples", &params, {},
      [&samples](const internal::Json& doc) { internal::ReadJson(doc, samples); });
  return internal::WithData(std::move(samples), std::move(outcome));
}

}  // namespace qz::api_client
