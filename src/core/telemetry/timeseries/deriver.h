#pragma once

// Deriver turns successive readings of a cumulative total (commands processed, CPU seconds)
// into a per-second rate. It remembers the last reading and its instant; a zero Deriver is
// ready for use and PrevTs 0 means "no reading yet".
//
// A Deriver is a plain value owned by the one task that feeds it; it has no locking.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/ts/ts.h"

namespace qz::telemetry::timeseries {

struct Deriver {
  // Bytes of the saved form: PrevVal as IEEE 754 bits, then PrevTs, both big-endian.
  static constexpr std::size_t kSavedBytes = 12;

  double PrevVal = 0;
  ts::Ts PrevTs{};

  // Add returns the rate since the last reading and makes (x, t) the new baseline. The rate
  // is (x - PrevVal) / (t - PrevTs) when there was a reading, time went forward and the total
  // did not fall; otherwise (first reading, same or earlier second, a restart that reset the
  // total, or a NaN reading) it is 0.
  double Add(double x, ts::Ts t);
  // Derivative is the rate that Add would return, without recording anything.
  double Derivative(double x, ts::Ts t) const;
  // Advance moves the baseline instant to t and keeps the baseline value.
  void Advance(ts::Ts t) { PrevTs = t; }

  // Save and Restore carry the state through bytes. Restore fails on input that is not of
  // the saved form's length.
  std::string Save() const;
  static Result<Deriver> Restore(std::string_view bytes);

  friend bool operator==(const Deriver&, const Deriver&) = default;
};

}  // namespace qz::telemetry::timeseries
