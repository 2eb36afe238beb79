/*
 * Turns each host operation into one request to a path under /hosts. Calls that send a record or
 * map go through SendJson, which encodes it first; the reading calls use MakeRequest directly.
 * Where data comes back, a decoder fills a local record by reference, and WithData joins that
 * record to the request's outcome.
 */
#include "api_client/hosts.h"

#include <string>
#include <utility>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

namespace {

std::string hostPath(std::uint64_t host) { return "/hosts/" + std::to_string(host); }

// The type is escaped here because it goes straight into the path text rather than through Params:
// "a b&c" becomes "type=a+b%26c" and cannot start a second parameter.
std::string credentialsPath(std::uint64_t host, std::string_view type) {
  return hostPath(host) + "/credentials?type=" + internal::QueryEscape(type);
}

}  // namespace

ApiResult<std::vector<Host>> HostsService::List(const std::vector<HostFilter>& filters) const {
  Params params;
  for (const HostFilter& filter : filters) {
    for (const auto& [key, value] : filter) {
      // Both integer types take the to_string branch, so -5 becomes "-5". Values are stored
      // unescaped because buildQueryString escapes them; doing it here as well would escape them
      // twice.
      params[key] = std::visit(
          [](const auto& v) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
              return v;
            } else {
              return std::to_string(v);
            }
          },
          value);
    }
  }
  std::vector<Host> hosts;
  auto outcome = internal::MakeRequest(
      *client_, "GET", "/hosts", &params, internal::JsonBody{"{}"},
      [&hosts](const internal::Json& doc) { internal::ReadDataList(doc, hosts); });
  // The list is moved out only after the request has returned, as the decoder writes into it.
  // Decoding happens whatever the status, so Data may be filled even when Err is set; callers must
  // check Err first.
  return internal::WithData(std::move(hosts), std::move(outcome));
}

ApiResult<Host> HostsService::Create(const Host& host) const {
  Host created;
  auto outcome = internal::SendJson(
      *client_, "POST", "/hosts", host,
      [&created](const internal::Json& doc) { internal::ReadJson(doc, created); });
  return internal::WithData(std::move(created), std::move(outcome));
}

ApiResult<StringMap> HostsService::GetConfig(std::uint64_t host) const {
  StringMap config;
  // The empty braces select the variant's first alternative, no body at all, unlike the JSON text
  // "{}" that List and GetCredentials send.
  auto outcome = internal::MakeRequest(
      *client_, "GET", hostPath(host) + "/config", nullptr, {},
      [&config](const internal::Json& doc) { internal::ReadJson(doc, config); });
  return internal::WithData(std::move(config), std::move(outcome));
}

ApiResult<StringMap> HostsService::GetCredentials(std::uint64_t host, std::string_view type) const {
  if (type.empty()) {
    // Only Err is set; Data and Response keep their defaults.
    return {.Err = ErrEmptyHostType};
  }
  StringMap credentials;
  auto outcome = internal::MakeRequest(
      *client_, "GET", credentialsPath(host, type), nullptr, internal::JsonBody{"{}"},
      // Keys such as "tls" and "port" may come as a JSON boolean or number.
      [&credentials](const internal::Json& doc) { internal::ReadScalarMap(doc, credentials); });
  return internal::WithData(std::move(credentials), std::move(outcome));
}

ApiResult<void> HostsService::SetCredentials(std::uint64_t host, std::string_view type,
                                             const StringMap& credentials) const {
  if (type.empty()) {
    return {.Err = ErrEmptyHostType};
  }
  return internal::SendJson(*client_, "PUT", credentialsPath(host, type), credentials);
}

ApiResult<void> HostsService::ModifyProperties(std::uint64_t host,
                                               const internal::Json& properties) const {
  return internal::SendJson(*client_, "PUT", hostPath(host), properties);
}

ApiResult<void> HostsService::ReportVariables(std::uint64_t host,
                                              const StringMap& variables) const {
  return internal::SendJson(*client_, "PUT", hostPath(host) + "/variables", variables);
}

}  // namespace qz::api_client
