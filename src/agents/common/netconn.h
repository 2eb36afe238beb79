#pragma once

// The network set-up of the service API: the one HTTP transport every API call goes through,
// with its time-outs, its proxy choice and its trusted roots, built on libcurl.
//
// NetSetup runs once at start-up. It reads the proxy text (empty: direct connections, with
// the environment's proxy variables ignored; "auto": a SOCKS5 proxy from SOCKS_SERVER,
// ALL_PROXY or all_proxy with the NO_PROXY bypass list, else the standard HTTP proxy
// variables; an http, https, socks or socks5 URL: that proxy), builds a logTransport from it
// and makes that the process's default transport. Clients that were created before NetSetup
// and asked for the default transport pick the new one up on their next request.
//
// A logTransport bounds every phase of a request: connecting (30 s by default, name look-up
// included), the TLS handshake (10 s after the TCP connection is up), waiting for the
// response head once the request has been written (30 s), and the whole exchange (the
// caller's time-out, 60 s for the default client). When the whole-exchange time-out fires,
// the transport cancels the request and logs "Cancelling request with uri %q" and "Request
// with uri %q successfully cancelled after %v". It logs nothing else: every other failure is
// returned as an error value, and neither headers nor bodies ever reach the log.
//
// A logTransport is safe for concurrent use by any number of tasks: requests share only a
// small pool of idle curl handles (which keep connections alive between requests), guarded by
// a mutex. The default transport is swapped atomically; a request that already holds the old
// one finishes on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/addr.h"
#include "core/error/error.h"

namespace qz::common {

// ---- URLs ----

// URL is a parsed URL in the parts the transport and the proxy set-up need. Scheme is lower
// case; Host keeps an optional port and the brackets of an IPv6 literal, as written; the
// path, query and fragment keep their escapes.
struct URL {
  std::string Scheme;
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  bool HasUser = false;
  std::string User;  // unescaped
  bool HasPassword = false;
  std::string Password;  // unescaped
  std::string Host;
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // Hostname is Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // Port is the decimal text after the host, or empty.
  std::string Port() const;
  // RequestURI is what goes into the request line: the path ("/" when empty), with bytes that
  // may not appear there raw escaped, and "?" and the query when there is one.
  std::string RequestURI() const;
};

// ParseURL reads an absolute or relative URL the way the usual URL grammar does and fails
// with `parse "TEXT": REASON` ("first path segment in URL cannot contain colon",
// `invalid port ":x" after host`, "net/url: invalid control character in URL", ...). A
// password in the quoted text is shown as "xxxxx".
Result<URL> ParseURL(std::string_view text);

// ---- proxies ----

// One proxy server.
struct ProxyServer {
  std::string Scheme{};  // "http", "https" or "socks5"
  std::string Host{};    // a name or an IP address, IPv6 without brackets
  std::uint16_t Port = 0;
  bool HasAuth = false;  // send User and Password (user name and password authentication)
  std::string User{};
  std::string Password{};

  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// SOCKS5FromURL makes the SOCKS5 proxy of a "socks://" or "socks5://" URL: a user name and
// optional password in the URL are used for authentication, a host without a port gets port
// 1080. Errors: "proxy: invalid URL" (no scheme or no host), "proxy: unknown scheme: S",
// "proxy: invalid Host H", "proxy: invalid port in H" (a port outside 1 to 65535).
Result<ProxyServer> SOCKS5FromURL(const URL& url);

// PerHost is the bypass list of a proxy taken from the environment: a comma-separated list
// of IP addresses, networks in CIDR notation ("10.0.0.0/8") and zones ("example.com" and
// "*.example.com" both match example.com and every name below it). Matching is by the host
// name or address being dialled, without the port.
class PerHost {
 public:
  void AddFromString(std::string_view list);
  bool Bypass(std::string_view host) const;
  bool Empty() const { return networks_.empty() && ips_.empty() && zones_.empty(); }

 private:
  struct Network {
    IP ip;
    int prefixBits;
  };
  std::vector<Network> networks_;
  std::vector<IP> ips_;
  std::vector<std::string> zones_;  // each starting with "."
};

// GetenvFunc reads an environment variable; empty when it is not set.
using GetenvFunc = std::function<std::string(std::string_view name)>;

// The process's environment.
std::string SystemGetenv(std::string_view name);

// EnvironmentHTTPProxy is the standard rule for HTTP proxies from the environment, read once:
// HTTPS_PROXY (or https_proxy) for https URLs, HTTP_PROXY (or http_proxy) for http URLs, a
// value without a scheme read as "http://" + value; schemes http, https, socks5 and socks5h.
// No proxy for "localhost", loopback addresses and what NO_PROXY (or no_proxy) lists: "*"
// for everything, IP addresses and CIDR networks, and domain names ("example.com" matches it
// and every name below it, ".example.com" only the names below it), each optionally with
// ":port".
class EnvironmentHTTPProxy {
 public:
  static EnvironmentHTTPProxy FromEnvironment(const GetenvFunc& getenv);

  // For gives the proxy for a request to `target`, none for a direct connection, or the
  // error of a proxy variable that cannot be used.
  Result<std::optional<ProxyServer>> For(const URL& target) const;

 private:
  struct Entry {
    std::optional<ProxyServer> server;
    std::optional<Error> error;  // the variable is set but unusable
  };
  struct Match {
    enum class Kind { kAll, kIP, kNetwork, kDomain } kind = Kind::kAll;
    std::optional<IP> ip{};
    int prefixBits = 0;
    std::string domain{};    // starting with "."
    bool matchBare = false;  // the domain without its leading dot matches too
    std::string port{};      // empty: any port
  };
  bool useProxy(const std::string& host, const std::string& port) const;

