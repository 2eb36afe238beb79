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

namespace qz::common {

// An IP address in its 4-byte (IPv4) or 16-byte (IPv6) form. IPv4 addresses written in
// IPv6 form (::ffff:a.b.c.d) are kept in their 4-byte form.
class IP {
 public:
  static IP V4(const std::array<uint8_t, 4>& bytes);
  static IP V6(const std::array<uint8_t, 16>& bytes);

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  bool Is4() const { return size_ == 4; }

  // String is the dotted quad for 4 bytes, the compressed lower-case IPv6 text otherwise
  // (the longest run of two or more zero groups becomes "::").
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  IP() = default;

  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

struct IPAndPort {
  IP ip;
  uint16_t port = 0;
};

// GetIP reads an IPv4 or IPv6 address, optionally in square brackets. Texts shorter than
// 2 bytes, zones ("%eth0"), IPv4 parts with leading zeros and anything else that is not
// exactly an address give nothing.
std::optional<IP> GetIP(std::string_view text);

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

// SystemResolve asks the operating system's resolver (getaddrinfo) for the addresses of a
// host. It can block for as long as the system's resolver configuration allows.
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
