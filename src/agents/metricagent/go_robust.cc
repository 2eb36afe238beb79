#include "agents/metricagent/go_robust.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/panic/panic.h"

namespace qz::metricagent {

using namespace std::chrono_literals;

robustly::RunOptions robustlyOptions{.RateLimit = 1, .Timeout = 5s, .PrintStack = true};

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
