/*
 * Posts an event as JSON through SendJson; no decoder is given, so the answer's body is not read.
 */
#include "api_client/events.h"

#include <utility>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

ApiResult<void> EventsService::Create(const Event& event) const {
  return internal::SendJson(*client_, "POST", "/events", event);
}

}  // namespace qz::api_client
