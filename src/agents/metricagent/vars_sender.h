#pragma once

// The variables sender: reports every settings table the configuration collector hands over
// to the service, under the agent's host. Its health goes to the task table as
// "sendVarsToAPI". Runs as one task until the vars queue is closed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "api_client/records/response.h"
#include "core/chans/chans.h"

namespace qz::metricagent {

using VarsTable = std::map<std::string, std::string>;

// Reports one table for a host: the hosts resource's ReportVariables in the agent.
using ReportVariablesFunc =
    std::function<api_client::ApiResult<void>(uint64_t host, const VarsTable& vars)>;

void SendVarsToAPI(chans::Chan<VarsTable>& vars, const ReportVariablesFunc& report, uint64_t host);

}  // namespace qz::metricagent
