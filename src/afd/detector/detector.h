#pragma once

// Detector judges one observation (throughput and concurrency) at a time and answers with a
// Fault or nothing. A detector keeps its own history and belongs to one task; none is locked.

#include <optional>

#include "afd/fault.h"

namespace qz::afd::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qz::afd::detector
