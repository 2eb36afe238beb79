#pragma once

// The pile-up detector: a fixed limit on concurrency. Stateless.

#include <memory>

#include "afd/detector/detector.h"

namespace qz::afd::detector::pile_up {

// Concurrency at or above this is a pile-up.
inline constexpr double kConcurrencyLimit = 100;

class Detector : public detector::Detector {
 public:
  std::optional<Fault> Update(double throughput, double concurrency) override;
};

std::unique_ptr<detector::Detector> New();

}  // namespace qz::afd::detector::pile_up
