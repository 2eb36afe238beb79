#pragma once

// The restart runner: runs a task (a coroutine on an event loop) and, when it crashes (an
// exception escapes it), reports the crash with its stack trace and starts it again afresh,
// every restart going through the loop's ready queue, so that a task that crashes at once,
// over and over, lets the loop's other tasks run between its restarts. It
// gives up only when crashes come faster than RateLimit per second for longer than Timeout;
// then it throws a qz::Panic that nothing catches, which ends the process. A function that
// returns normally is not called again.
//
// With PrintStack, a crash that the same Run has reported already (the same text from the same
// stack) is not reported with its stack again: its repeats are counted, and one short line
// with the count goes out at most once every kRepeatReportInterval, and when Run returns or
// gives up with repeats not yet told. A crash storm thus logs one stack trace per distinct
// crash, whatever its length.
//
// Each Run is independent and keeps its state on its own task; the options are copied.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The shortest time between two lines that count the repeats of one crash.
inline constexpr std::chrono::seconds kRepeatReportInterval{10};
// How many distinct crashes a Run remembers; past that the one seen longest ago is forgotten
// (and would be reported with its stack again).
inline constexpr size_t kKnownCrashes = 16;

// Run runs the coroutine that make() returns until one run ends normally, and resumes with
// the number of crashes. After a crash it reports and waits the retry delay (a sleep on the
// loop) before the next run; giving up is a qz::Panic thrown out of Run.
loop::Task<uint64_t> Run(loop::Loop& loop, std::function<loop::Task<void>()> make,
                         std::optional<RunOptions> options = std::nullopt);
// The same with the clock (the crash rate and the report's times) and the report destination
// as seams for tests.
loop::Task<uint64_t> Run(loop::Loop& loop, std::function<loop::Task<void>()> make,
                         std::optional<RunOptions> options, clock::Clock& clk, ReportFunc report);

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
  // has stayed above the limit for longer than the time-out (after telling the repeats not
  // yet told); otherwise it reports the crash (with PrintStack: its stack the first time, a
  // count of its repeats now and then afterwards), and the runner restarts after RetryDelay.
  void Crashed(std::exception_ptr failure, clock::Clock& clk, const ReportFunc& report);
  // Finished tells the repeats not yet told; the runner calls it when the function returns.
  void Finished(clock::Clock& clk, const ReportFunc& report);
  uint64_t Crashes() const { return crashes_; }
  std::chrono::nanoseconds RetryDelay() const { return opts_.RetryDelay; }

 private:
  // A distinct crash that has been reported with its stack.
  struct Known {
    size_t key = 0;  // hash of the text and the stack
    std::string text;
    clock::TimePoint tracedAt;  // when its stack was reported
    clock::TimePoint toldAt;    // when its last line (stack or count) was written
    uint64_t repeats = 0;       // crashes since the stack was reported
    uint64_t told = 0;          // repeats already written in a count line
  };

  void reportCrash(std::exception_ptr failure, clock::TimePoint now, const ReportFunc& report);
  void tellRepeats(Known& k, clock::TimePoint now, const ReportFunc& report);

  RunOptions opts_;
  uint64_t crashes_ = 0;
  clock::TimePoint lastCrash_;
  std::unique_ptr<ewma::MovingAverage> average_;
  bool withinRate_ = true;
  clock::TimePoint overRateSince_{};
  bool stillPermitted_ = true;
  std::vector<Known> known_;  // the crash seen most recently last
};

// FormatTime writes an instant as "2006-01-02 15:04:05.123 +0200 CEST" in local time (the
// fraction without trailing zeros, and left out when zero).
std::string FormatTime(clock::TimePoint t);

}  // namespace qz::robustly
