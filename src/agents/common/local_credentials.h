#pragma once

// Credentials given to an agent on its host instead of being stored at the service: systemd
// hands them to the agent's unit as a file in the directory it names in CREDENTIALS_DIRECTORY
// (LoadCredential= or LoadCredentialEncrypted=), readable by the agent's process alone and
// never on a disk that the agent's user could read otherwise.
//
// The file holds one JSON object with the keys of stored credentials ("host", "port", "pass",
// "user", "socket", "tls", ...): text values, a JSON number or boolean read as its text, null
// as empty text; any other key is carried along as stored credentials carry it. A list or an
// object as a value is refused, as is anything that is not one JSON object. The file is read
// once, at start-up; no error text quotes its content, so no password reaches a log line.
//
// Pure functions of their arguments and the environment; safe to call from any task.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/endpoints.h"
#include "core/error/error.h"

namespace qz::common {

// The environment variable in which systemd names the directory of a unit's credentials.
inline constexpr std::string_view kCredentialsDirectoryEnv = "CREDENTIALS_DIRECTORY";

// The "source" of credentials read from the host: scored and reported as credentials entered
// for the host are.
inline constexpr std::string_view kLocalCredentialSource = "local";

// The largest credentials file read; credentials take a few hundred bytes.
inline constexpr size_t kMaxCredentialsFileBytes = 64 * 1024;

// ParseLocalCredentials reads the JSON text of a credentials file. Its errors say what is
// wrong and where ("not valid JSON at line 2, column 9", "the value of \"port\" is a list")
// and never quote the text.
Result<Endpoint> ParseLocalCredentials(std::string_view text);

// LocalCredentialsPath is the path of credential `name` in the directory `dir` names, or
// nothing when `dir` is null or empty.
std::optional<std::string> LocalCredentialsPath(const char* dir, std::string_view name);

// ReadLocalCredentials reads the credentials file at `path`: nothing when there is no such
// file or it holds an empty object, the credentials otherwise. A file that cannot be read (not
// a regular file, no right to read it, larger than kMaxCredentialsFileBytes) or parsed is an
// error "credentials file PATH: REASON".
Result<std::optional<Endpoint>> ReadLocalCredentials(const std::string& path);

}  // namespace qz::common
