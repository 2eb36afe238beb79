#pragma once

// The pieces of a request that the resource calls hand to the client core: byte-stream
// bodies, the query suffix, and the escapes for texts put into a path or a query.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api_client/records/internal/records_json.h"
#include "api_client/records/response.h"
#include "core/error/error.h"
#include "core/http/message.h"

namespace qz::api_client {

class Client;

// stream is a request body sent as bytes rather than as JSON: its source, the Content-Type
// to send, and whether to compress it (when the client allows). Reading it reads the source;
// closing it closes the source. Owned by the request it belongs to.
class stream final : public http::Reader {
 public:
  stream(std::unique_ptr<http::Reader>&& source, std::string contentType, bool gzipIt)
      : source_(std::move(source)), contentType_(std::move(contentType)), gzipIt_(gzipIt) {}

  Result<std::size_t> Read(std::span<char> buf) override { return source_->Read(buf); }
  Result<void> Close() override { return source_->Close(); }

  const std::string& contentType() const { return contentType_; }
  bool gzipIt() const { return gzipIt_; }

 private:
  std::unique_ptr<http::Reader> source_;
  std::string contentType_;
  bool gzipIt_;
};

// readOnceCloser closes its source on the first Close only, however often it is closed.
class readOnceCloser final : public http::Reader {
 public:
  explicit readOnceCloser(std::unique_ptr<http::Reader>&& source) : source_(std::move(source)) {}

  Result<std::size_t> Read(std::span<char> buf) override { return source_->Read(buf); }
  Result<void> Close() override {
    if (closed_) {
      return {};
    }
    closed_ = true;
    return source_->Close();
  }

 private:
  std::unique_ptr<http::Reader> source_;
  bool closed_ = false;
};

// StringReader reads a text it owns.
class StringReader final : public http::Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

// streamJson encodes a value as compact JSON (no line feed after it) and makes it a stream
// of "application/json" to be compressed, or fails with the encoding error.
template <class T>
Result<stream> streamJson(const T& value) {
  auto text = internal::MarshalJson(value);
  if (!text) {
    return std::unexpected(text.error());
  }
  return stream(std::make_unique<StringReader>(std::move(*text)), "application/json", true);
}

using Params = std::map<std::string, std::string>;

// buildQueryString is "" for no or empty parameters, otherwise "?" and the pairs in key order,
// each key and value escaped as QueryEscape does, joined by "&".
std::string buildQueryString(const Params* params);

namespace internal {

// JsonBody is a request body already encoded as JSON, without its final line feed.
struct JsonBody {
  std::string text;
};

// A request has no body, a byte stream, or a JSON body.
using RequestBody = std::variant<std::monostate, stream, JsonBody>;

// Decoder fills a call's record from the decoded response body.
using Decoder = std::function<void(const Json&)>;

// MakeRequest is the one request operation of the resource calls (see Client). `path` starts
// with "/" and may hold a query already; `params` (may be null) add a query suffix. With a
// decoder the response body is read and, when it is JSON, handed to it whatever the status;
// without one the body is not read.
ApiResult<void> MakeRequest(const Client& client, std::string_view method, std::string_view path,
                            const Params* params, RequestBody body, const Decoder& decode);

// WithData joins the data a call decoded to the outcome of its request.
template <class T>
ApiResult<T> WithData(T data, ApiResult<void>&& outcome) {
  return ApiResult<T>{.Data = std::move(data),
                      .Response = std::move(outcome.Response),
                      .Err = std::move(outcome.Err)};
}

// SendJson is MakeRequest with `value` encoded as the JSON body; a value that has no JSON form
// fails the call with the encoding error before anything is sent.
template <class T>
ApiResult<void> SendJson(const Client& client, std::string_view method, std::string_view path,
                         const T& value, const Decoder& decode = nullptr) {
  auto body = MarshalJson(value);
  if (!body) {
    return {.Err = body.error()};
  }
  return MakeRequest(client, method, path, nullptr, JsonBody{std::move(*body)}, decode);
}

// QueryEscape keeps letters, digits and "-_.~", writes a space as "+" and every other byte
// as %XX.
std::string QueryEscape(std::string_view s);

// PathEscape makes a text one path segment: letters, digits, "-_.~" and "$&+:=@" are kept,
// every other byte (the "/" included) becomes %XX.
std::string PathEscape(std::string_view s);

}  // namespace internal
}  // namespace qz::api_client
