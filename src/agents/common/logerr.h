#pragma once

// currentError logs an error that keeps coming back only once per interval: a retry loop
// reports each outcome to it, and it writes a warning when the error is new (its text differs
// from the last one) and again, for the same error, only when the interval has passed since
// the last warning. With an interval of 0 the repeats go to the debug level instead. A
// success forgets the last error, so that the next error counts as new, unless the reporter
// is sticky.
//
// A currentError belongs to one task and is not locked. The clock must outlive it.

#include <chrono>
#include <optional>
#include <string>

#include "core/clock/clock.h"
#include "core/error/error.h"

namespace qz::common {

class currentError {
 public:
  // `prefix` is put before each message, separated by a space.
  currentError(std::chrono::nanoseconds interval, bool sticky, std::string prefix,
               clock::Clock& clk = clock::Real());

  // Update reports one outcome: an error, or none for a success. Returns true exactly when
  // the error was reported as a new one.
  bool Update(const std::optional<Error>& err);

  template <class T>
  bool Update(const Result<T>& result) {
    return Update(result ? std::nullopt : std::optional<Error>(result.error()));
  }

 private:
  std::optional<Error> lastErr_;
  std::chrono::nanoseconds interval_;
  clock::TimePoint lastLog_{};
  bool sticky_;
  std::string prefix_;
  clock::Clock* clock_;
};

}  // namespace qz::common
