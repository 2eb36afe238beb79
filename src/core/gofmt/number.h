#pragma once

// Text forms of numbers and booleans as users write them in options and as messages print
// them. Parsing is strict: the whole text must be a number, nothing is trimmed, and a value
// that does not fit the requested width is reported as out of range rather than clipped.
//
// Pure functions; safe to call from any task.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qz::gofmt {

// Why a text is not a number of the requested kind.
enum class NumError {
  kSyntax,  // not written as such a number at all
  kRange,   // a number, but too large (or too small) for the type
};

// NumErrorText is "invalid syntax" or "value out of range".
std::string_view NumErrorText(NumError e);

// ParseBool accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::expected<bool, NumError> ParseBool(std::string_view text);

// FormatBool is "true" or "false".
std::string_view FormatBool(bool v);

// ParseInt reads a signed integer of at most `bits` bits (1..64): an optional sign, then
// decimal digits, or "0x"/"0X" and hexadecimal digits, or a leading "0" and octal digits.
std::expected<int64_t, NumError> ParseInt(std::string_view text, int bits = 64);

// ParseUint reads an unsigned integer of at most `bits` bits in the same forms as ParseInt,
// without a sign.
std::expected<uint64_t, NumError> ParseUint(std::string_view text, int bits = 64);

// ParseFloat reads a double in decimal or exponent notation with an optional sign
// ("1", "-2.5", ".5", "1e6", "1.5E-3"), or one of "inf", "infinity", "nan" in any case,
// optionally signed. A finite number beyond the largest double is out of range; one too
// small to represent becomes zero.
std::expected<double, NumError> ParseFloat(std::string_view text);

// FormatFloat prints the shortest text that reads back as exactly `v`. The decimal form is
// used while the decimal exponent is between -4 and 5 (360, 1, 0.0001, 123456); outside it
// the exponent form with at least two exponent digits (1e+06, 1e-05, 1.5e+300). Infinities
// and NaN print as +Inf, -Inf and NaN; negative zero as -0.
std::string FormatFloat(double v);

// FormatFixed prints `v` with exactly `digits` digits after the point ("%.4f"), and
// infinities and NaN as FormatFloat does (+Inf, -Inf, NaN).
std::string FormatFixed(double v, int digits);

}  // namespace qz::gofmt
