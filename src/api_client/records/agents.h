#pragma once

// The records the agents resource exchanges with the service: the check-in, the agent
// description, commands and the configuration report.
//
// Records are plain values. Lists and dictionaries that the JSON form always carries are
// optional here: an absent one is written as null, a present empty one as [] or {}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::api_client {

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

}  // namespace qz::api_client
