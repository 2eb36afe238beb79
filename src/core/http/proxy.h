#pragma once

// How the transport reaches a URL: directly, through one proxy server (with a bypass list),
// or as the environment's standard HTTP proxy variables decide for each request. The proxy
// text of the agent's set-up (empty, "auto", or a proxy URL) is turned into such a rule here.
//
// Values built once at start-up and only read afterwards; reading them is safe from any
// number of tasks. The environment is read through a GetenvFunc so that tests pass their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/http/url.h"
#include "core/netaddr/ip.h"

namespace qz::http {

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
    netaddr::IP ip;
    int prefixBits;
  };
  std::vector<Network> networks_;
  std::vector<netaddr::IP> ips_;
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
    std::optional<netaddr::IP> ip{};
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

// ProxyFromText turns a proxy text into a ProxyConfig: empty for direct connections (the
// environment's proxy variables ignored); "auto" for a SOCKS5 proxy from SOCKS_SERVER,
// ALL_PROXY or all_proxy with the NO_PROXY bypass list, else the standard HTTP proxy
// variables; an http, https, socks or socks5 URL for that proxy. Errors: the URL parser's,
// "unknown scheme S" for a URL whose scheme is none of those, those of SOCKS5FromURL, and
// "proxy: invalid URL" or "proxy: invalid port in H" for an http or https URL without a host
// or with a port outside 1 to 65535.
Result<ProxyConfig> ProxyFromText(std::string_view text, const GetenvFunc& getenv = SystemGetenv);

}  // namespace qz::http
