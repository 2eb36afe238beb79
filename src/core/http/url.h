#pragma once

// URLs as the transport and the proxy rules read them: a parser that follows the usual URL
// grammar (absolute and relative forms, escapes, IPv6 literals in brackets) and fails with
// the exact texts callers show, and the request target a parsed URL gives.
//
// Pure functions and plain values; safe to use from any task.

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace qz::http {

// URL is a parsed URL in the parts the transport and the proxy set-up need. Scheme is lower
// case; Host keeps an optional port and the brackets of an IPv6 literal, as written; the
// path, query and fragment keep their escapes.
struct URL {
  std::string Scheme;
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  bool HasUser = false;
  std::string User;  // unescaped
  bool HasPassword = false;
  std::string Password;  // unescaped
  std::string Host;
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // Hostname is Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // Port is the decimal text after the host, or empty.
  std::string Port() const;
  // RequestURI is what goes into the request line: the path ("/" when empty), with bytes that
  // may not appear there raw escaped, and "?" and the query when there is one.
  std::string RequestURI() const;
};

// ParseURL reads an absolute or relative URL the way the usual URL grammar does and fails
// with `parse "TEXT": REASON` ("first path segment in URL cannot contain colon",
// `invalid port ":x" after host`, "net/url: invalid control character in URL", ...). A
// password in the quoted text is shown as "xxxxx".
Result<URL> ParseURL(std::string_view text);

// RedactedURL is the text of a URL with the password of "scheme://user:password@host"
// replaced by "xxxxx", for error texts that quote a URL; other texts are returned unchanged.
std::string RedactedURL(std::string_view text);

}  // namespace qz::http
