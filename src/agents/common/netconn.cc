#include "agents/common/netconn.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "agents/common/certs.h"
#include "core/gofmt/duration.h"
#include "core/gofmt/quote.h"
#include "core/panic/panic.h"
#include "log/log.h"

namespace qz::common {

namespace {

// ---- text helpers ----

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isCTL(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(comma + 1);
  }
}

// parsePort reads a decimal port of 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

int unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// ---- URL parsing ----

// redacted hides the password of "scheme://user:password@host" so that a parse error can
// quote the text without disclosing it.
std::string redacted(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) {
    authorityEnd = text.size();
  }
  const std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(text);
  }
  std::string out(text.substr(0, authorityStart + colon + 1));
  out += "xxxxx";
  out += text.substr(authorityStart + at);
  return out;
}

enum class Encoding { kPath, kHost, kUserPassword, kFragment };

// shouldEscape says whether a byte must be escaped in a part of a URL; for hosts, an
// unescaped byte for which it is true makes the host invalid.
bool shouldEscape(char c, Encoding mode) {
  if (isAlnum(c)) {
    return false;
  }
  if (mode == Encoding::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        default:
          return false;
      }
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (mode == Encoding::kHost || i + 2 >= s.size() || unhex(s[i + 1]) < 0 ||
          unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape " + gofmt::Quote(bad));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Encoding::kHost && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      return Fail("invalid character " + gofmt::Quote(std::string_view(&c, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Fail("missing ']' in host");
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + gofmt::Quote(colonPort) + " after host");
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + gofmt::Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Encoding::kHost);
}

Result<void> parseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) {
    return std::unexpected(host.error());
  }
  url.Host = std::move(*host);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    return Fail("net/url: invalid userinfo");
  }
  const std::size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!user) {
    return std::unexpected(user.error());
  }
  url.HasUser = true;
  url.User = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) {
      return std::unexpected(password.error());
    }
    url.HasPassword = true;
    url.Password = std::move(*password);
  }
  return {};
}

// splitScheme splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return std::pair{std::string_view(), raw};
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Fail("missing protocol scheme");
      }
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> parseURL(std::string_view raw) {
  URL url;
  std::string_view rest = raw;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1), Encoding::kFragment);
    if (!fragment) {
      return std::unexpected(fragment.error());
    }
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::any_of(raw.begin(), raw.end(), isCTL)) {
    return Fail("net/url: invalid control character in URL");
  }
  if (rest == "*") {
    url.Path = "*";
    return url;
  }
  auto scheme = splitScheme(rest);
  if (!scheme) {
    return std::unexpected(scheme.error());
  }
  url.Scheme = toLower(scheme->first);
  rest = scheme->second;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return url;
    }
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto path = unescape(rest, Encoding::kPath); !path) {
    return std::unexpected(path.error());
  }
  url.Path = std::string(rest);
  return url;
}