  Entry http_;
  Entry https_;
  std::vector<Match> noProxy_;
};

enum class ProxyMode {
  kDirect,       // straight to the server
  kServer,       // through the one proxy server, except for the hosts of the bypass list
  kEnvironment,  // as the environment's HTTP proxy rule decides for each request
};

// ProxyConfig says how a transport reaches a URL.
struct ProxyConfig {
  ProxyMode Mode = ProxyMode::kDirect;
  std::optional<ProxyServer> Server;
  PerHost Bypass;
  std::optional<EnvironmentHTTPProxy> Environment;

  // For gives the proxy for a request to `target`, none for a direct connection.
  Result<std::optional<ProxyServer>> For(const URL& target) const;
};

// ProxyFromText turns the proxy text of NetSetup into a ProxyConfig. Errors: the URL
// parser's, "unknown scheme S" for a URL whose scheme is none of http, https, socks and
// socks5, those of SOCKS5FromURL, and "proxy: invalid URL" or "proxy: invalid port in H" for
// an http or https URL without a host or with a port outside 1 to 65535.
Result<ProxyConfig> ProxyFromText(std::string_view text, const GetenvFunc& getenv = SystemGetenv);

// ---- HTTP exchange ----

// Reader is a byte source for a streamed request body. Read fills the front of `buf` and
// returns how many bytes it wrote; 0 means the end. Close releases the source; sources that
// hold nothing to release keep the default. A Reader is used by one task at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<void> Close() { return {}; }
};

// Header holds the fields of a response head under their canonical names, with every value
// in the order received.
using Header = std::map<std::string, std::vector<std::string>>;

// CanonicalHeaderKey capitalises the first letter and every letter after a "-" and lowers
// the others ("x-qz-meta-host-id" -> "X-Qz-Meta-Host-Id"). A name holding a byte that may not
// appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...; "HEAD" reads no body
  std::string URL;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> Headers;  // sent in this order
  // At most one of these: a buffered body, sent with Content-Length, or a streamed one, sent
  // with chunked transfer encoding and closed after the exchange whatever its outcome.
  std::optional<std::string> Body;
  std::unique_ptr<Reader> BodyStream;
  // The caller will not read the response body: the exchange ends as soon as the response
  // head is in, and the connection is dropped rather than drained.
  bool DiscardResponseBody = false;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // status code and reason phrase, "404 Not Found"
  Header Headers;
  std::string Body;  // decompressed when the server sent it gzip-encoded

  // The first value of a field, or empty.
  std::string Get(std::string_view name) const;
};

// The settings of a logTransport. The defaults are those of the service API.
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
};

// logTransport sends HTTP requests over libcurl with the settings it was built with. See the
// file comment for its time-outs, logging and concurrency.
class logTransport {
 public:
  explicit logTransport(TransportOptions options = {});
  ~logTransport();
  logTransport(const logTransport&) = delete;
  logTransport& operator=(const logTransport&) = delete;

  // RoundTrip sends `request` and reads the response. `timeout` bounds the whole exchange;
  // when it fires, the request is cancelled with the two warnings. Redirects are returned as
  // they are, never followed. Errors carry the kind of failure (kTimeout, kNetworkDNS,
  // kNetworkRefused, kNetwork) and a text without the request's headers or body.
  Result<HttpResponse> RoundTrip(HttpRequest request, std::chrono::nanoseconds timeout);

  const TransportOptions& Options() const { return options_; }

 private:
  struct Handles;
  struct Exchange;

  std::unique_ptr<Handles> takeHandles();
  void putHandles(std::unique_ptr<Handles> handles);
  Result<HttpResponse> run(Handles& handles, Exchange& exchange, std::chrono::nanoseconds timeout);
  // CancelRequest aborts the exchange of `handles` with the two cancellation warnings.
  void CancelRequest(Handles& handles, const std::string& uri);

  const TransportOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;  // guarded by mu_
};

// DefaultTransport is the process's default transport: until NetSetup, one with the standard
// HTTP proxy rule from the environment and the operating system's roots.
std::shared_ptr<logTransport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<logTransport> transport);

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
// `Method "URL": error` ("Post", "Get", ...). When a redirect policy is given, a response
// with a redirect status (301, 302, 303, 307, 308) and a Location field is handed to it, and
// the error it returns is the call's error, beside the response. Redirects are never
// followed. Safe for concurrent use.
class HttpClient {
 public:
  using RedirectPolicy = std::function<std::optional<Error>(const HttpResponse&)>;

  explicit HttpClient(std::shared_ptr<logTransport> transport = nullptr,
                      std::chrono::nanoseconds timeout = kDefaultClientTimeout,
                      RedirectPolicy checkRedirect = nullptr);

  HttpResult Do(HttpRequest request) const;

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<logTransport> transport_;
  std::chrono::nanoseconds timeout_;
  RedirectPolicy checkRedirect_;
};

// DefaultClient is the process's default client: the default transport, 60 s.
const HttpClient& DefaultClient();

// URLErrorOp is the method as it opens a call's error: "Get", "Post", "Put", ...
std::string URLErrorOp(std::string_view method);

// ---- set-up ----

struct NetSetupOptions {
  GetenvFunc Getenv = SystemGetenv;
  // Time-outs and limits of the transport; its Proxy and RootsPEM are set by NetSetup.
  TransportOptions Transport;
};

// NetSetup builds the process's default transport from the proxy text and the override flag
// (trust the roots compiled into the program instead of the operating system's) and makes it
// the default. On error nothing changes. A damaged embedded bundle stops the process with the
// crash "invalid PEM".
Result<void> NetSetup(std::string_view proxyText, bool overrideOsCerts,
                      const NetSetupOptions& options = {});

}  // namespace qz::common
