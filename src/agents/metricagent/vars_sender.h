#pragma once

// The variables sender: reports every settings table the configuration collector hands over
// to the service, under the agent's host. Its health goes to the task table as
// "sendVarsToAPI". Runs as one task of an event loop (core/loop) until the vars queue is
// closed; the collector may send from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::metricagent {

using VarsTable = std::map<std::string, std::string>;

// Reports one table for a host: the hosts resource's ReportVariables in the agent.
using ReportVariablesFunc =
    std::function<api_client::ApiResult<void>(uint64_t host, const VarsTable& vars)>;

// SendVarsToAPI waits on the loop for each table and reports it through `report`, which runs
// on a thread of `pool` (one call at a time), so it must be safe to call from there. The
// queue and report must outlive the task.
loop::Task<void> SendVarsToAPI(loop::Loop& loop, loop::BlockingPool& pool,
                               chans::Chan<VarsTable>& vars, const ReportVariablesFunc& report,
                               uint64_t host);

}  // namespace qz::metricagent