// escapeForRequestLine escapes the bytes that may not appear raw in a request line. Escapes
// already present are kept.
std::string escapeForRequestLine(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kPathExtra = "-._~!$&'()*+,;=:@/%";
  static constexpr std::string_view kQueryExtra = "-._~!$&'()*+,;=:@/?%[]";
  const std::string_view allowed = query ? kQueryExtra : kPathExtra;
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (isAlnum(c) || allowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// ---- host names and networks ----

// validHostname accepts an IP address or a name made of letters, digits, "-", "_" and ".".
bool validHostname(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  if (bracketed) {
    return GetIP(host).has_value();
  }
  if (GetIP(host)) {
    return true;
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

struct CIDR {
  IP ip;
  int prefixBits;
};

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

bool networkContains(const IP& network, int prefixBits, const IP& ip) {
  const auto a = network.Bytes();
  const auto b = ip.Bytes();
  if (a.size() != b.size()) {
    return false;
  }
  int bits = prefixBits;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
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
  server.Scheme = url.Scheme == "socks5h" ? "socks5" : url.Scheme;
  server.Host = url.Hostname();
  const std::string port = url.Port();
  if (port.empty()) {
    server.Port = defaultPort(url.Scheme);
  } else if (auto p = parsePort(port)) {
    server.Port = *p;
  } else {
    return Fail("proxy: invalid port in " + url.Host);
  }
  server.HasAuth = url.HasUser;
  server.User = url.User;
  server.Password = url.Password;
  return server;
}

// ---- curl adapter ----

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curlError is the one translation of curl's error channel (result code, error buffer and
// the operating system's error number) into an Error.
Error curlError(CURLcode code, const char* errbuf, long osErrno) {
  std::string message = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::kNetwork;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::kNetworkDNS;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = osErrno == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    default:
      break;
  }
  return Error(std::move(message), kind);
}

bool validHeaderFieldName(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAlnum(c) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

bool validHeaderFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return isCTL(c) && c != '\t'; });
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

long secondsAtLeastOne(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
}

std::string proxyURLForCurl(const ProxyServer& server) {
  const std::string scheme = server.Scheme == "socks5" ? "socks5h" : server.Scheme;
  const bool v6 = server.Host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + server.Host + "]" : server.Host) + ":" +
         std::to_string(server.Port);
}

// ---- the process's defaults ----

std::mutex& defaultMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<logTransport>& defaultTransportSlot() {
  static std::shared_ptr<logTransport> slot;  // guarded by defaultMutex()
  return slot;
}

}  // namespace

// ---- URL ----

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return std::string(host.substr(colon + 1));
  }
  return "";
}

std::string URL::RequestURI() const {
  std::string uri = Path.empty() ? "/" : escapeForRequestLine(Path, false);
  if (!RawQuery.empty()) {
    uri += "?";
    uri += escapeForRequestLine(RawQuery, true);
  }
  return uri;
}

Result<URL> ParseURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url) {
    return Fail("parse " + gofmt::Quote(redacted(text)) + ": " + url.error().Message());
  }
  return url;
}

// ---- proxies ----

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

void PerHost::AddFromString(std::string_view list) {
  for (std::string_view host : splitComma(list)) {
    host = trimSpace(host);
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
      return std::find(ips_.begin(), ips_.end(), *ip) != ips_.end();
    }
  }
  for (const auto& zone : zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) {
      return true;
    }
  }
  return false;
}

std::string SystemGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

