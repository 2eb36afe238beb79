#pragma once

// The qz-digest command: reads statements from an input stream, one per line (or separated by
// NUL bytes with -0), digests each with the given flags and writes one JSON object per
// statement:
//   {"digest":"...","verb":"...","tags":[["name","value"],...],"comments":null,"truncated":false}
// Bytes that are not valid UTF-8 are written as \u00XX escapes of their values, so nothing of
// the text is lost. Used by operators to see what the privacy filter keeps, and for debugging.
//
// Run changes the process-wide tag delimiter setting when --tag-delimiters is given.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace qz::digest_tool {

// Run executes the command with `args` (without the program name) and returns the exit
// status: 0 on success, 2 for a usage error (reported on `err`).
int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
        std::ostream& err);

// JsonString returns `bytes` as a JSON string literal, quotes included.
std::string JsonString(std::string_view bytes);

}  // namespace qz::digest_tool
