#pragma once

// The agent's option set and start-up checks. ConfigInit registers every option on the
// configuration set, parses the command line, the environment and the configuration files,
// answers the informational options, enforces the required ones, restricts the process to
// one processor, points the API client at the service and sets up the network, applies the
// configuration stored at the service, sets up logging, takes the single-instance lock,
// announces the start, starts termination handling, reports the configuration, starts the
// profile upload when asked, and checks in with the start-up event.
// It runs once on the entry's task before any other task starts; it ends the process on the
// informational options (status 0) and on every fatal condition (status 1).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/signals/signals.h"
#include "api_client/api_client.h"
#include "api_client/records/agents.h"
#include "api_client/records/response.h"
#include "config/config.h"
#include "core/error/error.h"

namespace qz::metricagent {

// RegisterOptions hides the hidden options and registers the agent's options in their fixed
// order, with their variables' current values as defaults. Exposed for the documentation
// generator and for tests; ConfigInit calls it.
void RegisterOptions();

void ConfigInit(const std::string& buildDescription);

// ApiClient is the one client of the service API, made by ConfigInit from the api-token
// option; null before. Tasks started after ConfigInit may read it freely.
std::shared_ptr<api_client::Client> ApiClient();

// SignalHandler is the shutdown procedure the termination handling runs beside the shutdown
// event. The entry sets it before ConfigInit, which hands it over when it starts the
// termination handling; it may stay empty.
inline agents::signals::ShutdownProc SignalHandler;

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

// ReportConfig sends the configuration report (see ReportedConfig) when fetch-config is on,
// logging a failure ("can't report config to API: ERROR").
void ReportConfig(const ReportConfigFunc& report);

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
