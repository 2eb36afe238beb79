#pragma once

// The host record of the hosts resource. A plain value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::api_client {

// A host; the keys are the field names in lower camel case ("id", "uuid", ..., "lastSeen",
// "parent", ...). "options" is left out when empty; "tags" is null when absent.
struct Host {
  std::uint64_t ID = 0;
  std::string UUID{};
  std::uint32_t Created = 0;
  std::uint32_t Updated = 0;
  std::uint32_t Deleted = 0;
  std::uint32_t LastSeen = 0;
  std::uint64_t Parent = 0;
  std::string Name{};
  std::string Type{};
  std::string Description{};
  std::int64_t Status = 0;
  std::optional<std::vector<std::string>> Tags{};
  std::string Os{};
  std::string Arch{};
  std::map<std::string, std::string> Options{};
  std::uint32_t Discovered = 0;

  friend bool operator==(const Host&, const Host&) = default;
};

}  // namespace qz::api_client
