/*
 * Turns each call on a host's agents into one HTTP request and the answer into records. A method
 * builds the path, escaping the names in it, and goes through MakeRequest or SendJson; where the
 * caller wants data, a decoder fills a local record by reference. The decoder must have run by the
 * time that call returns, because WithData then moves the record into the result. The methods
 * share nothing but the client pointer, so the client must outlive the service.
 */
#include "api_client/agents.h"

#include <string>
#include <utility>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

namespace {

// The path of an agent of a host. Both parts are escaped so that no name can change which
// resource a call addresses.
std::string agentPath(std::uint64_t host, std::string_view agent) {
  // The host is plain digits and needs no escaping. An agent named "a/b" on host 7 gives
  // "/hosts/7/agents/a%2Fb", so the slash does not start a new segment.
  return "/hosts/" + std::to_string(host) + "/agents/" + internal::PathEscape(agent);
}

}  // namespace

ApiResult<std::vector<Agent>> AgentsService::List(std::uint64_t host,
                                                  std::string_view binSet) const {
  std::string path = "/hosts/" + std::to_string(host) + "/agents";
  if (!binSet.empty()) {
    // The query is part of the path here, so MakeRequest gets null for its parameters:
    // buildQueryString would begin them with a second "?". A binSet of "a b" becomes
    // "?binSet=a+b".
    path += "?binSet=" + internal::QueryEscape(binSet);
  }
  std::vector<Agent> agents;
  auto outcome = internal::MakeRequest(
      *client_, "GET", path, nullptr, {},
      [&agents](const internal::Json& doc) { internal::ReadDataList(doc, agents); });
  // Client::makeRequest also decodes the JSON body of an error status such as 404, so the list may
  // have been filled although the outcome carries an error; the outcome tells whether the call
  // worked.
  return internal::WithData(std::move(agents), std::move(outcome));
}

ApiResult<StringMap> AgentsService::Put(std::uint64_t host,
                                        const std::vector<Agent>& agents) const {
  StringMap answer;
  auto outcome =
      internal::SendJson(*client_, "PUT", "/hosts/" + std::to_string(host) + "/agents", agents,
                         [&answer](const internal::Json& doc) { internal::ReadJson(doc, answer); });
  return internal::WithData(std::move(answer), std::move(outcome));
}

ApiResult<void> AgentsService::CheckIn(std::uint64_t host, std::string_view agent,
                                       const AgentStatus& status) const {
  return internal::SendJson(*client_, "POST", agentPath(host, agent) + "/checkin", status);
}

ApiResult<std::vector<Command>> AgentsService::ListCommands(std::uint64_t host,
                                                            std::string_view agent) const {
  std::vector<Command> commands;
  auto outcome = internal::MakeRequest(
      *client_, "GET", agentPath(host, agent) + "/commands", nullptr, {},
      [&commands](const internal::Json& doc) { internal::ReadDataList(doc, commands); });
  return internal::WithData(std::move(commands), std::move(outcome));
}

ApiResult<void> AgentsService::UpdateCommand(std::uint64_t host, std::string_view agent,
                                             const Command& command) const {
  // The Id in the path comes from the record being sent, so the caller picks the command to update
  // by setting command.Id.
  return internal::SendJson(
      *client_, "PUT", agentPath(host, agent) + "/commands/" + std::to_string(command.Id), command);
}

ApiResult<StringMap> AgentsService::SetConfig(std::uint64_t host, std::string_view agent,
                                              const StringMap& settings) const {
  StringMap answer;
  auto outcome =
      internal::SendJson(*client_, "PUT", agentPath(host, agent) + "/config", settings,
                         [&answer](const internal::Json& doc) { internal::ReadJson(doc, answer); });
  return internal::WithData(std::move(answer), std::move(outcome));
}

ApiResult<StringMap> AgentsService::GetConfig(std::uint64_t host, std::string_view agent) const {
  // The service takes an empty object with this GET; a server that ignores GET bodies answers
  // as it would without one.
  StringMap config;
  auto outcome = internal::MakeRequest(
      *client_, "GET", agentPath(host, agent) + "/config", nullptr, internal::JsonBody{"{}"},
      [&config](const internal::Json& doc) { internal::ReadJson(doc, config); });
  return internal::WithData(std::move(config), std::move(outcome));
}

ApiResult<StringMap> AgentsService::GetCurrentConfig(std::uint64_t host,
                                                     std::string_view agent) const {
  StringMap config;
  auto outcome = internal::MakeRequest(
      *client_, "GET", agentPath(host, agent) + "/config/current", nullptr,
      internal::JsonBody{"{}"},
      [&config](const internal::Json& doc) { internal::ReadJson(doc, config); });
  return internal::WithData(std::move(config), std::move(outcome));
}

ApiResult<void> AgentsService::ReportConfig(std::uint64_t host, std::string_view agent,
                                            const ConfigData& data) const {
  // The answer is a dictionary that nothing uses; it is read and dropped.
  return internal::SendJson(*client_, "PUT", agentPath(host, agent) + "/config/current?version=1",
                            data, [](const internal::Json&) {});
}

ApiResult<void> AgentsService::SendLog(std::uint64_t host, std::string_view agent, std::int64_t id,
                                       std::unique_ptr<http::Reader>&& source) const {
  // The source moves into the stream, which asks for compression. Client::makeRequest compresses
  // it only if the client has gzip enabled too, and then holds the whole compressed log in memory
  // before sending. With no decoder, the answer's body is not read.
  return internal::MakeRequest(*client_, "POST",
                               agentPath(host, agent) + "/log?id=" + std::to_string(id), nullptr,
                               stream(std::move(source), "text/plain", true), nullptr);
}

ApiResult<void> AgentsService::SendProfile(std::uint64_t host, std::string_view agent,
                                           std::string_view profileType,
                                           std::string_view bytes) const {
  // Base64 text has no character that JSON must escape, so putting quotes around it is enough: the
  // bytes abc are sent as "YWJj", quotes included.
  return internal::MakeRequest(
      *client_, "POST", agentPath(host, agent) + "/profiles/" + internal::PathEscape(profileType),
      nullptr, internal::JsonBody{"\"" + internal::Base64(bytes) + "\""}, nullptr);
}

}  // namespace qz::api_client
