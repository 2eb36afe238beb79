/*
 * Judges each observation by its concurrency alone and keeps no history beyond a count of skipped
 * values.
 */
#include "afd/detector/pile_up/pile_up.h"

#include <cmath>

#include <fmt/format.h>

namespace qz::afd::detector::pile_up {

std::optional<Fault> Detector::Update(double /*throughput*/, double concurrency) {
  // Must come before the limit check: NaN < kConcurrencyLimit is false, so a NaN would be
  // reported.
  if (!std::isfinite(concurrency)) {
    ++skipped_;
    return std::nullopt;
  }
  if (concurrency < kConcurrencyLimit) {
    return std::nullopt;
  }
  return Fault{"pile-up", 0, concurrency / 10,
               fmt::format("{} {{c: {:f}}}", "pile-up", concurrency) + SkippedNote(skipped_)};
}

std::unique_ptr<detector::Detector> New() { return std::make_unique<Detector>(); }

}  // namespace qz::afd::detector::pile_up
