#pragma once

// Detector judges one observation (throughput and concurrency) at a time and answers with a
// Fault or nothing. A detector keeps its own history and belongs to one task; none is locked.
//
// Values that are not finite (NaN, infinities: an INFO field reading "nan" or "inf", a rate
// derived from one) are no evidence: a detector skips an observation whose values it judges
// are not all finite, reports nothing for it, never feeds it to a model, and counts it; the
// diagnostics of the faults it reports afterwards end with SkippedNote of that count.

#include <cstdint>
#include <optional>
#include <string>

#include "afd/fault.h"

namespace qz::afd::detector {

// SkippedNote is what a fault's diagnostics end with after `skipped` observations were
// skipped for values that are not finite: nothing while there were none, otherwise
// " (non-finite observations skipped: N)".
inline std::string SkippedNote(int64_t skipped) {
  if (skipped == 0) {
    return {};
  }
  return " (non-finite observations skipped: " + std::to_string(skipped) + ")";
}

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qz::afd::detector
