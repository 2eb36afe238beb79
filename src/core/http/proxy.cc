/*
 * Turns a proxy text or the environment into a rule, and answers from that rule which proxy, if
 * any, a given URL goes through. ProxyFromText picks the mode: a URL or a SOCKS variable gives one
 * fixed server, while "auto" without a usable SOCKS variable hands the decision to
 * EnvironmentHTTPProxy. ProxyConfig::For then applies that mode to each target without changing
 * it. PerHost serves the fixed server and EnvironmentHTTPProxy keeps its own no-proxy list; the
 * two treat ports and "*." differently, so a change to one does not carry over to the other.
 */
#include "core/http/proxy.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/gofmt/quote.h"
#include "core/http/internal/text.h"
#include "core/strings/strings.h"

namespace qz::http {

namespace {

using internal::IsAlnum;
using strings::Split;
using internal::ToLower;
using strings::TrimSpace;
using netaddr::GetIP;
using netaddr::IP;

// parseServerPort reads the decimal port of a server to connect to: 1 to 65535 (0 names no
// port a proxy could listen on).
std::optional<std::uint16_t> parseServerPort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte that is no digit and still reports success, so "80a" is
  // caught only by the check that the whole text was used.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// validHostname accepts an IP address or a name made of letters, digits, "-", "_" and ".".
bool validHostname(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  // Brackets are for address literals, so a bracketed name is refused even if its letters would
  // pass below.
  if (bracketed) {
    return GetIP(host).has_value();
  }
  if (GetIP(host)) {
    return true;
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

struct CIDR {
  IP ip;
  int prefixBits;
};

// Reads "address/bits". Text without a slash gives no value, which FromEnvironment takes as "not a
// network" before it tries the other forms.
std::optional<CIDR> parseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits = text.substr(slash + 1);
  if (addr.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = GetIP(addr);
  if (!ip) {
    return std::nullopt;
  }
  int prefix = 0;
  const auto result = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  const int maxBits = ip->Is4() ? 32 : 128;
  if (bits.empty() || result.ec != std::errc() || result.ptr != bits.data() + bits.size() ||
      prefix < 0 || prefix > maxBits) {
    return std::nullopt;
  }
  return CIDR{*ip, prefix};
}

// Compares the leading prefixBits bits. Addresses of different byte length never match, and a
// prefix of 0 matches every address of the same length because the loop does not run.
bool networkContains(const IP& network, int prefixBits, const IP& ip) {
  const auto a = network.Bytes();
  const auto b = ip.Bytes();
  if (a.size() != b.size()) {
    return false;
  }
  int bits = prefixBits;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    // A whole byte is compared while 8 or more bits remain, then only its high bits: for a /20 the
    // third byte has 4 bits left and the mask is 0xf0.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) {
      return false;
    }
  }
  return true;
}

bool isLoopback(const IP& ip) {
  const auto b = ip.Bytes();
  if (ip.Is4()) {
    return b[0] == 127;
  }
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return b[15] == 1;
}

// splitHostPortStrict splits "host:port" and "[v6]:port" the way a dialer does: a port
// separator is required, the port may be empty, a bare IPv6 address is refused.
std::optional<std::pair<std::string, std::string>> splitHostPortStrict(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // "[::1]" alone is refused for want of a port separator; "[::1]:80" gives "::1" and "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means a bare IPv6 address, whose last group must not be taken for a port.
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

// Serves proxy URLs and, in EnvironmentHTTPProxy::For, target URLs as well. A scheme not named
// here gets 80.
std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "https") {
    return 443;
  }
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
    return 1080;
  }
  return 80;
}

