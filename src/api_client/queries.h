#pragma once

// The queries resource of the service API: query texts and sampled executions of queries,
// which the agent relays from the capture agent.
//
// Records are plain values. QueriesService is a handle on the client that made it; safe to use
// from any task for as long as the client lives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_client/records/queries.h"
#include "api_client/records/response.h"

namespace qz::api_client {

class Client;

// Which samples a listing returns; it becomes query parameters, never JSON.
struct SampleFilter {
  std::uint64_t Query = 0;
  std::vector<std::uint64_t> Hosts{};
  std::uint64_t From = 0;
  std::uint64_t Until = 0;
  bool NestText = false;
  std::uint64_t Limit = 0;
};

class QueriesService {
 public:
  explicit QueriesService(const Client& client) : client_(&client) {}

  // POST /queries with the query.
  ApiResult<void> Create(const struct Query& query) const;
  // PUT /queries with the list.
  ApiResult<void> BulkCreate(const std::vector<struct Query>& queries) const;
  // POST /queries/samples with the list.
  ApiResult<void> AddSamples(const std::vector<QuerySample>& samples) const;
  // GET /queries/samples with the parameters "query", "host" (the hosts joined with ","),
  // "from", "until", "nest" (= "text", only when NestText) and "limit" (only when not 0).
  ApiResult<std::vector<QuerySample>> ListSamples(const SampleFilter& filter) const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
