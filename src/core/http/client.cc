/*
 * Turns one request into one round trip through a transport, and the outcome into a response, an
 * error, or both. Do gives the request away when it sends it, so what an error must name is taken
 * from it beforehand. A redirect is only offered to the policy; no second request follows.
 */
#include "core/http/client.h"

#include <utility>

#include "core/gofmt/quote.h"
#include "core/http/internal/text.h"
#include "core/http/url.h"

namespace qz::http {

std::string URLErrorOp(std::string_view method) {
  if (method.empty()) {
    return "";
  }
  return std::string(1, method.front()) + internal::ToLower(method.substr(1));
}

HttpClient::HttpClient(std::shared_ptr<LogTransport> transport, std::chrono::nanoseconds timeout,
                       RedirectPolicy checkRedirect)
    : transport_(std::move(transport)),
      timeout_(timeout),
      checkRedirect_(std::move(checkRedirect)) {}

HttpResult HttpClient::Do(HttpRequest request) const {
  const std::string op = URLErrorOp(request.Method);
  // The URL as the error shows it: without the password of a user part.
  const std::string shownURL = RedactedURL(request.URL);
  // Keeps the original error's kind, so callers can still tell a time-out from a refused
  // connection after the text gains its prefix.
  const auto wrap = [&](const Error& err) {
    return Error(op + " " + gofmt::Quote(shownURL) + ": " + err.Message(), err.Kind());
  };
  const auto transport = transport_ ? transport_ : DefaultTransport();
  auto response = transport->RoundTrip(std::move(request), timeout_);
  if (!response) {
    return {std::nullopt, wrap(response.error())};
  }
  HttpResult result{std::move(*response), std::nullopt};
  const int code = result.Response->StatusCode;
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  // Without a policy or a Location value, a redirect status comes back as an ordinary response
  // with no error.
  if (redirect && checkRedirect_ && !result.Response->Get("Location").empty()) {
    if (auto refused = checkRedirect_(*result.Response)) {
      result.Err = wrap(*refused);
    }
  }
  return result;
}

const HttpClient& DefaultClient() {
  static const HttpClient client(nullptr, kDefaultClientTimeout);
  return client;
}

}  // namespace qz::http
