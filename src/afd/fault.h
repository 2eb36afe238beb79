#pragma once

// Fault is what a detector reports for one observation that lies outside normal: which
// detector, how far outside (Severity), and evidence for a human. The registry fills Duration.
// A plain value.

#include <cstdint>
#include <string>

namespace qz::afd {

struct Fault {
  std::string Detector;
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;
};

}  // namespace qz::afd
