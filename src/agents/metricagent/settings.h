#pragma once

// The agent's process-wide settings: written once during start-up, before any task that reads
// them starts, and only read afterwards.

#include <cstdint>
#include <string>

namespace qz::metricagent {

// The agent's program name and version.
inline constexpr const char* kName = "qz-redis-metrics";
inline constexpr const char* kVersion = "1.7.199";

// The host identifier (option "host-id").
inline uint64_t HostID = 0;

}  // namespace qz::metricagent
