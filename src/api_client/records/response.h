#pragma once

// What every call of the API client gives back: the data decoded from the response, the HTTP
// response itself when one was received, and the error of the call. The data holds whatever
// could be decoded, also when the call failed with an HTTP status error (the service often
// explains the failure in the body).
//
// Plain values; copy and move them freely.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace qz::api_client {

// The fields of a response head under their canonical names, with every value in the order
// received: the same type as the HTTP package's Header, spelt out so that the records need
// nothing of the HTTP stack.
using HeaderFields = std::map<std::string, std::vector<std::string>>;

// ApiResponse is the HTTP response of a call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status{};  // "404 Not Found"
  HeaderFields Header{};
  std::string Body{};  // empty when the call had no record to decode the body into

  // Meta gives, for every header field whose canonical name contains "X-Qz-Meta-", the name
  // without the first occurrence of "X-Qz-Meta-" mapped to the field's first value:
  // x-qz-meta-host-id: 7 gives Host-Id -> 7.
  std::map<std::string, std::string> Meta() const;
};

// ApiResult of a call that decodes data of type T.
template <class T>
struct ApiResult {
  T Data{};
  std::optional<ApiResponse> Response{};  // none when no response was received
  std::optional<Error> Err{};             // none on success

  bool Ok() const { return !Err; }
};

// ApiResult of a call that decodes nothing.
template <>
struct ApiResult<void> {
  std::optional<ApiResponse> Response{};
  std::optional<Error> Err{};

  bool Ok() const { return !Err; }
};

}  // namespace qz::api_client
