#pragma once

// The hosts resource of the service API: hosts, their configuration, the credentials stored
// for connecting to their databases, and the server settings the agent reports.
//
// HostsService is a handle on the client that made it; safe to use from any task for as long
// as the client lives.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_client/agents.h"
#include "api_client/records/hosts.h"
#include "api_client/records/internal/json.h"
#include "api_client/records/response.h"
#include "core/error/error.h"

namespace qz::api_client {

class Client;

// One filter of a host listing: each entry becomes a query parameter, its value written as a
// decimal or as the text.
using HostFilter = std::map<std::string, std::variant<std::string, std::int64_t, std::uint64_t>>;

// The error of a credentials call with an empty type.
inline const Error ErrEmptyHostType("empty host type");

class HostsService {
 public:
  explicit HostsService(const Client& client) : client_(&client) {}

  // GET /hosts with the body {} and the parameters of every filter, a later filter overriding
  // an earlier one on the same key.
  ApiResult<std::vector<Host>> List(const std::vector<HostFilter>& filters = {}) const;
  // POST /hosts with the host; the answer is the created host.
  ApiResult<Host> Create(const Host& host) const;
  // GET /hosts/{host}/config.
  ApiResult<StringMap> GetConfig(std::uint64_t host) const;
  // GET /hosts/{host}/credentials?type={type} with the body {}: credential key -> value. An
  // empty type sends nothing and fails with ErrEmptyHostType.
  ApiResult<StringMap> GetCredentials(std::uint64_t host, std::string_view type) const;
  // PUT /hosts/{host}/credentials?type={type} with the credentials; an empty type as above.
  ApiResult<void> SetCredentials(std::uint64_t host, std::string_view type,
                                 const StringMap& credentials) const;
  // PUT /hosts/{host} with any JSON value.
  ApiResult<void> ModifyProperties(std::uint64_t host, const internal::Json& properties) const;
  // PUT /hosts/{host}/variables with the server's settings.
  ApiResult<void> ReportVariables(std::uint64_t host, const StringMap& variables) const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
