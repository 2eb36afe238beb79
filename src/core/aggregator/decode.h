#pragma once

// Reading the binary packets back: what a receiving aggregator (or the project's sink tool,
// or a test) does with the bytes the binary sender writes. Pure functions; safe from any task.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/telemetry/sample.h"

namespace qz::aggregator {

struct DecodedPacket {
  uint64_t Host = 0;
  uint32_t Timestamp = 0;
  std::vector<telemetry::Specimen> Records;
};

// DecodePacket reads one packet from the front of `bytes` and sets `used` to its length, so
// that a stream of packets can be read back to back. A truncated or inconsistent packet is an
// error.
Result<DecodedPacket> DecodePacket(std::string_view bytes, size_t* used);

}  // namespace qz::aggregator
