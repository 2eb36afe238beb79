#pragma once

// The ping resource of the service API: is it there, and does it accept the token. PingService
// is a handle on the client that made it; safe to use from any task for as long as the client
// lives.

#include "api_client/records/response.h"

namespace qz::api_client {

class Client;

class PingService {
 public:
  explicit PingService(const Client& client) : client_(&client) {}

  // HEAD /ping and HEAD /ping?auth=1. Only status 200 is success; any other status fails with
  // "HTTP Status Code: " and the status text.
  ApiResult<void> Ping() const;
  ApiResult<void> AuthPing() const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
