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

#include "api_client/internal/json.h"
#include "api_client/response.h"

namespace qz::api_client {

class Client;

// A query text known to the service: "id" (a decimal in a string), "created", "type",
// "digest".
struct Query {
  std::uint64_t Id = 0;
  std::uint32_t Created = 0;
  std::string Type{};
  std::string Digest{};

  friend bool operator==(const Query&, const Query&) = default;
};

// One row of an execution plan; the keys are the field names in lower camel case.
struct Explain {
  std::int64_t Id = 0;
  std::string SelectType{};
  std::string Table{};
  std::string Partitions{};
  std::string Type{};
  std::string PossibleKeys{};
  std::string Key{};
  std::int64_t KeyLen = 0;
  std::string Ref{};
  std::int64_t Rows = 0;
  float Filtered = 0;
  std::string Extra{};

  friend bool operator==(const struct Explain&, const struct Explain&) = default;
};

// Why no plan could be obtained: "code", "message".
struct ExplainError {
  std::int64_t Code = 0;
  std::string Message{};

  friend bool operator==(const struct ExplainError&, const struct ExplainError&) = default;
};

// "level", "code", "message".
struct QueryWarning {
  std::string Level{};
  std::int64_t Code = 0;
  std::string Message{};

  friend bool operator==(const QueryWarning&, const QueryWarning&) = default;
};

// "id", and "message" when not empty.
struct RuleResult {
  std::string Id{};
  std::string Message{};

  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

// One sampled execution of a query.
struct QuerySample {
  std::uint64_t Query = 0;                       // "query", a decimal in a string
  std::string Database{};                        // "db"
  std::string User{};                            // "user"
  std::string Origin{};                          // "origin"
  std::uint64_t Host = 0;                        // "host"
  std::uint32_t Ts = 0;                          // "ts"
  double Latency = 0;                            // "latency"
  std::optional<std::string> Text{};             // "text": Base64, null when absent
  bool Truncated = false;                        // "truncated"
  std::string SampleError{};                     // "sampleerror", left out when empty
  std::uint32_t SampleWarnings = 0;              // "samplewarnings", left out when 0
  std::optional<api_client::Explain> Explain{};  // "explain", left out when absent
  internal::Json Plan{};                         // "plan", any JSON value, left out when null
  std::optional<std::vector<QueryWarning>> Warnings{};  // "warnings"
  // "FailedRules": a list of references, so an entry may be null.
  std::optional<std::vector<std::optional<RuleResult>>> FailedRules{};
  std::optional<api_client::ExplainError> ExplainError{};  // "explainError", left out when absent
  std::string ConnectionId{};                              // "connectionId", left out when empty

  // CanExplain: the sample has its whole text, no error and a text at all.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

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
