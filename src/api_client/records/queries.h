#pragma once

// The records of the queries resource: query texts and sampled executions of queries,
// which the agent relays from the capture agent. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_client/records/internal/json.h"
#include "core/error/error.h"

namespace qz::api_client {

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

// MarshalQuerySample is the compact JSON object of one sample, exactly as it appears in the
// list that AddSamples posts, or the error that makes the sample unencodable.
Result<std::string> MarshalQuerySample(const QuerySample& sample);

}  // namespace qz::api_client
