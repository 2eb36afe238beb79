/*
 * Checks the small text helpers with tables of inputs and wanted results: cutting at a separator,
 * trimming, reading port numbers and reading hex digits. The cases sit on the edges, such as empty
 * input, separators side by side, numbers just past the range and characters next to the accepted
 * ones. Each row runs under a trace, so a failure names its input.
 */
#include "core/strings/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace qz::strings {
namespace {

// The number of parts is the number of separators plus one: "a,,b," has three commas and gives
// four parts, two of them empty. Callers can therefore rely on at least one part.
TEST(SplitTest, KeepsEveryPart) {
  struct Case {
    std::string_view in, sep;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"no separator", ",", {"no separator"}},
      // A separator of several bytes is one separator; its bytes alone do not cut.
      {"[::1]:80", "]:", {"[::1", "80"}},
      {"1, 2,3", ", ", {"1", "2,3"}},
      {"a]:]:b", "]:", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " at " + std::string(c.sep));
    EXPECT_EQ(Split(c.in, c.sep), c.want);
  }
}

TEST(TrimSpaceTest, TrimsAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"}, {"\t\n\v\f\r x \r\n", "x"}, {"", ""}, {" \t ", ""},
      {"x", "x"},         {"\xc2\xa0x", "\xc2\xa0x"},  // a no-break space is not ASCII space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The two parsers differ on zero alone, however it is written. Leading zeros do not count towards
// a length limit: sixteen digits are accepted when their value is 65535.
TEST(ParsePortTest, AcceptsDecimalPortsAndOnlyTheNonZeroOnesWhenAsked) {
  struct Case {
    std::string_view in;
    std::optional<uint16_t> port, nonZero;
  };
  const Case cases[] = {
      {"6379", 6379, 6379},
      {"0", 0, std::nullopt},
      {"000", 0, std::nullopt},
      {"1", 1, 1},
      {"65535", 65535, 65535},
      {"00080", 80, 80},
      {"0000000000065535", 65535, 65535},
      {"65536", std::nullopt, std::nullopt},
      {"4294967376", std::nullopt, std::nullopt},  // 2^32 + 80 must not wrap to 80
      {"", std::nullopt, std::nullopt},
      {"+80", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {"80 ", std::nullopt, std::nullopt},
      {"8a", std::nullopt, std::nullopt},
      {"0x50", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePort(c.in), c.port);
    EXPECT_EQ(ParseNonZeroPort(c.in), c.nonZero);
  }
}

// The rejected characters lie directly beside the accepted ranges: '/' and ':' around the digits,
// '@' and 'G', '`' and 'g' around the letters. '\xff' is negative where char is signed, so a table
// lookup without a cast to unsigned would read outside the table.
TEST(HexValueTest, ReadsBothCasesAndRejectsTheNeighbours) {
  struct Case {
    char in;
    int want;
  };
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15}, {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1},  {'/', -1}, {':', -1},
                        {'@', -1}, {'`', -1}, {'\0', -1}, {' ', -1}, {'\xff', -1}};
  for (const Case& c : cases) {
    // Cast so that the trace shows a number; the NUL and '\xff' would not print readably.
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(HexValue(c.in), c.want);
  }
}

}  // namespace
}  // namespace qz::strings
