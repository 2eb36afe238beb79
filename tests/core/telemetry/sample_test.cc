#include "core/telemetry/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace qz::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScrubTest, MakesOneMetricNameComponent) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"qz-redis-metrics", "qz_redis_metrics"},
      {"--My Host.", "my_host_"},
      {"", ""},
      {" .-_\t", ""},
      {"a__b..c", "a_b_c"},
      {"Why?Not", "why?not"},
      {"ABC_123", "abc_123"},
      {"caf\xc3\xa9 bar", "caf_bar"},  // each byte of a multi-byte character is a separator
      {"\xe2\x82\xac", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

TEST(SampleTest, AddHasGetReplace) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_FALSE(s.Has("redis.status.used_memory"));
  EXPECT_EQ(s.Get("redis.status.used_memory"), Specimen{});
  EXPECT_EQ(s.Get("x").Type, 0);

  s.Add("redis.status.used_memory", 1024, kTypeGauge);
  s.Add("redis.status.total_commands_processed", 5, kTypeDerive);
  s.Add("redis.status.used_memory", 2048, kTypeGauge);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("redis.status.used_memory"));
  EXPECT_EQ(s.Get("redis.status.used_memory"),
            (Specimen{"redis.status.used_memory", 2048, kTypeGauge}));
  // GetAll is the table itself, not a copy: what is removed through it is gone from the sample.
  s.GetAll().erase("redis.status.used_memory");
  EXPECT_FALSE(s.Has("redis.status.used_memory"));
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

TEST(SampleTest, GetObservationsFlattensEveryPoint) {
  Sample empty{.Host = 7, .Timestamp = ts::Ts(100), .Points = {}};
  EXPECT_THAT(empty.GetObservations(), IsEmpty());

  Sample s{.Host = 7, .Timestamp = ts::Ts(100), .Points = {}};
  s.Add("a", 1.5, kTypeGauge);
  s.Add("b", 2, kTypeDerive);
  s.Add("c", 3, kTypeCounter);
  // The observation takes the Specimen's own name, not the key it is stored under.
  s.GetAll()["key"] = Specimen{"own.name", 4, kTypeTiming};
  const ts::Ts at(100);
  EXPECT_THAT(s.GetObservations(),
              UnorderedElementsAre(Observation{7, "a", 1.5, kTypeGauge, at, 0},
                                   Observation{7, "b", 2, kTypeDerive, at, 0},
                                   Observation{7, "c", 3, kTypeCounter, at, 0},
                                   Observation{7, "own.name", 4, kTypeTiming, at, 0}));
}

TEST(SampleTest, ObservationAccessors) {
  const Observation o{.Host = 9,
                      .Name = "n",
                      .Value = 2.5,
                      .Type = kTypeCounter,
                      .Timestamp = ts::Ts(42),
                      .Rate = 1};
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{9, "n"}));
  EXPECT_EQ(o.GetSpecimen(), (Specimen{"n", 2.5, kTypeCounter}));
  EXPECT_EQ(o.GetDataPoint(), (DataPoint{2.5, ts::Ts(42)}));
}

TEST(SampleTest, MatchPattern) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    std::string_view substring;
  };
  const Case cases[] = {
      {"redis.status.com_%.tput", "redis.status.com_get.tput", true, "get"},
      {"redis.status.com_%.tput", "redis.status.com_get.time_us", false, ""},
      {"redis.status.com_%.tput", "redis.status.com_.tput", true, ""},
      {"%.%", "db0.keys", true, "keys"},  // the last "%" is reported
      {"a.b", "a.b", true, ""},
      {"a.b", "a.bc", false, ""},
      {"a.bc", "a.b", false, ""},
      {"%", "", true, ""},
      {"", "", true, ""},
      {"", "a", false, ""},
      {"x%", "xyz.w", false, ""},  // "%" stops at the dot, leaving ".w" unmatched
      {"%z", "xyz", false, ""},    // the run is longest with no backtracking
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " ~ " << c.name);
    std::string substring = "unchanged";
    EXPECT_EQ(MatchPattern(c.pattern, c.name, &substring), c.match);
    if (c.match) {
      EXPECT_EQ(substring, c.substring);
    }
  }
}

TEST(SampleTest, GetMatches) {
  Sample s;
  s.Add("redis.status.com_get.tput", 10, kTypeDerive);
  s.Add("redis.status.com_set.tput", 20, kTypeDerive);
  s.Add("redis.status.com_get.time_us", 30, kTypeDerive);
  const SpecimenMatch get{s.Get("redis.status.com_get.tput"), "get"};
  const SpecimenMatch set{s.Get("redis.status.com_set.tput"), "set"};
  const SpecimenMatch time{s.Get("redis.status.com_get.time_us"), ""};
  EXPECT_EQ(get.Match, (Specimen{"redis.status.com_get.tput", 10, kTypeDerive}));
  EXPECT_THAT(s.GetMatches("redis.status.com_%.tput"), UnorderedElementsAre(get, set));
  EXPECT_THAT(s.GetMatches("redis.status.com_get.time_us"), ElementsAre(time));
  EXPECT_THAT(s.GetMatches("redis.other.%"), IsEmpty());
}

TEST(SampleTest, Equal) {
  const auto make = [](std::uint64_t host, double value, std::uint8_t type) {
    Sample s{.Host = host, .Timestamp = ts::Ts(static_cast<std::uint32_t>(host)), .Points = {}};
    s.Add("a", 1, kTypeGauge);
    s.Add("b", value, type);
    return s;
  };
  const Sample base = make(1, 2, kTypeDerive);
  Sample renamed = base;
  renamed.GetAll()["b"].Name = "other";
  Sample rekeyed = base;
  rekeyed.GetAll().erase("b");
  rekeyed.GetAll()["c"] = Specimen{"b", 2, kTypeDerive};
  Sample more = base;
  more.Add("c", 3, kTypeGauge);

  struct Case {
    std::string_view name;
    Sample a, b;
    bool want;
  };
  const Case cases[] = {
      {"same points, other host and instant", base, make(2, 2, kTypeDerive), true},
      {"both empty", Sample{}, Sample{}, true},
      {"other value", base, make(1, 2.5, kTypeDerive), false},
      {"other type", base, make(1, 2, kTypeGauge), false},
      {"other specimen name", base, renamed, false},
      {"other key", base, rekeyed, false},
      {"more points", base, more, false},
      {"fewer points", more, base, false},
      {"NaN never equals", make(1, kNaN, kTypeGauge), make(1, kNaN, kTypeGauge), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equal(c.b), c.want);
  }
}

}  // namespace
}  // namespace qz::telemetry
