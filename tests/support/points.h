#pragma once

// The points of a sample as plain records, so that tests compare them with gtest's equality
// and matchers (and read them in failure messages).

#include <vector>

#include "core/telemetry/sample.h"

namespace qz::testing {

// Every point of the sample, in table order.
inline std::vector<telemetry::Specimen> Specimens(const telemetry::Sample& sample) {
  std::vector<telemetry::Specimen> out;
  out.reserve(sample.GetNumMetrics());
  for (const telemetry::Point& p : sample.Points) {
    out.push_back(p.ToSpecimen());
  }
  return out;
}

}  // namespace qz::testing
