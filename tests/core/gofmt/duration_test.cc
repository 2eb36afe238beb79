/*
 * Checks the text form of time spans in both directions, with nanoseconds as the smallest step and
 * the int64_t limits as the range. Tables fix the exact output of FormatDuration, the values
 * ParseDuration accepts and the message of each rejection. A last test feeds printed spans back
 * into the parser, which ties the two functions together.
 */
#include "core/gofmt/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qz::gofmt {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(FormatDurationTest, PrintsLargerUnitsOnlyWhenNeeded) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Below a second one unit is chosen and the rest becomes a fraction: 1234567ns is "1.234567ms".
  // From a minute up the smaller units are printed even when zero, as in "2m0s". INT64_MIN needs
  // care because its magnitude, 9223372036854775808, does not fit in int64_t.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {2min, "2m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(ParseDurationTest, ReadsUnitsFractionsAndSigns) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Parts add up, so "1s1s" is 2s, and a fraction applies to its own unit: "1.5h" is 90 minutes.
  // Digits below a nanosecond are dropped, which makes "1.0000000001s" exactly 1s. Both the micro
  // sign (C2 B5) and the Greek mu (CE BC) are accepted.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"15s", 15s},
      {"2m0s", 2min},
      {"1h0m0s", 1h},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.5ms", 1500us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"300ns", 300ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"-1m30s", -90s},
      {"+5s", 5s},
      {"1s1s", 2s},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
}

TEST(ParseDurationTest, RejectsMalformedAndOverflowingSpans) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Only a single "0" may go without a unit; "00" may not. Overflow can come from one part, as
  // 2562048h is 9223372800000000000ns, or from the sum: 4611686018427387904 is 2^62, and two of
  // them make 2^63, one more than INT64_MAX. The wanted texts are raw strings, so \xff there is
  // four printed characters standing for one input byte.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1", R"(missing unit in duration "1")"},
      {"1h5", R"(missing unit in duration "1h5")"},
      {"00", R"(missing unit in duration "00")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1\xFFs", R"(unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"5000000h5000000h", R"(invalid duration "5000000h5000000h")"},
      {"4611686018427387904ns4611686018427387904ns",
       R"(invalid duration "4611686018427387904ns4611686018427387904ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDurationTest, ReadsBackWhatItPrints) {
  for (nanoseconds d :
       std::initializer_list<nanoseconds>{1ns, 1500us, 15s, 2min, 1h, 1h + 2min + 3500ms, -90s,
                                          nanoseconds(INT64_MAX), nanoseconds(INT64_MIN)}) {
    SCOPED_TRACE(d.count());
    // An error never equals a value, so a printed form that the parser rejects fails here too.
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d);
  }
}

}  // namespace
}  // namespace qz::gofmt
