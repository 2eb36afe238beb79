#include "core/gofmt/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qz::gofmt {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable unicode kept", "caf\xC3\xA9 \xE2\x82\xAC 1\xC2\xB5s \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC 1\xC2\xB5s \xF0\x9F\x98\x80\""},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use plane 15", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"invalid lead byte", "\xFF\xFE", R"("\xff\xfe")"},
      {"truncated sequence", "\xE2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"replacement character kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, EveryByteSequenceGivesPrintableAscii) {
  // Any single byte and any pair of bytes: the quoted form must only ever hold printable
  // ASCII unless the input held a valid printable multi-byte character.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 17) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = Quote(in);
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(out.front(), '"');
      EXPECT_EQ(out.back(), '"');
      for (char ch : out) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x80) {
          ASSERT_TRUE(u >= 0x20 && u < 0x7F) << "byte " << int(u) << " in output for " << a;
        }
      }
    }
  }
}

TEST(QuoteBoundedTest, QuotesShortTextsAsQuoteDoes) {
  EXPECT_EQ(QuoteBounded("main.planValue"), R"("main.planValue")");
  EXPECT_EQ(QuoteBounded(std::string(kQuoteBoundBytes, 'x')),
            Quote(std::string(kQuoteBoundBytes, 'x')));
  EXPECT_EQ(QuoteBounded("a\nb\xa1", 4), R"("a\nb\xa1")");
}

TEST(QuoteBoundedTest, CutsLongTextsAndSaysHowLongTheyWere) {
  // A forged log line behind 2 MB of filler: one short line, the line break escaped.
  const std::string forged =
      "\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\n" + std::string(2'000'000, 'A');
  const std::string out = QuoteBounded(forged);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_LT(out.size(), 4 * kQuoteBoundBytes);
  EXPECT_TRUE(out.starts_with(R"("\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\nAAA)")) << out;
  EXPECT_TRUE(out.ends_with(R"(AAA"... (2000048 bytes))")) << out;

  EXPECT_EQ(QuoteBounded("abcdef", 4), R"("abcd"... (6 bytes))");
  EXPECT_EQ(QuoteBounded("abcdef", 0), R"(""... (6 bytes))");
  // The cut backs off to the start of a character rather than splitting it into escapes.
  EXPECT_EQ(QuoteBounded("ab\xE2\x82\xAC"
                         "cd",
                         3),
            R"("ab"... (7 bytes))");
  EXPECT_EQ(QuoteBounded("ab\xE2\x82\xAC"
                         "cd",
                         4),
            R"("ab"... (7 bytes))");
  EXPECT_EQ(QuoteBounded("ab\xE2\x82\xAC"
                         "cd",
                         5),
            "\"ab\xE2\x82\xAC\"... (7 bytes)");
  // Stray bytes stay escaped one by one, never more than the bound of them.
  EXPECT_EQ(QuoteBounded(std::string(10, '\xa1'), 2), R"("\xa1\xa1"... (10 bytes))");
}

TEST(ShowBoundedTest, ShowsPlainTextAsItIsAndQuotesTheRest) {
  EXPECT_EQ(ShowBounded("maxmemory-policy"), "maxmemory-policy");
  EXPECT_EQ(ShowBounded("with space and 'quotes'"), "with space and 'quotes'");
  EXPECT_EQ(ShowBounded(""), "");
  EXPECT_EQ(ShowBounded("evil\n2026/12/15 [FATAL] x"), R"("evil\n2026/12/15 [FATAL] x")");
  EXPECT_EQ(ShowBounded("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(ShowBounded("\xa1"), R"("\xa1")");
  EXPECT_EQ(ShowBounded("abcdef", 4), R"("abcd"... (6 bytes))");
}

TEST(IsPrintTest, FollowsCategories) {
  struct Case {
    char32_t r;
    bool want;
  };
  const Case cases[] = {{U' ', true},    {U'~', true},      {U'\x7f', false}, {U'\t', false},
                        {0xA0, false},   {0xA1, true},      {0xAD, false},    {0x3000, false},
                        {0x4E2D, true},  {0xFFFD, true},    {0xD800, false},  {0xE000, false},
                        {0x1F600, true}, {0x10FFFF, false}, {0xE0001, false}, {0x0301, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

}  // namespace
}  // namespace qz::gofmt
