#include "robustly/robustly.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <exception>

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
    fraction = fmt::format(".{:09d}", frac);
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
  }
  return fmt::format("{}{} {}", base, fraction, zone);
}

uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options) {
  return Run(fn, options, clock::Real(), reportToStderr);
}

uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options, clock::Clock& clk,
             const ReportFunc& report) {
  RunOptions opts = options.value_or(RunOptions{});
  if (opts.RateLimit == 0) {
    opts.RateLimit = 1;
  }
  if (opts.Timeout.count() == 0) {
    opts.Timeout = std::chrono::seconds(1);
  }

  uint64_t crashes = 0;
  clock::TimePoint lastCrash = clk.Now();
  auto average = ewma::NewMovingAverage(duration<double>(opts.Timeout).count());
  bool withinRate = true;
  clock::TimePoint overRateSince{};
  bool stillPermitted = true;

  for (;;) {
    std::exception_ptr failure;
    try {
      fn();
      return crashes;
    } catch (...) {
      failure = std::current_exception();
    }

    ++crashes;
    const clock::TimePoint now = clk.Now();
    const double elapsed = duration<double>(now - lastCrash).count();
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      if (average->Value() > opts.RateLimit) {
        if (withinRate) {
          overRateSince = now;
        }
        stillPermitted =
            now < overRateSince + duration_cast<clock::TimePoint::duration>(opts.Timeout);
        withinRate = false;
      } else {
        withinRate = true;
      }
    }
    lastCrash = now;

    if (!withinRate && !stillPermitted) {
      throw Panic(fmt::format("giving up after {} errors at {:.2f}/sec since {}", crashes,
                              average->Value(), FormatTime(overRateSince)));
    }

    if (opts.PrintStack) {
      std::string text;
      std::string stack;
      describe(failure, &text, &stack);
      const std::tm tm = localTime(clk.Now());
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
      report(fmt::format("{}[robustly] {}\n{}\n", stamp, text, stack));
    }
    if (opts.RetryDelay.count() > 0) {
      clk.SleepFor(opts.RetryDelay);
    }
  }
}

}  // namespace qz::robustly
