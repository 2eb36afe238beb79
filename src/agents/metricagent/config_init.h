#pragma once

// The agent's option set and start-up checks. ConfigInit registers every option on the
// configuration set, parses the command line, the environment and the configuration files,
// answers the informational options, enforces the required ones, restricts the process to
// one processor, sets up logging, takes the single-instance lock and announces the start.
// It runs once on the entry's task before any other task starts; it ends the process on the
// informational options (status 0) and on every fatal condition (status 1).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace qz::metricagent {

// RegisterOptions hides the hidden options and registers the agent's options in their fixed
// order, with their variables' current values as defaults. Exposed for the documentation
// generator and for tests; ConfigInit calls it.
void RegisterOptions();

void ConfigInit(const std::string& buildDescription);

// The steps of ConfigInit that derive values from options, exposed for tests.
Result<std::map<uint64_t, bool>> ParseSampleTextWhitelist(const std::string& text);
std::string LogFilePath(const std::string& dir, const std::string& name, uint64_t host);
// RestrictToOneProcessor pins every task of the process to one processor.
Result<void> RestrictToOneProcessor();

}  // namespace qz::metricagent
