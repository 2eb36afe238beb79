#pragma once

// The qz-status command: asks the running qz-redis-metrics agent on this host how it is doing,
// through the agent's status socket (agents/board/endpoint.h), and prints the answer as a
// readable table or, with --json, as the agent's JSON reply itself.
//
// Exit statuses: 0 when the agent answered, 1 when no agent answered (the message says why:
// no socket, connection refused, permission denied, no answer in time, an error reply), 2 for
// a usage error.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace qz::status_tool {

// Run executes the command with `args` (without the program name).
int Run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// Query sends "status" to the socket at path and returns the reply, all within `timeout`.
Result<std::string> Query(const std::string& path, std::chrono::milliseconds timeout);

// FindHostIds lists the host IDs of the agent sockets under runDir/status.
std::vector<uint64_t> FindHostIds(const std::string& runDir);

// FormatTable renders a status reply for people.
std::string FormatTable(const nlohmann::json& reply);

// TaskStateWords says a task's health word as an operator reads it: "OK" is "running",
// "Started" is "waiting: no success yet", "Error" is "failed, trying again", "ExitedOK" is
// "finished", and so on; an unknown word is shown as it is. The agent's check-in sends the
// words themselves.
std::string TaskStateWords(std::string_view state);

// FormatUptime writes seconds as "1h02m03s", "2m03s" or "3s".
std::string FormatUptime(int64_t seconds);

// FormatTime writes seconds since the Unix epoch as UTC ISO 8601: "2026-12-15T12:00:01Z".
std::string FormatTime(int64_t unixSeconds);

}  // namespace qz::status_tool
