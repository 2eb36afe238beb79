#pragma once

// The restart runner: runs a task's function and, when it crashes (an exception escapes it),
// reports the crash with its stack trace and calls the function again from its start. It
// gives up only when crashes come faster than RateLimit per second for longer than Timeout;
// then it throws a qz::Panic that nothing catches, which ends the process. A function that
// returns normally is not called again.
//
// Each Run is independent and keeps its state on its own task; the options are copied.
// RunTask is the same runner for a task that is a coroutine on an event loop: it starts a
// fresh coroutine for each run, and every restart goes through the loop's ready queue.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock/clock.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::ewma {
class MovingAverage;
}  // namespace qz::ewma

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

// RunTask runs the coroutine that make() returns until one run ends normally, and resumes with
// the number of crashes. After a crash it reports and restarts as Run does, the retry delay
// being a sleep on the loop; giving up is a qz::Panic thrown out of RunTask. The clock and the
// report destination are seams for tests, as for Run.
loop::Task<uint64_t> RunTask(loop::Loop& loop, std::function<loop::Task<void>()> make,
                             std::optional<RunOptions> options = std::nullopt);
loop::Task<uint64_t> RunTask(loop::Loop& loop, std::function<loop::Task<void>()> make,
                             std::optional<RunOptions> options, clock::Clock& clk,
                             ReportFunc report);

// CrashRule is the runners' bookkeeping: the number of crashes and the rate rule that decides
// when to give up.
class CrashRule {
 public:
  // Options as given to Run; a zero rate or time-out means its default. `start` is the instant
  // the first run began.
  CrashRule(const RunOptions& options, clock::TimePoint start);
  ~CrashRule();
  CrashRule(const CrashRule&) = delete;
  CrashRule& operator=(const CrashRule&) = delete;

  // Crashed counts a crash at the clock's current instant. It throws qz::Panic when the rate
  // has stayed above the limit for longer than the time-out; otherwise it reports the crash
  // (with PrintStack), and the runner restarts after RetryDelay.
  void Crashed(std::exception_ptr failure, clock::Clock& clk, const ReportFunc& report);
  uint64_t Crashes() const { return crashes_; }
  std::chrono::nanoseconds RetryDelay() const { return opts_.RetryDelay; }

 private:
  RunOptions opts_;
  uint64_t crashes_ = 0;
  clock::TimePoint lastCrash_;
  std::unique_ptr<ewma::MovingAverage> average_;
  bool withinRate_ = true;
  clock::TimePoint overRateSince_{};
  bool stillPermitted_ = true;
};

// FormatTime writes an instant as "2006-01-02 15:04:05.123 +0200 CEST" in local time (the
// fraction without trailing zeros, and left out when zero).
std::string FormatTime(clock::TimePoint t);

}  // namespace qz::robustly