// proxyServerFromURL makes a proxy server of an http, https or socks5 URL (socks5h is read
// as socks5: the proxy always resolves names).
Result<ProxyServer> proxyServerFromURL(const URL& url) {
  if (url.Host.empty()) {
    return Fail("proxy: invalid URL");
  }
  if (!validHostname(url.Hostname(), url.Host.starts_with('['))) {
    return Fail("proxy: invalid Host " + url.Host);
  }
  ProxyServer server;
  // Only "socks5h" is rewritten here; "socks" passes through and SOCKS5FromURL replaces it
  // afterwards.
  server.Scheme = url.Scheme == "socks5h" ? "socks5" : url.Scheme;
  server.Host = url.Hostname();
  const std::string port = url.Port();
  if (port.empty()) {
    server.Port = defaultPort(url.Scheme);
  } else if (auto p = parseServerPort(port)) {
    server.Port = *p;
  } else {
    return Fail("proxy: invalid port in " + url.Host);
  }
  server.HasAuth = url.HasUser;
  server.User = url.User;
  server.Password = url.Password;
  return server;
}

}  // namespace

Result<ProxyServer> SOCKS5FromURL(const URL& url) {
  if (url.Scheme.empty() || url.Host.empty()) {
    return Fail("proxy: invalid URL");
  }
  if (url.Scheme != "socks" && url.Scheme != "socks5") {
    return Fail("proxy: unknown scheme: " + url.Scheme);
  }
  auto server = proxyServerFromURL(url);
  if (server) {
    server->Scheme = "socks5";
  }
  return server;
}

// Adds to what is already in the lists. An entry with a slash that is no valid network is dropped
// without an error, and whatever is neither network nor address becomes a zone.
void PerHost::AddFromString(std::string_view list) {
  for (std::string_view host : Split(list, ",")) {
    host = TrimSpace(host);
    if (host.empty()) {
      continue;
    }
    if (host.find('/') != std::string_view::npos) {
      if (auto cidr = parseCIDR(host)) {
        networks_.push_back({cidr->ip, cidr->prefixBits});
      }
      continue;
    }
    if (host.find('[') == std::string_view::npos) {
      if (auto ip = GetIP(host)) {
        ips_.push_back(*ip);
        continue;
      }
    }
    // Every spelling ends as one leading dot and no trailing one: "*.example.com." loses the "*",
    // then the last dot, and is stored as ".example.com", just as "example.com" is.
    if (host.starts_with("*.")) {
      host.remove_prefix(1);
    }
    std::string zone(host);
    if (zone.ends_with('.')) {
      zone.pop_back();
    }
    if (!zone.starts_with('.')) {
      zone.insert(zone.begin(), '.');
    }
    zones_.push_back(std::move(zone));
  }
}

bool PerHost::Bypass(std::string_view host) const {
  if (host.find('[') == std::string_view::npos) {
    if (auto ip = GetIP(host)) {
      for (const auto& net : networks_) {
        if (networkContains(net.ip, net.prefixBits, *ip)) {
          return true;
        }
      }
      // An address is settled here and is never compared with the zones.
      return std::find(ips_.begin(), ips_.end(), *ip) != ips_.end();
    }
  }
  for (const auto& zone : zones_) {
    // The zone's leading dot keeps "notexample.com" from matching ".example.com"; the second test
    // drops that dot to match "example.com" itself.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) {
      return true;
    }
  }
  return false;
}

