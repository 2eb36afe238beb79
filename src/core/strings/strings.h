#pragma once

// Small text helpers that several packages need with the same rules: splitting at a
// separator, trimming white space, reading a port number and a hex digit. Where callers need
// different rules the helpers say so in their names (ParsePort accepts port 0,
// ParseNonZeroPort does not).
//
// Pure functions; safe to call from any task. The views returned point into the argument.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::strings {

// Split cuts `s` at every occurrence of `sep` (not empty) and keeps empty parts: n
// separators give n + 1 parts, and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// TrimSpace removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimSpace(std::string_view s);

// ParsePort reads a port as an address text carries it: one or more decimal digits (leading
// zeros allowed, no sign) of value 0 to 65535. Port 0 is a valid part of a bind address.
std::optional<uint16_t> ParsePort(std::string_view s);

// ParseNonZeroPort is ParsePort for a port that must name a real endpoint (to listen on or to
// dial): 1 to 65535.
std::optional<uint16_t> ParseNonZeroPort(std::string_view s);

// HexValue gives the value of a hex digit (either case), or -1 for any other byte.
int HexValue(char c);

}  // namespace qz::strings
