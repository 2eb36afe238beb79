/*
 * Checks a rate calculator that remembers one reading, a value with its instant, and turns the
 * next reading into change per second. The table test drives one Deriver through a sequence and
 * asks Derivative for a preview before Add records the same reading, so both must agree and the
 * stored instant must move even when the rate is 0. The other tests pin Advance and the 12-byte
 * saved form.
 */
#include "core/telemetry/timeseries/deriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qz::telemetry::timeseries {
namespace {

struct Reading {
  double x;
  std::uint32_t t;
  double wantRate;
};

TEST(DeriverTest, AddGivesRatesAndRestartsTheBaseline) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Reading> readings;
  };
  // In the first row (160 - 100) / (12 - 10) = 30. The fall to 50 gives 0 but becomes the
  // baseline, so 60 one second later gives 10.
  const std::vector<Case> cases = {
      {"total falls after a restart", {{100, 10, 0}, {160, 12, 30}, {50, 13, 0}, {60, 14, 10}}},
      {"same second moves the baseline", {{100, 10, 0}, {110, 10, 0}, {130, 12, 10}}},
      {"time going back", {{100, 10, 0}, {200, 9, 0}, {210, 10, 10}}},
      {"unchanged total", {{5, 1, 0}, {5, 2, 0}}},
      {"a reading at instant 0 counts as none", {{100, 0, 0}, {200, 10, 0}, {300, 20, 10}}},
      {"NaN reading gives 0 and is left behind", {{1, 1, 0}, {kNaN, 2, 0}, {5, 3, 0}, {7, 4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deriver d;
    for (const Reading& r : c.readings) {
      SCOPED_TRACE(testing::Message() << r.x << " at " << r.t);
      // Must come before Add, which replaces the baseline this preview is measured from.
      const double preview = d.Derivative(r.x, ts::Ts(r.t));
      EXPECT_EQ(d.Add(r.x, ts::Ts(r.t)), r.wantRate);
      EXPECT_EQ(preview, r.wantRate);
      EXPECT_EQ(d.PrevTs, ts::Ts(r.t));
    }
  }
}

TEST(DeriverTest, DerivativeAndAdvanceRecordOnlyWhatTheySay) {
  Deriver d;
  d.Add(100, ts::Ts(10));
  EXPECT_EQ(d.Derivative(160, ts::Ts(12)), 30);
  EXPECT_EQ(d, (Deriver{100, ts::Ts(10)}));

  d.Advance(ts::Ts(20));
  EXPECT_EQ(d, (Deriver{100, ts::Ts(20)}));
  // (140 - 100) / (30 - 20) = 4: Advance moved the instant and kept the value. From instant 10 the
  // rate would be 2.
  EXPECT_EQ(d.Add(140, ts::Ts(30)), 4);
}

TEST(DeriverTest, SaveRestoreRoundTrip) {
  for (const Deriver& d :
       {Deriver{}, Deriver{-1.25e300, ts::Ts(0xfffffffeu)}, Deriver{0.1, ts::Ts(1700000000)}}) {
    SCOPED_TRACE(d.PrevVal);
    const std::string bytes = d.Save();
    EXPECT_EQ(bytes.size(), Deriver::kSavedBytes);
    auto restored = Deriver::Restore(bytes);
    ASSERT_TRUE(restored.has_value()) << restored.error().Message();
    EXPECT_EQ(*restored, d);
  }
  for (const std::string& bad : {std::string(), std::string(11, 'x'), std::string(13, 'x')}) {
    SCOPED_TRACE(bad.size());
    auto restored = Deriver::Restore(bad);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().Message(),
              "deriver state must be 12 bytes, got " + std::to_string(bad.size()));
  }
}

}  // namespace
}  // namespace qz::telemetry::timeseries
