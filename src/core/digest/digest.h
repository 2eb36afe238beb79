#pragma once

// The query text digest: one pass over the text of an SQL statement that turns it into a
// normalised form (literals become "?", case and white space are folded, repeated lists and
// groups collapse), and on the way yields the statement's verb, the name=value tags written in
// its comments and, on request, the comments themselves.
//
// Digest works in place: it writes the digest into the caller's buffer, front to back, while
// it reads it, so the caller's text is destroyed and the digest is a prefix of the buffer. The
// scanner never reads or writes outside the buffer, allocates only for tags, the collected
// comments and (for deeply nested or very parenthesised text) its position records, and takes
// time linear in the length of the text, whatever the flags and whatever the bytes.
//
// Digest is a pure function of its arguments and of the package setting TagDelimiters; calls
// from several tasks at once are safe as long as each uses its own buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::digest {

// The options of one digest, a set of bits. Values may be combined with | and tested with &.
enum class SqlDigestFlags : std::uint16_t {
  kNone = 0,
  // MySQL dialect: double-quoted strings, N'...' and charset-introduced strings, back-quoted
  // identifiers, "#" line comments.
  kMysql = 1,
  // PostgreSQL dialect: dollar-quoted strings, ARRAY[...] literals, $n parameters in IN lists,
  // START_REPLICATION.
  kPgsql = 2,
  // Double quotes delimit identifiers, not strings.
  kAnsiQuotes = 4,
  // Replace the column list of a SELECT by " <columns> ".
  kStripSelectColumns = 8,
  kStripSelectColumnsOnTruncate = 16,  // as above, only when the text was truncated
  // Replace the assignments of an UPDATE by " <columns> ".
  kStripUpdateColumns = 32,
  kStripUpdateColumnsOnTruncate = 64,  // as above, only when the text was truncated
  // Cut an INSERT after its first "(" (or its SET).
  kStripInsertColumns = 128,
  kCompactTagNames = 256,   // tag names use the compact form
  kCompactTagValues = 512,  // tag values use the compact form
  kCollectComments = 1024,  // produce the comments output
};

constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
  return static_cast<SqlDigestFlags>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}

constexpr SqlDigestFlags operator&(SqlDigestFlags a, SqlDigestFlags b) {
  return static_cast<SqlDigestFlags>(static_cast<std::uint16_t>(a) & static_cast<std::uint16_t>(b));
}

// Has reports whether every bit of `bits` is set in `flags`.
constexpr bool Has(SqlDigestFlags flags, SqlDigestFlags bits) { return (flags & bits) == bits; }

// String names the dialect and stripping bits that are set, in a fixed order, joined by
// " | ": "mysql", "pgsql", "ansi_quotes", "strip_select_columns",
// "strip_select_columns_ontruncate", "strip_insert_columns", "strip_update_columns",
// "strip_update_columns_ontruncate". The tag and comment bits are not named; no named bit
// gives "".
std::string String(SqlDigestFlags flags);

// A name=value pair found in a comment of the statement, both normalised.
struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

// What one digest yields.
struct DigestResult {
  // The digest: a prefix of the caller's buffer, valid as long as the buffer is.
  std::string_view digest;
  // The statement's verb ("select", "insert", ...), a part of `digest` or a static text; empty
  // when there is none.
  std::string_view verb;
  // The tags in the order in which they appear in the text, subqueries included.
  std::vector<Tag> tags;
  // With kCollectComments and at least one comment with a non-empty body: "/* ", the bodies
  // exactly as written, each followed by a space unless it ends with one, and "*/".
  std::optional<std::string> comments;
  // The text was longer than kMaxDigestLen and was cut.
  bool truncated = false;
};

// Texts longer than this are cut to it (2^31 - 65); the scanner may look up to 63 bytes beyond
// the cut.
inline constexpr std::size_t kMaxDigestLen = 2147483583;

// Digest turns the statement in `query` into its digest, in place. When `delimiters` is not
// empty and its first text is exactly two bytes long, that text is used instead of
// TagDelimiters for this call.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters = {});

// The tag delimiters in effect, two bytes: the first separates a tag's name from its value,
// the second ends a value. Default "= ".
std::string TagDelimiters();

// The tag delimiters are set with SetTagDelimiters (core/digest/tag_delimiters.h).

namespace internal {

// As Digest, with a smaller cut length, so that the behaviour on truncated texts can be
// exercised with texts of a testable size. `maxDigestLen` must not exceed kMaxDigestLen.
DigestResult DigestWithMaxLen(std::span<char> query, SqlDigestFlags flags,
                              std::span<const std::string_view> delimiters,
                              std::size_t maxDigestLen);

// StoreTagDelimiters replaces the two tag delimiter bytes; SetTagDelimiters checks the option
// value and calls it.
void StoreTagDelimiters(char nameSeparator, char tagSeparator);

// The normal forms of a tag name or value: the plain form, or with `compact` the compact form
// that cuts identifiers and hexadecimal tails.
std::string NormaliseTag(std::string_view text, bool compact);

}  // namespace internal

}  // namespace qz::digest
