#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::ts {
namespace {

constexpr std::uint32_t kMax = 0xffffffffu;

TEST(TsTest, ArithmeticWrapsAtThirtyTwoBits) {
  EXPECT_EQ(Ts(kMax).Add(1), Ts(0));
  EXPECT_EQ(Ts(kMax - 1).Add(5), Ts(3));
  EXPECT_EQ(Ts(3).Sub(5), Ts(kMax - 1));
  EXPECT_EQ(Ts(100).Sub(40), Ts(60));
  // Plain unsigned ordering: a wrapped instant compares below the one it came from.
  EXPECT_LT(Ts(kMax).Add(1), Ts(kMax));
}

TEST(TsTest, FloorCeilYesterdayTomorrow) {
  struct Case {
    std::string name;
    Ts got, want;
  };
  const Case cases[] = {
      {"floor 60 of 125", Ts(125).Floor(60), Ts(120)},
      {"ceil 60 of 125", Ts(125).Ceil(60), Ts(180)},
      {"ceil 60 of 120", Ts(120).Ceil(60), Ts(120)},
      {"floor 60 of 120", Ts(120).Floor(60), Ts(120)},
      {"floor 1", Ts(125).Floor(1), Ts(125)},
      {"floor of max", Ts(kMax).Floor(1000), Ts(4294967000u)},
      {"ceil past the end wraps", Ts(kMax).Ceil(1000), Ts(704)},
      {"period 0 floor keeps t", Ts(125).Floor(0), Ts(125)},
      {"period 0 ceil keeps t", Ts(125).Ceil(0), Ts(125)},
      {"yesterday mid-day", Ts(2 * 86400 + 500).Yesterday(), Ts(86400)},
      {"yesterday at midnight", Ts(2 * 86400).Yesterday(), Ts(86400)},
      {"tomorrow mid-day", Ts(86400 + 5).Tomorrow(), Ts(2 * 86400)},
      {"tomorrow at midnight", Ts(86400).Tomorrow(), Ts(2 * 86400)},
      // 100 - 86400 wraps to 4294880996, whose day starts at 49709 * 86400.
      {"yesterday of the first day wraps", Ts(100).Yesterday(), Ts(4294857600u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TsTest, RandomlyWithinNextFollowsTheDigest) {
  // Expected values: the first four bytes of MD5 over the big-endian four bytes of t + seed,
  // taken as a big-endian number, modulo the period, added to t.
  struct Case {
    std::uint32_t t, period;
    std::optional<std::uint32_t> seed;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0, 60, std::nullopt, 44},
      {1700000040, 60, std::nullopt, 1700000076},
      {1700000040, 60, 12345, 1700000059},
      {1700000000, 3600, std::nullopt, 1700002487},
      {120, 60, kMax, 123},                // t + seed wraps to 119
      {kMax, 60, 1, 43},                   // digest of 0, offset 44, sum wraps
      {kMax, 1000, std::nullopt, 48},      // offset 49 wraps past the end
      {1700000040, 1, 12345, 1700000040},  // period 1: t itself
      {1700000040, 0, std::nullopt, 1700000040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "t=" << c.t << " period=" << c.period << " seed=" << c.seed.value_or(0));
    std::vector<std::uint32_t> seeds;
    if (c.seed) {
      seeds.push_back(*c.seed);
      // Seeds after the first are ignored.
      std::vector<std::uint32_t> more = {*c.seed, 7, 8};
      EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.period, more), Ts(c.want));
    }
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.period, seeds), Ts(c.want));
  }
}

TEST(TsTest, RandomlyWithinNamesOneSecondPerWindow) {
  const std::array<std::uint32_t, 1> seed = {987654321};
  for (const std::uint32_t period : {7u, 60u, 3600u}) {
    SCOPED_TRACE(period);
    const Ts start = Ts(1700000000).Floor(period);
    const Ts chosen = start.RandomlyWithin(period, seed);
    EXPECT_GE(chosen, start);
    EXPECT_LT(chosen, start.Add(period));
    int selfMatches = 0;
    for (std::uint32_t i = 0; i < period; ++i) {
      const Ts t = start.Add(i);
      ASSERT_EQ(t.RandomlyWithin(period, seed), chosen);
      const Ts next = t.RandomlyWithinNext(period, seed);
      ASSERT_GE(next, t);
      ASSERT_LT(next, t.Add(period));
      selfMatches += t.RandomlyWithin(period, seed) == t ? 1 : 0;
    }
    EXPECT_EQ(selfMatches, 1);
  }
}

TEST(TsTest, NowAndTime) {
  const auto wallSeconds = [] {
    return static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
            .time_since_epoch()
            .count());
  };
  const std::uint32_t before = wallSeconds();
  const Ts now = Ts::Now();
  const std::uint32_t after = wallSeconds();
  EXPECT_GE(now.Seconds(), before);
  EXPECT_LE(now.Seconds(), after);

  EXPECT_EQ(Ts(86400).Time().time_since_epoch(), std::chrono::seconds(86400));
  // The whole unsigned range maps forward in time, never before the epoch.
  EXPECT_EQ(Ts(kMax).Time().time_since_epoch(), std::chrono::seconds(4294967295LL));
}

}  // namespace
}  // namespace qz::ts
