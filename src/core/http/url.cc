#include "core/http/url.h"

#include <algorithm>

#include "core/gofmt/quote.h"
#include "core/http/internal/text.h"
#include "core/strings/strings.h"

namespace qz::http {

namespace {

using internal::IsAlnum;
using internal::IsAlpha;
using internal::IsCTL;
using internal::IsDigit;
using internal::ToLower;
using strings::HexValue;

enum class Encoding { kPath, kHost, kUserPassword, kFragment };

// shouldEscape says whether a byte must be escaped in a part of a URL; for hosts, an
// unescaped byte for which it is true makes the host invalid.
bool shouldEscape(char c, Encoding mode) {
  if (IsAlnum(c)) {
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
      if (mode == Encoding::kHost || i + 2 >= s.size() || HexValue(s[i + 1]) < 0 ||
          HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape " + gofmt::Quote(bad));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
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
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || kAllowed.find(c) != std::string_view::npos;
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
    if (IsAlpha(c)) {
      continue;
    }
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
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
  if (std::any_of(raw.begin(), raw.end(), IsCTL)) {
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
  url.Scheme = ToLower(scheme->first);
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
    if (IsAlnum(c) || allowed.find(c) != std::string_view::npos) {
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

}  // namespace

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
    return Fail("parse " + gofmt::Quote(RedactedURL(text)) + ": " + url.error().Message());
  }
  return url;
}

std::string RedactedURL(std::string_view text) {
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

}  // namespace qz::http
