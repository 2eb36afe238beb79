/*
 * Encodes a single sample through the same field table that sample lists use.
 */
#include "api_client/records/queries.h"

#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

Result<std::string> MarshalQuerySample(const QuerySample& sample) {
  return internal::MarshalJson(sample);
}

}  // namespace qz::api_client
