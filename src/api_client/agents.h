#pragma once

// The agents of a host as the service API sees them: check-in, remote configuration,
// commands, log and profile uploads, and the records these calls exchange.
//
// Records are plain values. Lists and dictionaries that the JSON form always carries are
// optional here: an absent one is written as null, a present empty one as [] or {}.
// AgentsService is a handle on the client that made it; it holds nothing else and is safe to
// use from any task for as long as the client lives.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records/agents.h"
#include "api_client/records/response.h"
#include "core/http/message.h"

namespace qz::api_client {

class Client;

class AgentsService {
 public:
  explicit AgentsService(const Client& client) : client_(&client) {}

  // GET /hosts/{host}/agents, with ?binSet=... when binSet is not empty.
  ApiResult<std::vector<Agent>> List(std::uint64_t host, std::string_view binSet = "") const;
  // PUT /hosts/{host}/agents with the list; the answer is a dictionary.
  ApiResult<StringMap> Put(std::uint64_t host, const std::vector<Agent>& agents) const;
  // POST /hosts/{host}/agents/{agent}/checkin with the status.
  ApiResult<void> CheckIn(std::uint64_t host, std::string_view agent,
                          const AgentStatus& status) const;
  // GET /hosts/{host}/agents/{agent}/commands.
  ApiResult<std::vector<Command>> ListCommands(std::uint64_t host, std::string_view agent) const;
  // PUT /hosts/{host}/agents/{agent}/commands/{command.Id} with the command.
  ApiResult<void> UpdateCommand(std::uint64_t host, std::string_view agent,
                                const Command& command) const;
  // PUT /hosts/{host}/agents/{agent}/config with the settings.
  ApiResult<StringMap> SetConfig(std::uint64_t host, std::string_view agent,
                                 const StringMap& settings) const;
  // GET /hosts/{host}/agents/{agent}/config with the body {}: the stored option values.
  ApiResult<StringMap> GetConfig(std::uint64_t host, std::string_view agent) const;
  // GET /hosts/{host}/agents/{agent}/config/current with the body {}.
  ApiResult<StringMap> GetCurrentConfig(std::uint64_t host, std::string_view agent) const;
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1 with the configuration.
  ApiResult<void> ReportConfig(std::uint64_t host, std::string_view agent,
                               const ConfigData& data) const;
  // POST /hosts/{host}/agents/{agent}/log?id={id}: the source as text/plain, gzip-compressed.
  // The source is closed whatever happens.
  ApiResult<void> SendLog(std::uint64_t host, std::string_view agent, std::int64_t id,
                          std::unique_ptr<http::Reader>&& source) const;
  // POST /hosts/{host}/agents/{agent}/profiles/{profileType}: the bytes as one JSON string in
  // Base64.
  ApiResult<void> SendProfile(std::uint64_t host, std::string_view agent,
                              std::string_view profileType, std::string_view bytes) const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
