#pragma once

// IP addresses as values: reading one from its text (IPv4 dotted quad or IPv6, optionally in
// square brackets) and writing it back in one canonical form, so that two spellings of the
// same address compare equal. The address parsers of the agent and the proxy rules of the
// HTTP transport both build on this.
//
// Pure functions and plain values; safe to use from any task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz::netaddr {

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

// GetIP reads an IPv4 or IPv6 address, optionally in square brackets. Texts shorter than
// 2 bytes, zones ("%eth0"), IPv4 parts with leading zeros and anything else that is not
// exactly an address give nothing.
std::optional<IP> GetIP(std::string_view text);

}  // namespace qz::netaddr
