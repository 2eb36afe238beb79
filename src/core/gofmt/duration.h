#pragma once

// The text form of time spans used by options and messages: "15s", "2m0s", "1h0m0s",
// "1.5ms", "-1m30s". Parsing accepts what users write ("90s", "1.5h", "2h45m", "300ms").
//
// Pure functions; safe to call from any task.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace qz::gofmt {

// FormatDuration prints hours, minutes and seconds, each larger unit only when it is not
// zero, with the seconds carrying up to nine fractional digits and no trailing zeros
// ("1h0m0s", "2m0s", "15s", "1.5s"). Spans under a second use the largest fitting unit of
// ms, µs (U+00B5) and ns ("1.5ms", "1µs", "1ns"). Zero is "0s"; negative spans carry "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// ParseDuration reads an optional sign and then either a bare "0" or one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in
// "1h2m3.5s". Spans beyond the signed 64-bit nanosecond range are errors. The error texts
// are `invalid duration "TEXT"`, `missing unit in duration "TEXT"` and
// `unknown unit "UNIT" in duration "TEXT"`, with the texts quoted as Quote does.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace qz::gofmt