// A variable that is set but empty looks the same as one that is not set.
std::string SystemGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// Never fails as a whole: an unusable proxy variable is kept as an error in its entry, and For
// reports it when a request would need that proxy.
EnvironmentHTTPProxy EnvironmentHTTPProxy::FromEnvironment(const GetenvFunc& getenv) {
  const auto either = [&getenv](std::string_view upper, std::string_view lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  const auto parse = [](const std::string& value) -> Entry {
    if (value.empty()) {
      // An entry with neither server nor error stands for an unset variable, which For reads as a
      // direct connection.
      return {};
    }
    auto url = ParseURL(value);
    if (!url || url->Scheme.empty() || url->Host.empty()) {
      if (auto withScheme = ParseURL("http://" + value)) {
        url = std::move(withScheme);
      } else if (url) {
        url = Fail("missing host");
      }
    }
    if (!url) {
      return {std::nullopt, Error("invalid proxy address " + gofmt::Quote(RedactedURL(value)) +
                                  ": " + url.error().Message())};
    }
    if (url->Scheme != "http" && url->Scheme != "https" && url->Scheme != "socks5" &&
        url->Scheme != "socks5h") {
      return {std::nullopt, Error("unsupported proxy scheme " + gofmt::Quote(url->Scheme))};
    }
    auto server = proxyServerFromURL(*url);
    if (!server) {
      return {std::nullopt, server.error()};
    }
    return {std::move(*server), std::nullopt};
  };

  EnvironmentHTTPProxy rule;
  rule.http_ = parse(either("HTTP_PROXY", "http_proxy"));
  // REQUEST_METHOD marks a CGI program. Only the http entry is replaced, so https requests keep
  // their proxy, and without an HTTP proxy setting nothing is refused.
  if (!getenv("REQUEST_METHOD").empty() && (rule.http_.server || rule.http_.error)) {
    // A CGI program gets the client's "Proxy:" request field as HTTP_PROXY.
    rule.http_ = {std::nullopt, Error("refusing to use HTTP_PROXY value in CGI environment")};
  }
  rule.https_ = parse(either("HTTPS_PROXY", "https_proxy"));

  const std::string noProxy = either("NO_PROXY", "no_proxy");
  for (std::string_view entry : Split(noProxy, ",")) {
    const std::string p = ToLower(TrimSpace(entry));
    if (p.empty()) {
      continue;
    }
    if (p == "*") {
      // Replaces the entries gathered so far and ends the loop, since nothing can widen a rule
      // that already exempts every host.
      rule.noProxy_ = {Match{.kind = Match::Kind::kAll}};
      break;
    }
    if (auto cidr = parseCIDR(p)) {
      rule.noProxy_.push_back(
          Match{.kind = Match::Kind::kNetwork, .ip = cidr->ip, .prefixBits = cidr->prefixBits});
      continue;
    }
    std::string host = p;
    std::string port;
    // "example.com:8080" is split in two. When the split is refused, as for "example.com" or
    // "::1", the whole entry stays the host and the empty port matches any port.
    if (auto split = splitHostPortStrict(p)) {
      if (split->first.empty()) {
        continue;
      }
      host = split->first;
      port = split->second;
    }
    if (auto ip = GetIP(host)) {
      rule.noProxy_.push_back(Match{.kind = Match::Kind::kIP, .ip = *ip, .port = port});
      continue;
    }
    // "*.example.com" turns into ".example.com" before the test for a leading dot, so it covers
    // only the names below. Plain "example.com" gets its dot there and sets matchBare, which
    // covers the name itself too.
    if (host.starts_with("*.")) {
      host.erase(0, 1);
    }
    bool matchBare = false;
    if (!host.starts_with('.')) {
      matchBare = true;
      host.insert(host.begin(), '.');
    }
    rule.noProxy_.push_back(
        Match{.kind = Match::Kind::kDomain, .domain = host, .matchBare = matchBare, .port = port});
  }
  return rule;
}

// Answers true unless something exempts the host. The port must be filled in by the caller,
// because entries with a port compare it as text.
bool EnvironmentHTTPProxy::useProxy(const std::string& hostIn, const std::string& port) const {
  if (hostIn.empty()) {
    return true;
  }
  if (hostIn == "localhost") {
    return false;
  }
  const auto ip = GetIP(hostIn);
  if (ip && isLoopback(*ip)) {
    return false;
  }
  // The entries were lower-cased when they were read, so the host has to be as well.
  const std::string host = ToLower(TrimSpace(hostIn));
  for (const Match& m : noProxy_) {
    switch (m.kind) {
      case Match::Kind::kAll:
        return false;
      case Match::Kind::kIP:
        if (ip && *ip == *m.ip && (m.port.empty() || m.port == port)) {
          return false;
        }
        break;
      case Match::Kind::kNetwork:
        if (ip && networkContains(*m.ip, m.prefixBits, *ip)) {
          return false;
        }
        break;
      case Match::Kind::kDomain:
        if ((host.ends_with(m.domain) ||
             (m.matchBare && host == std::string_view(m.domain).substr(1))) &&
            (m.port.empty() || m.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

Result<std::optional<ProxyServer>> EnvironmentHTTPProxy::For(const URL& target) const {
  const Entry* entry = nullptr;
  if (target.Scheme == "https") {
    entry = &https_;
  } else if (target.Scheme == "http") {
    entry = &http_;
  }
  // A scheme other than http and https has no entry and goes direct.
  if (entry == nullptr || (!entry->server && !entry->error)) {
    return std::optional<ProxyServer>();
  }
  std::string port = target.Port();
  if (port.empty()) {
    port = std::to_string(defaultPort(target.Scheme));
  }
  // Exemptions are tested before the stored error, so a broken proxy variable does not stop
  // requests that need no proxy.
  if (!useProxy(target.Hostname(), port)) {
    return std::optional<ProxyServer>();
  }
  if (entry->error) {
    return Fail(*entry->error);
  }
  return entry->server;
}

Result<std::optional<ProxyServer>> ProxyConfig::For(const URL& target) const {
  switch (Mode) {
    case ProxyMode::kDirect:
      return std::optional<ProxyServer>();
    case ProxyMode::kServer:
      // The list holds entries only when "auto" found a SOCKS proxy; a proxy given as a URL is
      // used for every host.
      if (Bypass.Bypass(target.Hostname())) {
        return std::optional<ProxyServer>();
      }
      return Server;
    case ProxyMode::kEnvironment:
      if (!Environment) {
        return std::optional<ProxyServer>();
      }
      return Environment->For(target);
  }
  return std::optional<ProxyServer>();
}

Result<ProxyConfig> ProxyFromText(std::string_view text, const GetenvFunc& getenv) {
  ProxyConfig config;
  if (text.empty()) {
    return config;
  }
  if (text == "auto") {
    // A SOCKS proxy named by the environment wins; without one, the standard HTTP proxy
    // variables decide for each request.
    for (const std::string_view name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
      std::string value = getenv(name);
      if (value.empty()) {
        continue;
      }
      if (value.find("://") == std::string::npos) {
        value = "socks://" + value;
      }
      auto url = ParseURL(value);
      if (!url) {
        continue;
      }
      auto server = SOCKS5FromURL(*url);
      if (!server) {
        continue;
      }
      config.Mode = ProxyMode::kServer;
      config.Server = std::move(*server);
      std::string noProxy = getenv("NO_PROXY");
      if (noProxy.empty()) {
        noProxy = getenv("no_proxy");
      }
      config.Bypass.AddFromString(noProxy);
      return config;
    }
    config.Mode = ProxyMode::kEnvironment;
    config.Environment = EnvironmentHTTPProxy::FromEnvironment(getenv);
    return config;
  }
  auto url = ParseURL(text);
  if (!url) {
    return std::unexpected(url.error());
  }
  if (url->Scheme == "http" || url->Scheme == "https") {
    auto server = proxyServerFromURL(*url);
    if (!server) {
      return std::unexpected(server.error());
    }
    config.Mode = ProxyMode::kServer;
    config.Server = std::move(*server);
    return config;
  }
  if (url->Scheme == "socks" || url->Scheme == "socks5") {
    auto server = SOCKS5FromURL(*url);
    if (!server) {
      return std::unexpected(server.error());
    }
    config.Mode = ProxyMode::kServer;
    config.Server = std::move(*server);
    return config;
  }
  // Unlike under "auto", a text given outright that cannot be used is an error here and does not
  // fall back to a direct connection.
  return Fail("unknown scheme " + url->Scheme);
}

}  // namespace qz::http
