#pragma once

// The HTTP client: one call sends a request through a transport within an overall time-out,
// names the method and URL in any transport error, and hands redirects to a policy rather
// than following them.
//
// A client holds no mutable state and is safe for concurrent use by any number of tasks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/http/message.h"
#include "core/http/transport.h"

namespace qz::http {

// The whole-exchange time-out of the default client.
inline constexpr std::chrono::seconds kDefaultClientTimeout{60};

// HttpResult is what a client call gives back: the response when one was received and the
// error when the call failed. Both are set when a response was refused (a redirect).
struct HttpResult {
  std::optional<HttpResponse> Response;
  std::optional<Error> Err;
};

// HttpClient sends requests through a transport (the process's default one, looked up at
// each request, when none is given) within an overall time-out. Transport errors come back as
// `Method "URL": error` ("Post", "Get", ...), the URL without the password of a user part.
// When a redirect policy is given, a response with a redirect status (301, 302, 303, 307,
// 308) and a Location field is handed to it, and the error it returns is the call's error,
// beside the response. Redirects are never followed.
class HttpClient {
 public:
  using RedirectPolicy = std::function<std::optional<Error>(const HttpResponse&)>;

  explicit HttpClient(std::shared_ptr<LogTransport> transport = nullptr,
                      std::chrono::nanoseconds timeout = kDefaultClientTimeout,
                      RedirectPolicy checkRedirect = nullptr);

  HttpResult Do(HttpRequest request) const;

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<LogTransport> transport_;
  std::chrono::nanoseconds timeout_;
  RedirectPolicy checkRedirect_;
};

// DefaultClient is the process's default client: the default transport, 60 s.
const HttpClient& DefaultClient();

// URLErrorOp is the method as it opens a call's error: "Get", "Post", "Put", ...
std::string URLErrorOp(std::string_view method);

}  // namespace qz::http
