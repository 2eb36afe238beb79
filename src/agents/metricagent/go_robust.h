#pragma once

// Starting the agent's long-running tasks under the restart runner.

#include <functional>

#include "agents/metricagent/settings.h"
#include "robustly/robustly.h"

namespace qz::metricagent {

// The restart runner's options made from the settings "robust-rate" and "robust-timeout", with
// stack traces printed.
robustly::RunOptions RunOptionsFrom(const RobustSettings& robust);

// The restart runner's options for every task the agent starts: RunOptionsFrom the default
// settings until the option set-up fills them from the parsed ones, before any task starts;
// afterwards they are only read.
extern robustly::RunOptions robustlyOptions;

// GoRobust starts fn as a new task under the restart runner and returns at once. The options
// are copied when the task starts. When the runner gives up, the task reports why on standard
// error and ends the process with status 2.
void GoRobust(std::function<void()> fn);

}  // namespace qz::metricagent
