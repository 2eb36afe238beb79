/*
 * Reads IP and port texts by picking a split from the brackets and colons, then leaves the
 * checking of the pieces to GetIP and ParsePort. GetIPandPort and GetBindStr share one parser and
 * differ in a flag. GetOrResolveBindStr tries that literal reading first; failing that, it splits
 * off a host name, calls the resolver and puts each answer through GetIPStr before adding the
 * port.
 */
#include "agents/common/addr.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/netaddr/resolve.h"
#include "core/strings/strings.h"

namespace qz::common {

namespace {

std::optional<IPAndPort> ipAndPort(std::string_view ipText, std::string_view portText) {
  const auto port = strings::ParsePort(portText);
  if (!port) {
    return std::nullopt;
  }
  auto ip = GetIP(ipText);
  if (!ip) {
    return std::nullopt;
  }
  return IPAndPort{*ip, *port};
}

// parseIPandPort is the reader behind GetIPandPort and GetBindStr; `anyAddr` also accepts
// "0:port" as the IPv6 any-address.
std::optional<IPAndPort> parseIPandPort(std::string_view text, bool anyAddr) {
  // A text of three bytes can only be the any-address form, such as "0:1", so it passes just with
  // anyAddr.
  if (text.size() < 3 || (text.size() == 3 && !anyAddr)) {
    return std::nullopt;
  }
  if (text[0] == '[') {
    const auto parts = strings::Split(text.substr(1), "]:");
    // "[::1]:6379" splits into "::1" and "6379", while "[::1]" yields one part and is refused. The
    // shortest IPv6 text, "::", has two bytes.
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) {
      return std::nullopt;
    }
    return ipAndPort(parts[0], parts[1]);
  }
  const auto parts = strings::Split(text, ":");
  if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
    return ipAndPort(parts[0], parts[1]);
  }
  if (anyAddr && parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
    const auto port = strings::ParsePort(parts[1]);
    if (!port) {
      return std::nullopt;
    }
    return IPAndPort{IP::V6({}), *port};
  }
  if (parts.size() > 2) {
    // More than one colon means IPv6 without brackets. "::1:6379" could also be a whole address,
    // but is read as "::1" with port 6379.
    const size_t last = text.rfind(':');
    return ipAndPort(text.substr(0, last), text.substr(last + 1));
  }
  return std::nullopt;
}

std::string bindText(const IP& ip, uint16_t port) {
  if (ip.Is4()) {
    return fmt::format("{}:{}", ip.String(), port);
  }
  return fmt::format("[{}]:{}", ip.String(), port);
}

}  // namespace

std::string GetIPStr(std::string_view text) {
  const auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::optional<IPAndPort> GetIPandPort(std::string_view text) { return parseIPandPort(text, false); }

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  const auto ap = GetIPandPort(text);
  if (!ap) {
    return {"", 0};
  }
  return {ap->ip.String(), ap->port};
}

std::string GetBindStr(std::string_view text) {
  const auto ap = parseIPandPort(text, true);
  if (!ap) {
    return "";
  }
  return bindText(ap->ip, ap->port);
}

std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text) {
  // Checked before the split, which alone would take "a,b:80" as the host "a,b".
  if (text.find_first_of("[] ,@!") != std::string_view::npos) {
    return {"", 0};
  }
  const auto parts = strings::Split(text, ":");
  // Exactly one colon is allowed: "db:6379" passes, "a:b:1" does not. An empty host is the sign of
  // failure, so callers test the host and not the port.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return {"", 0};
  }
  const auto port = strings::ParsePort(parts[1]);
  if (!port) {
    return {"", 0};
  }
  return {std::string(parts[0]), *port};
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  // One entry per address rather than one per socket type.
  const auto found = netaddr::Lookup({.host = host, .socktype = SOCK_STREAM});
  if (!found) {
    // A name holding a NUL byte is named up to it.
    return Fail(fmt::format("lookup {}: {}", host.substr(0, host.find('\0')),
                            found.error().reason));
  }
  std::vector<std::string> out;
  for (const netaddr::Address& addr : *found) {
    std::string text = addr.HostText();
    if (!text.empty()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view text) {
  return GetOrResolveBindStr(text, SystemResolve);
}

std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view text,
                                                            const Resolver& resolve) {
  // Literal addresses are answered here and never reach the resolver, which may block.
  std::string bind = GetBindStr(text);
  if (!bind.empty()) {
    return std::vector<std::string>{std::move(bind)};
  }
  const auto [host, port] = splitHostAndPort(text);
  if (host.empty()) {
    return std::nullopt;
  }
  const auto addrs = resolve(host);
  if (!addrs) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const std::string& addr : *addrs) {
    const std::string ip = GetIPStr(addr);
    if (ip.empty()) {
      continue;
    }
    if (ip.find(':') != std::string::npos) {
      out.push_back(fmt::format("[{}]:{}", ip, port));
    } else {
      out.push_back(fmt::format("{}:{}", ip, port));
    }
  }
  return out;
}

}  // namespace qz::common
