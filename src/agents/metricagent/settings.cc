/*
 * Serves the process settings from one function-local static, built on first use, even during
 * static initialisation.
 */
#include "agents/metricagent/settings.h"

#include <re2/re2.h>

#include "api_client/api_client.h"

namespace qz::metricagent {

std::string DefaultApiUri() { return std::string(api_client::kDefaultBaseURI); }

Settings& Current() {
  static Settings s;
  return s;
}

void ResetSettings() { Current() = Settings{}; }

}  // namespace qz::metricagent
