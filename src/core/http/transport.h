#pragma once

// The HTTP transport every call of the service API goes through, built on libcurl.
//
// A LogTransport bounds every phase of a request: connecting (30 s by default, name look-up
// included), the TLS handshake (10 s after the TCP connection is up), waiting for the
// response head once the request has been written (30 s), and the whole exchange (the
// caller's time-out). When the whole-exchange time-out fires, the transport cancels the
// request and hands its logger "Cancelling request with uri %q" and "Request with uri %q
// successfully cancelled after %v". It reports nothing else: every other failure is returned
// as an error value, and neither headers nor bodies ever reach the logger.
//
// A LogTransport is safe for concurrent use by any number of tasks: requests share only a
// small pool of idle curl handles (which keep connections alive between requests), guarded by
// a mutex. The process's default transport is swapped atomically; a request that already
// holds the old one finishes on it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/http/message.h"
#include "core/http/proxy.h"
#include "core/http/url.h"
#include "core/sync/mutex.h"

namespace qz::http {

namespace internal {
struct CurlHandles;
struct Exchange;
}  // namespace internal

// Logger receives the transport's warnings, one message at a time.
using Logger = std::function<void(std::string_view)>;

// The settings of a LogTransport. The defaults are those of the service API.
struct TransportOptions {
  std::chrono::milliseconds ConnectTimeout{30'000};  // name look-up and TCP connect
  std::chrono::milliseconds KeepAlive{30'000};       // TCP keep-alive idle time and interval
  std::chrono::milliseconds TLSHandshakeTimeout{10'000};
  std::chrono::milliseconds ResponseHeaderTimeout{30'000};  // after the request is written
  ProxyConfig Proxy;
  // Trust exactly the certificates of this PEM text instead of the operating system's.
  std::optional<std::string> RootsPEM;
  // A response body beyond this size fails the exchange rather than filling the memory.
  std::size_t MaxResponseBodyBytes = 32u << 20;
  // Where the two cancellation warnings go; none: they are dropped.
  Logger Warn;
};

// LogTransport sends HTTP requests over libcurl with the settings it was built with. See the
// file comment for its time-outs, warnings and concurrency.
class LogTransport {
 public:
  explicit LogTransport(TransportOptions options = {});
  ~LogTransport();
  LogTransport(const LogTransport&) = delete;
  LogTransport& operator=(const LogTransport&) = delete;

  // RoundTrip sends `request` and reads the response. `timeout` bounds the whole exchange;
  // when it fires, the request is cancelled with the two warnings. Redirects are returned as
  // they are, never followed. Errors carry the kind of failure (kTimeout, kNetworkDNS,
  // kNetworkRefused, kNetwork) and a text without the request's headers or body.
  Result<HttpResponse> RoundTrip(HttpRequest request, std::chrono::nanoseconds timeout);

  const TransportOptions& Options() const { return options_; }

 private:
  std::unique_ptr<internal::CurlHandles> takeHandles();
  void putHandles(std::unique_ptr<internal::CurlHandles> handles);

  const TransportOptions options_;
  sync::Mutex mu_;
  std::vector<std::unique_ptr<internal::CurlHandles>> idle_ QZ_GUARDED_BY(mu_);
};

// DefaultTransport is the process's default transport: until one is set, one with the
// standard HTTP proxy rule from the environment, the operating system's roots and no logger.
std::shared_ptr<LogTransport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<LogTransport> transport);

}  // namespace qz::http
