#pragma once

// Byte-level text helpers shared by the URL parser, the proxy rules and the header code of
// this package. ASCII only: the grammars they serve are defined on bytes, whatever the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::http::internal {

inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// A control byte: below 0x20, or DEL.
inline bool IsCTL(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace qz::http::internal
