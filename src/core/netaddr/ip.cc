/*
 * Turns address text into a fixed 16-byte buffer plus a length, and turns that back into text.
 * GetIP strips brackets, leaves the parsing to inet_pton and builds the value through V4 or V6,
 * folding IPv4-mapped IPv6 into the 4-byte form on the way. V4 leaves the unused bytes zero, which
 * the defaulted comparison needs, since it looks at the whole buffer as well as the length.
 */
#include "core/netaddr/ip.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

namespace qz::netaddr {

IP IP::V4(const std::array<uint8_t, 4>& bytes) {
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

std::string IP::String() const {
  if (size_ == 4) {
    return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  }
  if (size_ != 16) {
    return "";
  }
  // Find the longest run of zero groups (the first one on a tie); a single zero group is
  // written out rather than shortened.
  int bestStart = -1;
  int bestEnd = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && bytes_[static_cast<size_t>(j)] == 0 &&
           bytes_[static_cast<size_t>(j) + 1] == 0) {
      j += 2;
    }
    // Lengths are in bytes, two to a group, and the strict comparison keeps the earlier run on a
    // tie. For 1:0:0:2:0:0:0:3 the run 2..6 is replaced by 8..14, giving "1:0:0:2::3".
    if (j > i && j - i > bestEnd - bestStart) {
      bestStart = i;
      bestEnd = j;
      i = j;
    }
  }
  if (bestEnd - bestStart <= 2) {
    bestStart = -1;
    bestEnd = -1;
  }
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == bestStart) {
      out += "::";
      i = bestEnd;
      // A run that reaches the end has no group after it, as in "1::"; going on would read past
      // bytes_.
      if (i >= 16) {
        break;
      }
    } else if (i > 0) {
      out.push_back(':');
    }
    const auto group = static_cast<unsigned>((bytes_[static_cast<size_t>(i)] << 8) |
                                             bytes_[static_cast<size_t>(i) + 1]);
    out += fmt::format("{:x}", group);
  }
  return out;
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  if (text.front() == '[') {
    if (text.back() != ']') {
      return std::nullopt;
    }
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton reads a C string; an embedded NUL would hide the rest of the text from it.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    return IP::V4(v4);
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) {
    constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kV4Prefix.begin(), kV4Prefix.end(), v6.begin())) {
      return IP::V4({v6[12], v6[13], v6[14], v6[15]});
    }
    return IP::V6(v6);
  }
  return std::nullopt;
}

}  // namespace qz::netaddr
