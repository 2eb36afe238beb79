/*
 * Plain byte-wise text helpers that ignore the locale; the port and hex readers report bad input
 * through their return value.
 */
#include "core/strings/strings.h"

namespace qz::strings {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t pos = s.find(sep);
    // On the last round pos is npos and substr takes the rest, so "a,,b" gives "a", "", "b" and
    // "a," ends with an empty part.
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(pos + sep.size());
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v peaks at 65535 * 10 + 9 = 655359 and a long run of digits
    // cannot wrap around.
    if (v > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> ParseNonZeroPort(std::string_view s) {
  const std::optional<uint16_t> port = ParsePort(s);
  // An empty optional does not equal 0, so a failed parse falls through and is returned as it is.
  if (port == 0) {
    return std::nullopt;
  }
  return port;
}

int HexValue(char c) {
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

}  // namespace qz::strings
