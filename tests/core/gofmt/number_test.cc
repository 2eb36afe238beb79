/*
 * Checks the conversion between text and booleans, integers and floating point numbers. The
 * parsers return either a value or a NumError, where kSyntax means malformed text and kRange a
 * well-formed number that does not fit. Most tests are tables that hold the wanted value or, if it
 * is nullopt, the wanted error. The formatters are compared by their exact text, and a last test
 * checks that FormatFloat loses nothing when ParseFloat reads it back.
 */
#include "core/gofmt/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qz::gofmt {
namespace {

TEST(ParseBoolTest, AcceptsTheListedSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseBool(t), true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ParseBool(f), false);
  }
  // Mixed case such as "tRUE" and surrounding spaces are errors: nothing is trimmed or folded. An
  // error equals neither true nor false, so the two loops above would notice one as well.
  for (std::string_view bad : {"", "yes", "tRUE", " true", "true ", "2", "on"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseBool(bad), std::unexpected(NumError::kSyntax));
  }
}

TEST(ParseIntTest, ReadsBasePrefixesSignsAndLimits) {
  struct Case {
    std::string_view in;
    int bits;
    std::optional<int64_t> want;  // nullopt: error
    // Most failing rows are malformed text, so only range errors have to name their kind.
    NumError err = NumError::kSyntax;
  };
  // The prefix picks the base: "0x1f" is 31 and "010" is octal 8, which is why "08" is a syntax
  // error. The negative limit reaches one further than the positive one, so "-9223372036854775808"
  // is read while the same digits without the sign are out of range. With 32 bits the limits move
  // to those of int32_t.
  const Case cases[] = {
      {"0", 64, 0},
      {"42", 64, 42},
      {"+42", 64, 42},
      {"-42", 64, -42},
      {"0x1f", 64, 31},
      {"0X1F", 64, 31},
      {"-0x10", 64, -16},
      {"010", 64, 8},
      {"00", 64, 0},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, std::nullopt, NumError::kRange},
      {"-9223372036854775809", 64, std::nullopt, NumError::kRange},
      {"0x8000000000000000", 64, std::nullopt, NumError::kRange},
      {"99999999999999999999999", 64, std::nullopt, NumError::kRange},
      {"2147483647", 32, INT32_MAX},
      {"2147483648", 32, std::nullopt, NumError::kRange},
      {"-2147483648", 32, INT32_MIN},
      {"", 64, std::nullopt},
      {"-", 64, std::nullopt},
      {"0x", 64, std::nullopt},
      {"08", 64, std::nullopt},
      {"0x1g", 64, std::nullopt},
      {"1e6", 64, std::nullopt},
      {"1e+06", 64, std::nullopt},
      {" 1", 64, std::nullopt},
      {"1 ", 64, std::nullopt},
      {"--1", 64, std::nullopt},
      {"1_000", 64, std::nullopt},
      {"0b101", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseInt(c.in, c.bits);
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_EQ(got, std::unexpected(c.err));
    }
  }
}

TEST(ParseUintTest, ReadsPrefixesWithoutSign) {
  struct Case {
    std::string_view in;
    int bits;
    std::optional<uint64_t> want;
    NumError err = NumError::kSyntax;
  };
  // Octal "0777" is 7*64 + 7*8 + 7 = 511. The bits argument sets the limit, so 65535 fits in 16
  // bits and 65536 is a range error. Any sign is a syntax error here, even a plus, unlike in
  // ParseInt.
  const Case cases[] = {
      {"0", 64, 0u},
      {"1234", 64, 1234u},
      {"0xff", 64, 255u},
      {"0777", 64, 511u},
      {"18446744073709551615", 64, UINT64_MAX},
      {"0xffffffffffffffff", 64, UINT64_MAX},
      {"18446744073709551616", 64, std::nullopt, NumError::kRange},
      {"65535", 16, 65535u},
      {"65536", 16, std::nullopt, NumError::kRange},
      {"+1", 64, std::nullopt},
      {"-1", 64, std::nullopt},
      {"", 64, std::nullopt},
      {"1.0", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseUint(c.in, c.bits);
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_EQ(got, std::unexpected(c.err));
    }
  }
}

TEST(ParseFloatTest, ReadsDecimalAndExponentNotation) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
    NumError err = NumError::kSyntax;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Too large and too small are treated differently: "1e400" is a range error, while "1e-400"
  // quietly becomes 0. The digits count along with the exponent, so "-123456789e305" is about
  // -1.2e313 and out of range. Hexadecimal floats are refused, although ParseInt takes the 0x
  // prefix.
  const Case cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"-2.5", -2.5},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e6", 1e6},
      {"1e+06", 1e6},
      {"1.5E-3", 1.5e-3},
      {"360", 360.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000001e-400", 0.0},
      {"inf", inf},
      {"+Inf", inf},
      {"-Infinity", -inf},
      {"1e400", std::nullopt, NumError::kRange},
      {"-123456789e305", std::nullopt, NumError::kRange},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"infinit", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseFloat(c.in);
    if (c.want) {
      // Compared without tolerance, so the parser must return exactly the double that the compiler
      // makes of the literal.
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_EQ(got, std::unexpected(c.err));
    }
  }
  // NaN is not equal to itself, so it cannot be a row of the table and is tested with isnan.
  const auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(FormatFloatTest, ShortestFormWithExponentRule) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Exponent form starts at a million and again below 0.0001: 999999 is printed in full, 1000000
  // as "1e+06" and 0.00001 as "1e-05". The exponent has at least two digits. Negative zero keeps
  // its sign, which only a comparison of the text can show, since -0.0 == 0.0.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {360.0, "360"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatFixedTest, FixedDigitsAndSpecialValues) {
  struct Case {
    double in;
    int digits;
    std::string_view want;
  };
  // The last digit is rounded: 0.03686... with 4 digits is "0.0369". Zero digits leave out the
  // point as well. There is no switch to exponent form, so the largest double takes 309 digits,
  // which any output buffer has to allow for. Infinities and NaN ignore the digit count.
  const Case cases[] = {
      {0.0, 4, "0.0000"},
      {23.0, 6, "23.000000"},
      {0.03686635944700463, 4, "0.0369"},
      {-2.5, 1, "-2.5"},
      {1.0 / 3.0, 0, "0"},
      {1e20, 2, "100000000000000000000.00"},
      {std::numeric_limits<double>::max(), 0,
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
       "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
       "168738177180919299881250404026184124858368"},
      {std::numeric_limits<double>::infinity(), 4, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 6, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 4, "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFixed(c.in, c.digits), c.want);
  }
}

TEST(FormatFloatTest, ReadsBackExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded to
  // 9007199254740992, and that value has to survive the round trip.
  for (double v : {0.1, 2.0 / 3.0, 1e-5, 123.456, 9007199254740993.0, 1e100, -7.25e-300}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ParseFloat(FormatFloat(v)), v);
  }
}

}  // namespace
}  // namespace qz::gofmt
