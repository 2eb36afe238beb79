#pragma once

// The events resource of the service API. EventsService is a handle on the client that made
// it; safe to use from any task for as long as the client lives.

#include "api_client/records/event.h"
#include "api_client/records/response.h"

namespace qz::api_client {

class Client;

class EventsService {
 public:
  explicit EventsService(const Client& client) : client_(&client) {}

  // POST /events with the event. An event whose Duration or Score is NaN or infinite has no
  // JSON form: the call fails with the encoding error and sends nothing.
  ApiResult<void> Create(const Event& event) const;

 private:
  const Client* client_;
};

}  // namespace qz::api_client
