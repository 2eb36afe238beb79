#pragma once

// The restart runner: runs a task's function and, when it crashes (an exception escapes it),
// reports the crash with its stack trace and calls the function again from its start. It
// gives up only when crashes come faster than RateLimit per second for longer than Timeout;
// then it throws a qz::Panic that nothing catches, which ends the process. A function that
// returns normally is not called again.
//
// Each Run is independent and keeps its state on its own task; the options are copied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock/clock.h"

namespace qz::robustly {

struct RunOptions {
  // Highest permitted average crash rate, crashes per second; 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before the runner gives up; 0 means 1 second.
  std::chrono::nanoseconds Timeout{0};
  // Report each crash with its stack trace on standard error.
  bool PrintStack = false;
  // Pause after a crash before calling the function again; none when 0 or negative.
  std::chrono::nanoseconds RetryDelay{0};
};

// Where crash reports go: one call per report, the whole text. Standard error by default.
using ReportFunc = std::function<void(const std::string&)>;

// Run calls fn until it returns normally and returns the number of crashes.
uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options = std::nullopt);

// The same with the clock and the report destination as seams for tests.
uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options, clock::Clock& clk,
             const ReportFunc& report);

// FormatTime writes an instant as "2006-01-02 15:04:05.123 +0200 CEST" in local time (the
// fraction without trailing zeros, and left out when zero).
std::string FormatTime(clock::TimePoint t);

}  // namespace qz::robustly