EnvironmentHTTPProxy EnvironmentHTTPProxy::FromEnvironment(const GetenvFunc& getenv) {
  const auto either = [&getenv](std::string_view upper, std::string_view lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  const auto parse = [](const std::string& value) -> Entry {
    if (value.empty()) {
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
      return {std::nullopt, Error("invalid proxy address " + gofmt::Quote(redacted(value)) + ": " +
                                  url.error().Message())};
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
  if (!getenv("REQUEST_METHOD").empty() && (rule.http_.server || rule.http_.error)) {
    // A CGI program gets the client's "Proxy:" request field as HTTP_PROXY.
    rule.http_ = {std::nullopt, Error("refusing to use HTTP_PROXY value in CGI environment")};
  }
  rule.https_ = parse(either("HTTPS_PROXY", "https_proxy"));

  const std::string noProxy = either("NO_PROXY", "no_proxy");
  for (std::string_view entry : splitComma(noProxy)) {
    const std::string p = toLower(trimSpace(entry));
    if (p.empty()) {
      continue;
    }
    if (p == "*") {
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
  const std::string host = toLower(trimSpace(hostIn));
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
  if (entry == nullptr || (!entry->server && !entry->error)) {
    return std::optional<ProxyServer>();
  }
  std::string port = target.Port();
  if (port.empty()) {
    port = std::to_string(defaultPort(target.Scheme));
  }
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
  return Fail("unknown scheme " + url->Scheme);
}

// ---- headers ----

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validHeaderFieldName(name)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string HttpResponse::Get(std::string_view name) const {
  const auto it = Headers.find(CanonicalHeaderKey(name));
  if (it == Headers.end() || it->second.empty()) {
    return "";
  }
  return it->second.front();
}

// ---- logTransport ----

struct logTransport::Handles {
  // The sockets of this pair that curl has open, its cached connections included. curl closes
  // cached connections whenever it likes, also while the pair is destroyed, so this set is
  // declared first: it outlives both handles.
  std::set<curl_socket_t> open;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// The state of one exchange, shared with curl's callbacks on the calling task.
struct logTransport::Exchange {
  // Request body.
  std::string_view buffered;
  std::size_t offset = 0;
  Reader* stream = nullptr;
  bool hasBody = false;
  bool bodyDone = false;
  std::optional<Error> readErr;
  // Response.
  bool discard = false;
  bool discarded = false;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  int status = 0;
  std::string statusLine;  // what followed the protocol version
  Header headers;
  bool headersDone = false;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // What the cancellation warnings name, and whether a TLS handshake is part of connecting.
  std::string uri;
  bool tls = false;
  // The sockets curl opened for this exchange. curl reports a connection only once the TLS
  // handshake is done too, so the end of the TCP connect is read from the sockets themselves.
  std::vector<curl_socket_t> sockets;
  std::set<curl_socket_t>* open = nullptr;  // of the handles in use

  bool tcpConnected() const {
    for (const curl_socket_t fd : sockets) {
      if (open->count(fd) == 0) {
        continue;  // closed since, and the number possibly reused elsewhere
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        return true;
      }
    }
    return false;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);
};

curl_socket_t logTransport::Exchange::onOpenSocket(void* self, curlsocktype,
                                                   curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(self);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  ex->sockets.push_back(fd);
  ex->open->insert(fd);
  return fd;
}

// Called with the open-socket set of the handles, which outlives every connection.
int logTransport::Exchange::onCloseSocket(void* open, curl_socket_t fd) {
  static_cast<std::set<curl_socket_t>*>(open)->erase(fd);
  return ::close(fd);
}

std::size_t logTransport::Exchange::onHeader(char* data, std::size_t size, std::size_t n,
                                             void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t length = size * n;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx one, or the final one.
    ex->headers.clear();
    ex->headersDone = false;
    ex->status = 0;
    const std::size_t space = line.find(' ');
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.back() == ' ') {
      rest.remove_suffix(1);
    }
    int code = 0;
    const std::string_view digits = rest.substr(0, rest.find(' '));
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (digits.size() == 3 && result.ec == std::errc() &&
        result.ptr == digits.data() + digits.size()) {
      ex->status = code;
    }
    ex->statusLine = std::string(rest);
    return length;
  }
  if (ex->headersDone) {
    return length;  // trailers of a chunked body
  }
  if (line.empty()) {
    if (ex->status >= 200 || ex->status == 101) {
      ex->headersDone = true;
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return length;
  }
  ex->headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(
      trimSpace(line.substr(colon + 1)));
  return length;
}

std::size_t logTransport::Exchange::onBody(char* data, std::size_t size, std::size_t n,
                                           void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t length = size * n;
  if (ex->discard) {
    ex->discarded = true;
    return 0;  // ends the exchange; the caller wanted the head only
  }
  if (ex->body.size() + length > ex->maxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, length);
  return length;
}

std::size_t logTransport::Exchange::onRead(char* buf, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t length = size * n;
  if (ex->stream != nullptr) {
    auto got = ex->stream->Read(std::span<char>(buf, length));
    if (!got) {
      ex->readErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      ex->bodyDone = true;
    }
    return std::min(*got, length);
  }
  const std::size_t k = std::min(length, ex->buffered.size() - ex->offset);
  std::memcpy(buf, ex->buffered.data() + ex->offset, k);
  ex->offset += k;
  if (ex->offset == ex->buffered.size()) {
    ex->bodyDone = true;
  }
  return k;
}

int logTransport::Exchange::onSeek(void* self, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(self);
  // A streamed body cannot be sent twice; a buffered one can, when curl retries on a fresh
  // connection after a kept-alive one turned out closed.
  if (ex->stream != nullptr || origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > ex->buffered.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->offset = static_cast<std::size_t>(offset);
  ex->bodyDone = ex->offset == ex->buffered.size();
  return CURL_SEEKFUNC_OK;
}

logTransport::logTransport(TransportOptions options) : options_(std::move(options)) {
  globalInit();
}

logTransport::~logTransport() = default;

std::unique_ptr<logTransport::Handles> logTransport::takeHandles() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handles>();
  h->multi.reset(curl_multi_init());
  h->easy.reset(curl_easy_init());
  if (!h->multi || !h->easy) {
    return nullptr;
  }
  return h;
}

void logTransport::putHandles(std::unique_ptr<Handles> handles) {
  // Two idle handle pairs keep connections alive for the few tasks that call the API at once.
  static constexpr std::size_t kMaxIdle = 2;
  curl_easy_reset(handles->easy.get());
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(handles));
  }
}

void logTransport::CancelRequest(Handles& handles, const std::string& uri) {
  log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
  const auto start = std::chrono::steady_clock::now();
  curl_multi_remove_handle(handles.multi.get(), handles.easy.get());
  const auto took = std::chrono::steady_clock::now() - start;
  log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
             gofmt::FormatDuration(took));
}

Result<HttpResponse> logTransport::RoundTrip(HttpRequest request,
                                             std::chrono::nanoseconds timeout) {
  // The streamed body is closed on every way out, as a sent body would be.
  struct CloseStream {
    Reader* r;
    ~CloseStream() {
      if (r != nullptr) {
        (void)r->Close();
      }
    }
  } closeStream{request.BodyStream.get()};

  if (request.Body && request.BodyStream) {
    throw Panic("http request with both a buffered and a streamed body");
  }
  if (!validHeaderFieldName(request.Method)) {
    return Fail("net/http: invalid method " + gofmt::Quote(request.Method));
  }
  auto url = ParseURL(request.URL);
  if (!url) {
    return std::unexpected(url.error());
  }
  if (url->Scheme != "http" && url->Scheme != "https") {
    return Fail("unsupported protocol scheme " + gofmt::Quote(url->Scheme));
  }
  if (url->Host.empty()) {
    return Fail("http: no Host in request URL");
  }
  for (const auto& [name, value] : request.Headers) {
    if (!validHeaderFieldName(name)) {
      return Fail("net/http: invalid header field name " + gofmt::Quote(name));
    }
    // The value is not shown: it may be a credential.
    if (!validHeaderFieldValue(value)) {
      return Fail("net/http: invalid header field value for " + gofmt::Quote(name));
    }
  }
  auto proxy = options_.Proxy.For(*url);
  if (!proxy) {
    return std::unexpected(proxy.error());
  }

  auto handles = takeHandles();
  if (!handles) {
    return Fail("cannot create an HTTP handle", ErrorKind::kNetwork);
  }
  CURL* e = handles->easy.get();

  Exchange ex;
  ex.open = &handles->open;
  ex.uri = url->RequestURI();
  ex.tls = url->Scheme == "https";
  ex.maxBody = options_.MaxResponseBodyBytes;
  ex.discard = request.DiscardResponseBody;
  if (request.Body) {
    ex.hasBody = true;
    ex.buffered = *request.Body;
    ex.bodyDone = request.Body->empty();
  } else if (request.BodyStream) {
    ex.hasBody = true;
    ex.stream = request.BodyStream.get();
  }

  const std::string target = url->Scheme + "://" + url->Host + url->RequestURI();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &handles->open);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secondsAtLeastOne(options_.KeepAlive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secondsAtLeastOne(options_.KeepAlive));
  // The phases are timed below; this only keeps curl from giving up on its own first.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options_.ConnectTimeout + options_.TLSHandshakeTimeout).count() + 1000));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_blob roots{};
  if (options_.RootsPEM) {
    roots.data = const_cast<char*>(options_.RootsPEM->data());
    roots.len = options_.RootsPEM->size();
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  // An empty proxy and an empty bypass list keep curl from reading the environment: the
  // choice made above is the only one.
  std::string proxyURL;
  if (*proxy) {
    proxyURL = proxyURLForCurl(**proxy);
    if ((*proxy)->HasAuth) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, (*proxy)->User.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, (*proxy)->Password.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // Method and body.
  const bool head = request.Method == "HEAD";
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (ex.hasBody || request.Method == "POST" || request.Method == "PUT" ||
             request.Method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
    // An unknown length (-1) makes curl send the body chunked.
    const curl_off_t length =
        ex.stream != nullptr ? curl_off_t{-1} : static_cast<curl_off_t>(ex.buffered.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (!ex.hasBody) {
      ex.hasBody = true;
      ex.bodyDone = true;
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    ex.bodyDone = true;
  }
  if (request.Method != (head ? "HEAD" : (ex.hasBody ? "POST" : "GET"))) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  // Headers, in the caller's order. curl's own defaults that the caller did not ask for
  // (Accept, a form Content-Type, Expect: 100-continue) are suppressed.
  SlistPtr headers;
  const auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : request.Headers) {
    const std::string canonical = CanonicalHeaderKey(name);
    hasAccept = hasAccept || canonical == "Accept";
    hasContentType = hasContentType || canonical == "Content-Type";
    // "Name;" is curl's way of sending a field with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasAccept) {
    append("Accept:");
  }
  if (ex.hasBody && !hasContentType) {
    append("Content-Type:");
  }
  append("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto result = run(*handles, ex, timeout);
  putHandles(std::move(handles));
  if (!result) {
    return result;
  }
  if (ex.readErr) {
    return Fail(*ex.readErr);
  }
  return result;
}

Result<HttpResponse> logTransport::run(Handles& handles, Exchange& ex,
                                       std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  CURLM* m = handles.multi.get();
  CURL* e = handles.easy.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return Fail("cannot start the HTTP request", ErrorKind::kNetwork);
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  std::optional<Clock::time_point> connectedAt;
  std::optional<Clock::time_point> writtenAt;
  const auto failPhase = [&](std::string message) -> Result<HttpResponse> {
    curl_multi_remove_handle(m, e);
    return Fail(std::move(message), ErrorKind::kTimeout);
  };

  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return Fail(curl_multi_strerror(mc), ErrorKind::kNetwork);
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        code = msg->data.result;
      }
    }
    if (done) {
      break;
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      CancelRequest(handles, ex.uri);
      return Fail("request cancelled after " + gofmt::FormatDuration(timeout) + " (" +
                      (ex.headersDone ? "time-out exceeded while reading body"
                                      : "time-out exceeded while awaiting headers") +
                      ")",
                  ErrorKind::kTimeout);
    }
    // A connection is ready for the request once curl gets to the transfer (a reused one is
    // ready at once); until then it is connecting (name look-up and TCP) or, for https,
    // shaking hands.
    curl_off_t readyUs = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
    if (!connectedAt && (readyUs > 0 || ex.tcpConnected())) {
      connectedAt = now;
    }
    auto next = deadline;
    if (!connectedAt) {
      const auto phaseEnd = start + options_.ConnectTimeout;
      if (now >= phaseEnd) {
        return failPhase("connect timed out after " +
                         gofmt::FormatDuration(options_.ConnectTimeout));
      }
      next = std::min(next, phaseEnd);
    } else if (readyUs == 0 && ex.tls) {
      const auto phaseEnd = *connectedAt + options_.TLSHandshakeTimeout;
      if (now >= phaseEnd) {
        return failPhase("TLS handshake timeout after " +
                         gofmt::FormatDuration(options_.TLSHandshakeTimeout));
      }
      next = std::min(next, phaseEnd);
    } else if (readyUs > 0 && !ex.headersDone && ex.bodyDone) {
      if (!writtenAt) {
        writtenAt = now;
      }
      const auto phaseEnd = *writtenAt + options_.ResponseHeaderTimeout;
      if (now >= phaseEnd) {
        return failPhase("timeout awaiting response headers after " +
                         gofmt::FormatDuration(options_.ResponseHeaderTimeout));
      }
      next = std::min(next, phaseEnd);
    }
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const CURLMcode pc = curl_multi_poll(
        m, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 1, 1000)), nullptr);
    if (pc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return Fail(curl_multi_strerror(pc), ErrorKind::kNetwork);
    }
  }

  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  curl_multi_remove_handle(m, e);
  if (code == CURLE_WRITE_ERROR && ex.tooLarge) {
    return Fail("response body larger than " + std::to_string(ex.maxBody) + " bytes",
                ErrorKind::kNetwork);
  }
  if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) && ex.readErr) {
    return Fail(*ex.readErr);
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.discarded)) {
    return Fail(curlError(code, ex.errbuf.data(), osErrno));
  }
  if (ex.status == 0 || !ex.headersDone) {
    return Fail("malformed HTTP response", ErrorKind::kNetwork);
  }
  HttpResponse response;
  response.StatusCode = ex.status;
  std::string_view line = ex.statusLine;
  if (line.size() <= 3) {
    // No reason phrase (HTTP/2 sends none): use the standard one.
    const std::string_view reason = statusText(ex.status);
    response.Status = std::to_string(ex.status) + (reason.empty() ? "" : " ") + std::string(reason);
  } else {
    response.Status = std::string(line);
  }
  response.Headers = std::move(ex.headers);
  response.Body = std::move(ex.body);
  return response;
}

