#include "api_client/ping.h"

#include <utility>

#include "api_client/api_client.h"

namespace qz::api_client {

namespace {

// Only 200 counts: anything else below 300 is turned into the status error too.
ApiResult<void> only200(ApiResult<void>&& outcome) {
  if (!outcome.Err && outcome.Response && outcome.Response->StatusCode != 200) {
    outcome.Err = Error("HTTP Status Code: " + outcome.Response->Status, ErrorKind::kServerReply);
  }
  return std::move(outcome);
}

}  // namespace

ApiResult<void> PingService::Ping() const {
  return only200(internal::MakeRequest(*client_, "HEAD", "/ping", nullptr, {}, nullptr));
}

ApiResult<void> PingService::AuthPing() const {
  return only200(internal::MakeRequest(*client_, "HEAD", "/ping?auth=1", nullptr, {}, nullptr));
}

}  // namespace qz::api_client
