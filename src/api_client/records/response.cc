/*
 * Extracts metadata from the response headers, matching the marker anywhere in a name.
 */
#include "api_client/records/response.h"

#include <string_view>

namespace qz::api_client {

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kPrefix = "X-Qz-Meta-";
  std::map<std::string, std::string> meta;
  for (const auto& [name, values] : Header) {
    const std::size_t at = name.find(kPrefix);
    if (at == std::string::npos || values.empty()) {
      continue;
    }
    std::string key = name;
    key.erase(at, kPrefix.size());
    // Names that shrink to the same key overwrite each other; the last in map order wins.
    meta[key] = values.front();
  }
  return meta;
}

}  // namespace qz::api_client