// ---- defaults and the client ----

std::shared_ptr<logTransport> DefaultTransport() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  auto& slot = defaultTransportSlot();
  if (!slot) {
    TransportOptions options;
    options.Proxy.Mode = ProxyMode::kEnvironment;
    options.Proxy.Environment = EnvironmentHTTPProxy::FromEnvironment(SystemGetenv);
    slot = std::make_shared<logTransport>(std::move(options));
  }
  return slot;
}

void SetDefaultTransport(std::shared_ptr<logTransport> transport) {
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultTransportSlot() = std::move(transport);
}

std::string URLErrorOp(std::string_view method) {
  if (method.empty()) {
    return "";
  }
  return std::string(1, method.front()) + toLower(method.substr(1));
}

HttpClient::HttpClient(std::shared_ptr<logTransport> transport, std::chrono::nanoseconds timeout,
                       RedirectPolicy checkRedirect)
    : transport_(std::move(transport)),
      timeout_(timeout),
      checkRedirect_(std::move(checkRedirect)) {}

HttpResult HttpClient::Do(HttpRequest request) const {
  const std::string op = URLErrorOp(request.Method);
  // The URL as the error shows it: without the password of a user part.
  const std::string shownURL = redacted(request.URL);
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

// ---- set-up ----

Result<void> NetSetup(std::string_view proxyText, bool overrideOsCerts,
                      const NetSetupOptions& options) {
  auto proxy = ProxyFromText(proxyText, options.Getenv);
  if (!proxy) {
    return std::unexpected(proxy.error());
  }
  TransportOptions transport = options.Transport;
  transport.Proxy = std::move(*proxy);
  transport.RootsPEM.reset();
  if (overrideOsCerts) {
    transport.RootsPEM = LoadEmbeddedRoots();
  }
  SetDefaultTransport(std::make_shared<logTransport>(std::move(transport)));
  return {};
}

}  // namespace qz::common
