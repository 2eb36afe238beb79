#pragma once

// The client of the service API. One Client is made at start-up and shared by every task
// that talks to the service; each call goes through one request operation that builds the URL
// (BaseURI, "/", ApiVersion, the resource path, the query), adds the client's headers (the
// bearer token among them), encodes the body (JSON followed by one line feed, or a byte
// stream sent chunked or gzip-compressed), sends it within the time-out, refuses redirects,
// maps a status above 299 to the error "HTTP Status Code: " + status text, and decodes the
// response into the call's record whatever the status.
//
// The resources are reached through the client's service handles:
//
//   auto client = api_client::NewClient(token);
//   auto r = client->Events.Create(event);
//   if (!r.Ok()) { log::Warnln("posting event:", *r.Err); }
//
// Nothing here logs and nothing retries: errors are returned, the caller decides. The token
// is sent only in the Authorization header and appears in no error text.
//
// A Client is safe for concurrent use: calls share nothing mutable. Its headers and the
// library settings below are read on every call and must not change once calls are made.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/agents.h"
#include "api_client/events.h"
#include "api_client/hosts.h"
#include "api_client/internal/request.h"
#include "api_client/metrics.h"
#include "api_client/ping.h"
#include "api_client/queries.h"
#include "api_client/records/event.h"
#include "api_client/records/internal/json.h"
#include "api_client/records/response.h"
#include "core/http/client.h"

namespace qz::api_client {

// The service's API address; the agent replaces it by its api-uri option before it makes the
// client.
inline constexpr std::string_view kDefaultBaseURI = "https://api.orvasta.com/api";

// Library settings, read on every call. Set them at start-up, before any call.
inline std::string BaseURI{kDefaultBaseURI};
inline std::string ApiVersion = "v2";
inline constexpr std::string_view libraryVersion = "v0.2.4";
// Told of the error of every failed call, with its method, its resource path (the query left
// out) and the HTTP status of the answer (0 when there was none), on the calling task, before
// the call returns to its caller. Set it at start-up, before any call; may be empty.
inline std::function<void(std::string_view method, std::string_view path, const Error& err,
                          int statusCode)>
    OnCallError;

struct ClientOptions {
  // The transport to use; none: the process's default transport, looked up at each call, so
  // that a client made before the network set-up uses the transport it sets up.
  std::shared_ptr<http::LogTransport> Transport{};
  // The bound on each whole call.
  std::chrono::nanoseconds Timeout = http::kDefaultClientTimeout;
  // The base address for this client instead of BaseURI.
  std::optional<std::string> BaseURI{};
};

class Client {
 public:
  explicit Client(std::string token, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent with every request: Accept, Cache-Control, Pragma, Authorization (Bearer + token) and
  // User-Agent (orvasta-api-client/ + libraryVersion).
  std::map<std::string, std::string> Headers;

  AgentsService Agents;
  EventsService Events;
  HostsService Hosts;
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries;

  // The gzip level of compressed bodies: -1 the compressor's default, 0 to 9, or -2 (Huffman
  // coding only). An invalid level makes every compressed call fail before sending.
  void SetCompressionLevel(int level) { compressionLevel_.store(level); }

 private:
  friend ApiResult<void> internal::MakeRequest(const Client& client, std::string_view method,
                                               std::string_view path, const Params* params,
                                               internal::RequestBody body,
                                               const internal::Decoder& decode);

  // The request operation behind every resource call; see internal::MakeRequest.
  ApiResult<void> makeRequest(std::string_view method, std::string_view path, const Params* params,
                              internal::RequestBody body, const internal::Decoder& decode) const;

  std::string baseURI() const;

  http::HttpClient http_;
  std::string token_;
  std::optional<std::string> baseURI_;
  bool gzipEnabled_ = true;
  std::atomic<int> compressionLevel_{-1};
};

// NewClient makes the client for an API token.
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

}  // namespace qz::api_client
