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

#include "api_client/response.h"
#include "core/http/message.h"

namespace qz::api_client {

class Client;

// The health of one task in a check-in.
struct AgentTaskStatus {
  std::string Name{};    // "name"
  std::string Status{};  // "status": a state word such as "OK" or "Error"
  std::string Event{};   // "event": what last changed the state, often empty
  std::uint32_t Ts = 0;  // "ts": when the state was last set

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// The body of a check-in.
struct AgentStatus {
  std::int64_t Pid = 0;                                 // "pid"
  std::string Version{};                                // "version"
  std::uint32_t Started = 0;                            // "started"
  std::string Sha{};                                    // "sha": the source revision
  std::uint32_t Ts = 0;                                 // "ts": when this status was taken
  std::optional<std::vector<AgentTaskStatus>> Tasks{};  // "tasks"

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// An agent as the API describes it; the keys are the field names in lower camel case
// ("agent", "osHost", ..., "cdnPath", ..., "lastSeen").
struct Agent {
  std::string Agent{};
  std::uint64_t OsHost = 0;
  std::uint64_t TargetHost = 0;
  std::string Version{};
  std::string CurrentVersion{};
  std::string CDNPath{};
  std::string Checksum{};
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  std::int64_t CommandsPending = 0;
  std::string Status{};
  std::uint32_t LastSuccessTs = 0;
  std::uint32_t LastErrorTs = 0;
  std::string LastErrorDesc{};
  std::string LastErrorEvent{};
  std::uint32_t LastSeen = 0;

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

// A command queued for an agent: "id", "command", "result".
struct Command {
  std::uint64_t Id = 0;
  std::string Command{};
  std::string Result{};

  friend bool operator==(const struct Command&, const struct Command&) = default;
};

// One reported option: "Value" and "Sensitive" (the keys are the field names).
struct ConfigElem {
  std::string Value{};
  bool Sensitive = false;

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// The agent's effective configuration: {"Elems": {option name: ConfigElem}}.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems{};

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

using StringMap = std::map<std::string, std::string>;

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
