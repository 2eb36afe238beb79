/*
 * Restarts a crashing coroutine from a loop in Run, which hands each caught exception to a
 * CrashRule; the rule updates a moving average of the crash rate and either throws a Panic or
 * returns. When it returns, Run pauses or yields, then calls make again. With PrintStack, known_
 * holds the counts that choose between a full trace, a count line and silence. Finished has to run
 * before a CrashRule is dropped, or repeats not yet told are lost.
 */
#include "robustly/robustly.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>

#include "core/panic/panic.h"
#include "ewma/ewma.h"

namespace qz::robustly {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

std::tm localTime(clock::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The plain text of a caught failure and the stack to report with it: a Panic carries the
// stack of the place that made it; for anything else the best we have is where it was
// caught.
void describe(std::exception_ptr ep, std::string* text, std::string* stack) {
  // Rethrowing is how the type behind the pointer is reached, so the pointer must not be null.
  // Panic is tried first, so that its own stack is used instead of one taken here.
  try {
    std::rethrow_exception(ep);
  } catch (const Panic& p) {
    *text = p.what();
    *stack = p.Stack();
  } catch (const std::exception& e) {
    *text = e.what();
    *stack = CurrentStack(2);
  } catch (...) {
    *text = "unknown failure";
    *stack = CurrentStack(2);
  }
}

// The local date and time that starts every report: "2006/01/02 15:04:05".
std::string stamp(clock::TimePoint t) {
  const std::tm tm = localTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

void reportToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string FormatTime(clock::TimePoint t) {
  const std::tm tm = localTime(t);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t frac = sinceEpoch % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
  }
  std::string fraction;
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns gives ".005000000", trimmed to
    // ".005". The trim ends because a non-zero frac has a digit other than 0.
    fraction = fmt::format(".{:09d}", frac);
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
  }
  return fmt::format("{}{} {}", base, fraction, zone);
}

CrashRule::CrashRule(const RunOptions& options, clock::TimePoint start) : opts_(options) {
  if (opts_.RateLimit == 0) {
    opts_.RateLimit = 1;
  }
  if (opts_.Timeout.count() == 0) {
    opts_.Timeout = std::chrono::seconds(1);
  }
  // The first crash is timed from the start: a run that fails after 0.5 s enters the average as 2
  // crashes per second.
  lastCrash_ = start;
  average_ = ewma::NewMovingAverage(duration<double>(opts_.Timeout).count());
}

// Defined here because the header only declares ewma::MovingAverage, and unique_ptr needs the
// complete type to delete it.
CrashRule::~CrashRule() = default;

void CrashRule::Crashed(std::exception_ptr failure, clock::Clock& clk, const ReportFunc& report) {
  ++crashes_;
  const clock::TimePoint now = clk.Now();
  const double elapsed = duration<double>(now - lastCrash_).count();
  // Two crashes at one instant, or a clock set back, give no usable rate; the previous verdict
  // then stands.
  if (elapsed > 0) {
    average_->Add(1 / elapsed);
    if (average_->Value() > opts_.RateLimit) {
      // Only the step from within to over the limit sets the start, so later crashes of the same
      // spell are measured from it. With a Timeout of 1 s and a start at 10.0 s, a crash at 10.9 s
      // is still permitted and one at 11.0 s is not.
      if (withinRate_) {
        overRateSince_ = now;
      }
      stillPermitted_ =
          now < overRateSince_ + duration_cast<clock::TimePoint::duration>(opts_.Timeout);
      withinRate_ = false;
    } else {
      withinRate_ = true;
    }
  }
  lastCrash_ = now;

  if (!withinRate_ && !stillPermitted_) {
    Finished(clk, report);
    throw Panic(fmt::format("giving up after {} errors at {:.2f}/sec since {}", crashes_,
                            average_->Value(), FormatTime(overRateSince_)));
  }

  if (opts_.PrintStack) {
    reportCrash(failure, clk.Now(), report);
  }
}

void CrashRule::Finished(clock::Clock& clk, const ReportFunc& report) {
  const clock::TimePoint now = clk.Now();
  for (Known& k : known_) {
    if (k.repeats > k.told) {
      tellRepeats(k, now, report);
    }
  }
}

void CrashRule::reportCrash(std::exception_ptr failure, clock::TimePoint now,
                            const ReportFunc& report) {
  std::string text;
  std::string stack;
  describe(failure, &text, &stack);
  const size_t key = std::hash<std::string>{}(text + '\n' + stack);
  const auto seen =
      std::find_if(known_.begin(), known_.end(), [key](const Known& k) { return k.key == key; });
  if (seen == known_.end()) {
    if (known_.size() == kKnownCrashes) {
      // The count goes away with the entry, so it is told before the erase.
      if (known_.front().repeats > known_.front().told) {
        tellRepeats(known_.front(), now, report);
      }
      known_.erase(known_.begin());
    }
    report(fmt::format("{} [robustly] {}\n{}\n", stamp(now), text, stack));
    known_.push_back(Known{.key = key, .text = std::move(text), .tracedAt = now, .toldAt = now});
    return;
  }
  // The most recent crash moves to the back, so that the one forgotten first is the one seen
  // longest ago.
  std::rotate(seen, seen + 1, known_.end());
  Known& k = known_.back();
  ++k.repeats;
  // No timer drives this; a repeat has to arrive. With the trace at 0 s and repeats at 3, 6 and 12
  // s, one line goes out at 12 s and says 3 times.
  if (now - k.toldAt >= kRepeatReportInterval) {
    tellRepeats(k, now, report);
  }
}

void CrashRule::tellRepeats(Known& k, clock::TimePoint now, const ReportFunc& report) {
  report(fmt::format("{} [robustly] {} (the same crash again: {} {} since its stack trace at {})\n",
                     stamp(now), k.text, k.repeats, k.repeats == 1 ? "time" : "times",
                     stamp(k.tracedAt)));
  k.told = k.repeats;
  k.toldAt = now;
}

loop::Task<uint64_t> Run(loop::Loop& loop, std::function<loop::Task<void>()> make,
                         std::optional<RunOptions> options, clock::Clock& clk, ReportFunc report) {
  CrashRule rule(options.value_or(RunOptions{}), clk.Now());
  for (;;) {
    // A catch handler may not contain co_await, so the failure is carried out of it. Crashed also
    // runs outside the try, which lets its Panic leave Run.
    std::exception_ptr failure;
    try {
      co_await make();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      rule.Finished(clk, report);
      co_return rule.Crashes();
    }
    rule.Crashed(failure, clk, report);
    // Through the ready queue even without a delay: a task that crashes at once, over and
    // over, lets every other task of the loop run between its restarts.
    if (rule.RetryDelay().count() > 0) {
      co_await loop::Sleep(loop, rule.RetryDelay());
    } else {
      co_await loop::Yield(loop);
    }
  }
}

loop::Task<uint64_t> Run(loop::Loop& loop, std::function<loop::Task<void>()> make,
                         std::optional<RunOptions> options) {
  return Run(loop, std::move(make), options, clock::Real(), reportToStderr);
}

}  // namespace qz::robustly
