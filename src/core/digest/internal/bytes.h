#pragma once

// Byte classes of the digest scanner. Only ASCII counts: bytes of 128 and above are ordinary
// bytes that belong to no class, and every byte of value 32 or less is white space.

#include <array>
#include <cstdint>

namespace qz::digest::internal {

enum ByteClass : std::uint8_t {
  kSpace = 1,  // value 32 or less
  kUpper = 2,  // A-Z
  kLower = 4,  // a-z
  kDigit = 8,  // 0-9
  kUnderscore = 16,
  kHexLetter = 32,  // a-f, A-F
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c <= 32; ++c) {
    table[static_cast<std::size_t>(c)] = kSpace;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    table[static_cast<std::size_t>(c)] = kUpper;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    table[static_cast<std::size_t>(c)] = kLower;
  }
  for (int c = '0'; c <= '9'; ++c) {
    table[static_cast<std::size_t>(c)] = kDigit;
  }
  table['_'] = kUnderscore;
  for (int c = 'a'; c <= 'f'; ++c) {
    table[static_cast<std::size_t>(c)] |= kHexLetter;
    table[static_cast<std::size_t>(c - 'a' + 'A')] |= kHexLetter;
  }
  return table;
}();

inline std::uint8_t ClassOf(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

inline bool IsSpace(char c) { return (ClassOf(c) & kSpace) != 0; }
inline bool IsUpper(char c) { return (ClassOf(c) & kUpper) != 0; }
inline bool IsLower(char c) { return (ClassOf(c) & kLower) != 0; }
inline bool IsLetter(char c) { return (ClassOf(c) & (kUpper | kLower)) != 0; }
inline bool IsDigit(char c) { return (ClassOf(c) & kDigit) != 0; }
inline bool IsAlnum(char c) { return (ClassOf(c) & (kUpper | kLower | kDigit)) != 0; }
inline bool IsWord(char c) { return (ClassOf(c) & (kUpper | kLower | kDigit | kUnderscore)) != 0; }
inline bool IsHexLetter(char c) { return (ClassOf(c) & kHexLetter) != 0; }
inline bool IsHex(char c) { return (ClassOf(c) & (kDigit | kHexLetter)) != 0; }

inline char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace qz::digest::internal
