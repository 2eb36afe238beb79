#pragma once

// Address texts: reading an IP address, or an IP address and a port, from what a user or a
// peer wrote, and printing them in one canonical form so that two spellings of the same
// address compare equal as text (127.0.0.1:6379, [::1]:6379, [::]:6379 for "any address").
// GetOrResolveBindStr also accepts a host name with a port and asks the resolver for its
// addresses.
//
// Everything here is a pure function of its arguments except name resolution, which asks
// the operating system (or the resolver the caller passes). Safe to call from any task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/netaddr/ip.h"

namespace qz::common {

// The address value and its reader live in the core package; the readers below build on them.
using netaddr::GetIP;
using netaddr::IP;

struct IPAndPort {
  IP ip;
  uint16_t port = 0;
};

// GetIPStr is the canonical text of GetIP, or empty.
std::string GetIPStr(std::string_view text);

// GetIPandPort reads "a.b.c.d:port", "[v6]:port" or a bare "v6:port" (the last colon
// separates the port). Ports are decimal, at most 65535.
std::optional<IPAndPort> GetIPandPort(std::string_view text);

// GetIPandPortStr is the canonical IP text (without brackets) and the port of
// GetIPandPort, or empty and 0.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);

// GetBindStr reads what GetIPandPort reads and also "0:port" for every address, and prints
// it canonically: "a.b.c.d:port" or "[v6]:port"; "0:6379" gives "[::]:6379". Empty when the
// text is not such an address.
std::string GetBindStr(std::string_view text);

// A name resolver: the addresses of a host as texts, in the resolver's order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// SystemResolve asks the operating system's resolver (netaddr::Lookup) for the addresses of a
// host, as numeric texts; "lookup HOST: REASON" when it finds none. It can block for as long
// as the system's resolver configuration allows.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// GetOrResolveBindStr gives the one canonical address of GetBindStr when there is one.
// Otherwise, for "host:port", it resolves the host and gives each address the resolver
// returns that GetIPStr accepts, as its canonical text, ":" and the port, IPv6 addresses in
// square brackets. Nothing when the text is neither, or the resolution fails; an empty list
// when no resolved address was acceptable.
std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view text);
std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view text,
                                                            const Resolver& resolve);

// splitHostAndPort splits "host:port" when the text holds none of the bytes "[] ,@!", both
// parts are non-empty and the port is decimal and at most 65535; otherwise empty and 0.
std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text);

}  // namespace qz::common
