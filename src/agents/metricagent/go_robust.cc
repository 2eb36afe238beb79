#include "agents/metricagent/go_robust.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/panic/panic.h"

namespace qz::metricagent {

robustly::RunOptions RunOptionsFrom(const RobustSettings& robust) {
  return {.RateLimit = robust.robustnessRatePerSec,
          .Timeout = robust.robustnessTimeout,
          .PrintStack = true};
}

robustly::RunOptions robustlyOptions = RunOptionsFrom(RobustSettings{});

void GoRobust(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    const robustly::RunOptions opts = robustlyOptions;
    try {
      robustly::Run(fn, opts);
    } catch (const Panic& p) {
      std::fprintf(stderr, "panic: %s\n\n%s", p.what(), p.Stack().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
  }).detach();
}

}  // namespace qz::metricagent
