#pragma once

// Quoting of text for messages: the double-quoted form that the messages of this system use
// wherever they show a value a user typed or a peer sent ("invalid value %q for flag ...").
// The result is always valid UTF-8 made of printable characters, whatever bytes the input
// holds, so a quoted value can neither break a log line nor hide part of itself.
//
// Pure functions; safe to call from any task.

#include <string>
#include <string_view>

namespace qz::gofmt {

// Quote returns `s` in double quotes. Printable characters (ASCII and Unicode) are kept;
// the quote and the backslash are preceded by a backslash; \a \b \f \n \r \t \v are written
// as such; every byte that is not part of a valid UTF-8 sequence, and every other ASCII
// control character, becomes \xNN; other non-printable code points become \uNNNN or
// \UNNNNNNNN. Hex digits are lower case.
std::string Quote(std::string_view s);

// IsPrint reports whether a code point is printable: a letter, mark, number, punctuation
// character or symbol, or the ASCII space. Other spaces, controls, format characters,
// surrogates, private-use and unassigned code points are not.
bool IsPrint(char32_t r);

}  // namespace qz::gofmt
