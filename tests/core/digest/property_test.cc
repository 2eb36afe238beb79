// Properties of the digest on random statements, random flags and random delimiters.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace qz::digest {
namespace {

// Fragments that reach every rule of the scanner, mixed with random bytes.
constexpr std::string_view kFragments[] = {
    "select",
    "SELECT",
    "from",
    "FROM",
    "where",
    "update",
    "set",
    "insert",
    "into",
    "in",
    "values",
    "value",
    "field",
    "array",
    "null",
    "=null",
    "start_replication",
    "slot",
    "(",
    ")",
    "((",
    "(select ",
    "in (",
    "values (",
    "[",
    "]",
    "/*",
    "*/",
    "/*!",
    "/* a=b */",
    "-- ",
    "--",
    "#",
    "\n",
    " ",
    "  ",
    "\t",
    "'",
    "''",
    "\"",
    "`",
    "$",
    "$$",
    "$t$",
    "$1",
    "\\",
    "N'",
    "x'",
    "_utf8",
    "0x1F",
    "0b",
    "1",
    "42",
    "1.5e3",
    ".",
    "-",
    "+",
    "=",
    "!=",
    "<",
    ">",
    ":",
    ",",
    ";",
    "?",
    "_",
    "tbl_12",
    "ab12",
    "e",
    "x=Prod-2",
    "\xc3\xa9",
    "\xff",
};

// Joins 0 to 40 pieces, each a random byte one time in ten and otherwise an entry of kFragments.
// Zero pieces gives an empty statement, so the caller must cope with empty input.
std::string randomStatement(std::mt19937& rng) {
  std::uniform_int_distribution<int> pieces(0, 40);
  std::uniform_int_distribution<std::size_t> fragment(0, std::size(kFragments) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 9);
  std::string out;
  const int n = pieces(rng);
  for (int i = 0; i < n; ++i) {
    if (coin(rng) == 0) {
      // The distribution draws int because the standard does not allow char as its type. The cast
      // then reaches all 256 byte values, NUL included.
      out += static_cast<char>(byte(rng));
    } else {
      out += kFragments[fragment(rng)];
    }
  }
  return out;
}

// Every run of non-space bytes of the collected text occurs in the input, in order.
void expectCommentsFromInput(const std::string& comments, const std::string& input) {
  ASSERT_GE(comments.size(), 5u);
  ASSERT_EQ(comments.substr(0, 3), "/* ");
  ASSERT_EQ(comments.substr(comments.size() - 2), "*/");
  const std::string_view middle = std::string_view(comments).substr(3, comments.size() - 5);
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < middle.size()) {
    if (middle[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < middle.size() && middle[j] != ' ') {
      ++j;
    }
    // The search starts where the previous run ended, so runs that are swapped, or that reuse the
    // same input bytes, are not found.
    const std::size_t at = input.find(middle.substr(i, j - i), from);
    ASSERT_NE(at, std::string::npos) << "not in the input: " << middle.substr(i, j - i);
    from = at + (j - i);
    i = j;
  }
}

// Demands at least one character, while NormaliseTag may return an empty string. A tag whose name
// or value comes out empty must therefore not be in the result.
void expectNormalised(const std::string& text) {
  EXPECT_FALSE(text.empty());
  for (const char c : text) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << text;
  }
}

TEST(DigestPropertyTest, StaysInsideTheInputOnRandomText) {
  constexpr std::size_t kGuard = 64;
  constexpr char kGuardByte = '\x5a';
  // The fixed seed makes each run draw the same sequence, so the round number in a failure message
  // is enough to repeat it.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> flagBits(0, 0xffff);
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    const std::string input = randomStatement(rng);
    const auto flags = static_cast<SqlDigestFlags>(flagBits(rng));
    std::string delimiterText;
    std::vector<std::string_view> delimiters;
    if (coin(rng) == 0) {
      delimiterText = {static_cast<char>(byte(rng)), static_cast<char>(byte(rng))};
      // The vector holds a view of delimiterText, so the string is declared at round level to
      // outlive the digest call. In the other three rounds out of four the vector stays empty.
      delimiters.push_back(delimiterText);
    }
    // Every few rounds the text is cut, as an overlong one would be.
    const bool cut = coin(rng) == 0 && !input.empty();
    // A cut length is at most input.size() - 1, which makes truncation certain. The test for empty
    // input in cut keeps that subtraction from wrapping around.
    const std::size_t maxLen =
        cut ? std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(rng) : kMaxDigestLen;

    // The digest is written over its input, so it works on a copy and input stays intact for the
    // comparisons below. The span passed on covers only the statement; the 64 bytes behind it must
    // keep their value.
    std::vector<char> buf(input.size() + kGuard, kGuardByte);
    std::copy(input.begin(), input.end(), buf.begin());
    const DigestResult r = internal::DigestWithMaxLen(std::span<char>(buf.data(), input.size()),
                                                      flags, delimiters, maxLen);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " flags " << static_cast<int>(flags) << " maxLen "
                 << maxLen << " input " << testing::PrintToString(input));

    for (std::size_t i = input.size(); i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], kGuardByte) << "written past the input at " << i;
    }
    ASSERT_EQ(r.digest.data(), buf.data());
    ASSERT_LE(r.digest.size(), input.size());
    EXPECT_EQ(r.truncated, cut);
    if (cut) {
      // A truncated digest may run past maxLen, but by no more than 63 bytes: with maxLen 10, 73
      // bytes pass and 74 fail.
      EXPECT_LE(r.digest.size(), maxLen + 63);
    }
    if (!r.verb.empty() && r.verb != "insert") {
      EXPECT_NE(r.digest.find(r.verb), std::string_view::npos);
      EXPECT_TRUE(r.verb[0] >= 'a' && r.verb[0] <= 'z');
      for (const char c : r.verb) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << r.verb;
      }
    }
    // Checked in one direction only: collected comments require the flag, but the flag without any
    // comments is fine.
    if (r.comments) {
      EXPECT_TRUE(Has(flags, SqlDigestFlags::kCollectComments));
      expectCommentsFromInput(*r.comments, input);
    }
    for (const Tag& tag : r.tags) {
      expectNormalised(tag.Name);
      expectNormalised(tag.Value);
    }
    // An ASSERT inside a helper leaves only that helper, and EXPECT does not stop at all. Without
    // this return one fault could be reported in thousands of rounds.
    if (testing::Test::HasFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace qz::digest
