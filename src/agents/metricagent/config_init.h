#pragma once

// The agent's option set and start-up checks. ConfigInit registers every option on the
// configuration set, parses the command line, the environment and the configuration files,
// answers the informational options, enforces the required ones, restricts the process to
// one processor, points the API client at the service and sets up the network, applies the
// configuration stored at the service, sets up logging, refuses an aggregator address and
// protocol that the sender cannot serve together, takes the single-instance lock, announces
// the start, starts termination handling, starts the profile upload when asked, and hands the
// configuration report, the first check-in and the start-up event to a task on the task loop,
// which sends them in that order while start-up goes on. Of the service's answers only the stored
// configuration, which can change the options, is waited for (as long as its request may take). It
// runs once on the main thread, with the runtime's loop running, before any other task starts; it
// ends the process on the informational options (status 0) and on every fatal condition (status 1).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/metricagent/go_robust.h"
#include "agents/signals/signals.h"
#include "api_client/api_client.h"
#include "api_client/records/agents.h"
#include "api_client/records/response.h"
#include "config/config.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::metricagent {

// RegisterOptions hides the hidden options and registers the agent's options in their fixed
// order, with their variables' current values as defaults. Exposed for the documentation
// generator and for tests; ConfigInit calls it.
void RegisterOptions();

// What the entry gives the option set-up besides the runtime. Either may be empty.
struct StartHooks {
  // Runs once the options are parsed and the required ones checked (host-id, run-dir and
  // api-token known), before any call to the service: the entry opens its status endpoint
  // there.
  std::function<void()> onOptionsChecked;
  // The shutdown procedure the termination handling runs on the task loop beside the shutdown
  // event.
  agents::signals::ShutdownProc shutdown;
};

void ConfigInit(Runtime& runtime, const std::string& buildDescription, StartHooks hooks = {});

// ApiClient is the one client of the service API, made by ConfigInit from the api-token
// option; null before. Tasks started after ConfigInit may read it freely.
std::shared_ptr<api_client::Client> ApiClient();

// What start-up needs of the service, each call as the agents resource of the API client makes
// it: the configuration stored for the agent, and the report of its effective configuration.
using GetConfigFunc = std::function<api_client::ApiResult<api_client::StringMap>(
    uint64_t host, std::string_view agent)>;
using ReportConfigFunc = std::function<api_client::ApiResult<void>(
    uint64_t host, std::string_view agent, const api_client::ConfigData& data)>;

// ApplyStoredConfig fetches the configuration stored for this agent at the service and applies
// it to every option that no local source has set. Nothing is fetched when fetch-config is
// off; a failed fetch is logged ("failed to get config from the API: ERROR") and changes
// nothing.
void ApplyStoredConfig(const GetConfigFunc& get);

// ReportConfigCall makes the call that sends the configuration report (see ReportedConfig)
// and logs a failure ("can't report config to API: ERROR"); empty when fetch-config is off.
// The report is taken when the call is made, not when it runs: the call owns everything it
// sends, so it may run later on another thread.
std::function<void()> ReportConfigCall(ReportConfigFunc report);

// What start-up tells the service once the options are settled, in this order: the
// configuration report, the first check-in and the startup event. Each call owns its inputs;
// an empty one is skipped. `next` is the first call not yet made. It lives outside the task,
// so that a task restarted after a crash goes on after the call that crashed: each call is
// made once at most, as nothing here is retried.
struct StartupCalls {
  std::vector<std::function<void()>> calls;
  size_t next = 0;
};

// AnnounceStart makes the start-up calls one after the other, each on the pool, a call
// starting when the one before it has ended. A coroutine on the loop, which runs its other
// tasks meanwhile; `next` is read and written on the loop's thread only.
loop::Task<void> AnnounceStart(loop::Loop& loop, loop::BlockingPool& pool,
                               std::shared_ptr<StartupCalls> startup);

// AggregatorCheck refuses what the aggregator sender cannot do with the options given: text
// lines over a local stream socket (an aggregator address that is a path) are not supported.
// The error carries the text the text sender would fail with.
Result<void> AggregatorCheck(bool binaryProtocol, std::string_view aggregatorUri);

// ReportedConfig turns the current option values into the configuration report. A sensitive
// option is flagged, and its value, when it has one, is replaced by "****": the token and
// proxy credentials never leave the host in a report.
api_client::ConfigData ReportedConfig(const config::CurrentOptions& current);

// The steps of ConfigInit that derive values from options, exposed for tests.
Result<std::map<uint64_t, bool>> ParseSampleTextWhitelist(const std::string& text);
std::string LogFilePath(const std::string& dir, const std::string& name, uint64_t host);
// RestrictToOneProcessor pins every task of the process to one processor.
Result<void> RestrictToOneProcessor();

}  // namespace qz::metricagent
