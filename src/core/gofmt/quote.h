#pragma once

// Quoting of text for messages: the double-quoted form that the messages of this system use
// wherever they show a value a user typed or a peer sent ("invalid value %q for flag ...").
// The result is always valid UTF-8 made of printable characters, whatever bytes the input
// holds, so a quoted value can neither break a log line nor hide part of itself.
//
// Text that comes from outside the process (a peer's names, a file's bytes, a server's reply)
// goes into log lines and error messages only through QuoteBounded or ShowBounded: quoted as
// Quote does and cut to a bounded length, so that it can neither forge a line nor make one
// of megabytes.
//
// Pure functions; safe to call from any task.

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::gofmt {

// Quote returns `s` in double quotes. Printable characters (ASCII and Unicode) are kept;
// the quote and the backslash are preceded by a backslash; \a \b \f \n \r \t \v are written
// as such; every byte that is not part of a valid UTF-8 sequence, and every other ASCII
// control character, becomes \xNN; other non-printable code points become \uNNNN or
// \UNNNNNNNN. Hex digits are lower case.
std::string Quote(std::string_view s);

// How many bytes of an outside text QuoteBounded and ShowBounded show by default: more than
// any name, status text or parser excerpt a person needs to recognise it, few enough that a
// log line stays readable.
inline constexpr size_t kQuoteBoundBytes = 256;

// QuoteBounded is Quote of at most the first maxBytes bytes of `s` (cut back to the start of
// a UTF-8 sequence rather than through it). When it cut, the quoted text is followed by
// "... (N bytes)" with the length of the whole text: "abc"... (2000000 bytes).
std::string QuoteBounded(std::string_view s, size_t maxBytes = kQuoteBoundBytes);

// ShowBounded is for outside text in lines whose format shows plain values as they are (a
// file name, a setting's name or value): `s` itself when it is printable ASCII of at most
// maxBytes bytes, otherwise QuoteBounded(s, maxBytes).
std::string ShowBounded(std::string_view s, size_t maxBytes = kQuoteBoundBytes);

// IsPrint reports whether a code point is printable: a letter, mark, number, punctuation
// character or symbol, or the ASCII space. Other spaces, controls, format characters,
// surrogates, private-use and unassigned code points are not.
bool IsPrint(char32_t r);

}  // namespace qz::gofmt
