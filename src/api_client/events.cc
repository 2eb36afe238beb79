#include "api_client/events.h"

#include <utility>

#include "api_client/api_client.h"

namespace qz::api_client {

ApiResult<void> EventsService::Create(const Event& event) const {
  auto body = MarshalEvent(event);
  if (!body) {
    return {.Err = body.error()};
  }
  return internal::MakeRequest(*client_, "POST", "/events", nullptr,
                               internal::JsonBody{std::move(*body)}, nullptr);
}

}  // namespace qz::api_client
