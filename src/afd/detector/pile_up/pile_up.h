#pragma once

// The pile-up detector: a fixed limit on concurrency. Its only state is the count of the
// observations it skipped because their concurrency was not finite (NaN or infinite, as an
// INFO value of "nan" or "inf" reads): such a value is no pile-up and has no severity that a
// fault event could carry. Belongs to the one task that feeds it; not locked.

#include <cstdint>
#include <memory>

#include "afd/detector/detector.h"

namespace qz::afd::detector::pile_up {

// Concurrency at or above this is a pile-up.
inline constexpr double kConcurrencyLimit = 100;

class Detector : public detector::Detector {
 public:
  // Reports concurrency at or above the limit. Throughput is ignored. An observation whose
  // concurrency is not finite is skipped: never reported, and counted in Skipped and in the
  // diagnostics of the faults reported after it.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  int64_t Skipped() const { return skipped_; }

 private:
  int64_t skipped_ = 0;
};

std::unique_ptr<detector::Detector> New();

}  // namespace qz::afd::detector::pile_up
