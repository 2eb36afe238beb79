/*
 * Checks the sample's table of points: one point per name, kept in name order, with lookups,
 * removal, matching and equality on top. Points get there in two ways: one by one through Add, or
 * in rounds through a PointBuilder, where Intern gives an id, Set records a value under it and
 * Finish writes the round into a table. Most tests compare the sorted listing from
 * testing::Specimens with a literal list or with a second sample filled the other way. SameAs then
 * tells whether two equal names also share one interned name.
 */
#include "core/telemetry/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/points.h"

namespace qz::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// NaN compares unequal even to itself, which the last case of the Equal test relies on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A run of separators becomes one underscore, except at the start, where it is dropped; at the end
// it stays. So "--My Host." loses its dashes, turns the space and the final dot into underscores
// and gives "my_host_", while a name of separators alone gives an empty string. Punctuation such
// as "?" is kept.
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
  // A missing name is no failure: Get answers with a default Specimen, whose type is 0.
  EXPECT_EQ(s.Get("redis.status.used_memory"), Specimen{});
  EXPECT_EQ(s.Get("x").Type, 0);

  s.Add("redis.status.used_memory", 1024, kTypeGauge);
  s.Add("redis.status.total_commands_processed", 5, kTypeDerive);
  // Adding a name again overwrites its value and type, so three calls leave two points.
  s.Add("redis.status.used_memory", 2048, kTypeGauge);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("redis.status.used_memory"));
  EXPECT_EQ(s.Get("redis.status.used_memory"),
            (Specimen{"redis.status.used_memory", 2048, kTypeGauge}));
  // GetAll is the table itself, not a copy: what is removed through it is gone from the sample.
  EXPECT_TRUE(s.GetAll().Remove("redis.status.used_memory"));
  EXPECT_FALSE(s.GetAll().Remove("redis.status.used_memory"));
  EXPECT_FALSE(s.Has("redis.status.used_memory"));
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

// The order is by bytes: "a.b" comes before "ab" because "." is smaller than "b", and a prefix
// such as "a" comes before its extensions.
TEST(PointTableTest, NameOrderAndOnePointPerNameWhateverTheOrderOfAdding) {
  struct Add {
    std::string_view name;
    double value;
    std::uint8_t type;
  };
  // Every case ends with these points: a later point of a name replaces the earlier one.
  const std::vector<Specimen> want = {{"a", 1, kTypeGauge},
                                      {"a.b", 2, kTypeDerive},
                                      {"ab", 3, kTypeCounter},
                                      {"b", 4, kTypeGauge},
                                      {"redis.status.x", 5, kTypeTiming}};
  struct Case {
    std::string_view name;
    std::vector<Add> adds;
  };
  // The letters must equal the kType constants in the wanted list, as the final comparison covers
  // types too. Values of 0 and 9 mark points that a later one has to replace; one left in the
  // result means a replacement was missed.
  const Case cases[] = {
      {"in name order",
       {{"a", 1, 'g'}, {"a.b", 2, 'd'}, {"ab", 3, 'c'}, {"b", 4, 'g'}, {"redis.status.x", 5, 't'}}},
      {"reversed",
       {{"redis.status.x", 5, 't'}, {"b", 4, 'g'}, {"ab", 3, 'c'}, {"a.b", 2, 'd'}, {"a", 1, 'g'}}},
      {"shuffled, with replacements",
       {{"b", 0, 'c'},
        {"a", 1, 'g'},
        {"redis.status.x", 0, 'g'},
        {"ab", 3, 'c'},
        {"b", 4, 'g'},
        {"a.b", 2, 'd'},
        {"redis.status.x", 5, 't'}}},
      {"first, middle and last replaced",
       {{"a", 9, 'd'},
        {"ab", 9, 'd'},
        {"redis.status.x", 9, 'd'},
        {"a.b", 2, 'd'},
        {"b", 4, 'g'},
        {"redis.status.x", 5, 't'},
        {"ab", 3, 'c'},
        {"a", 1, 'g'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once by text and once by interned name; the two kinds of adding mix.
    for (const bool interned : {false, true}) {
      Sample s;
      // Flipped after each point, so neighbours in a list are added in different ways, and the
      // second pass swaps them: whatever went in by text the first time goes in by interned name
      // the second.
      bool byName = interned;
      for (const Add& a : c.adds) {
        if (byName) {
          s.Add(MetricName(a.name), a.value, a.type);
        } else {
          s.Add(a.name, a.value, a.type);
        }
        byName = !byName;
      }
      EXPECT_EQ(testing::Specimens(s), want) << (interned ? "interned first" : "text first");
    }
  }
}

TEST(PointTableTest, LookUpsAndRemoval) {
  Sample s;
  for (const std::string_view name : {"f", "d.e", "b", "d"}) {
    // The value is the name's length, for example 3 for "d.e", so a lookup that lands on the wrong
    // point often shows in its value as well as its name.
    s.Add(name, static_cast<double>(name.size()), kTypeGauge);
  }
  struct Case {
    std::string_view name;
    bool present;
  };
  // Absent names sit before, between and after the present ones, and some differ from them by a
  // single trailing character. The two-byte "b" with a NUL needs its explicit length, since a
  // plain literal would end at the NUL and become the present name "b".
  const Case cases[] = {
      {"", false}, {"a", false},  {"b", true},   {"c", false},
      {"d", true}, {"d.", false}, {"d.e", true}, {"d.ef", false},
      {"f", true}, {"ff", false}, {"g", false},  {std::string_view("b\0", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Has(c.name), c.present);
    const Point* p = s.Find(c.name);
    // Has to be an assertion that stops the test, because the pointer is dereferenced right after.
    ASSERT_EQ(p != nullptr, c.present);
    if (c.present) {
      EXPECT_EQ(p->Name.View(), c.name);
      EXPECT_EQ(p->Value, static_cast<double>(c.name.size()));
      EXPECT_EQ(s.Get(c.name), (Specimen{std::string(c.name), p->Value, kTypeGauge}));
    } else {
      EXPECT_EQ(s.Get(c.name), Specimen{});
    }
    // Removal works on a copy, so the sample stays complete for the cases that follow and the copy
    // can be compared with it.
    Sample removed = s;
    EXPECT_EQ(removed.GetAll().Remove(c.name), c.present);
    EXPECT_FALSE(removed.Has(c.name));
    EXPECT_EQ(removed.GetNumMetrics(), s.GetNumMetrics() - (c.present ? 1 : 0));
    std::vector<Specimen> rest = testing::Specimens(s);
    // For an absent name nothing is erased here, so the failed removal must have left the listing
    // as it was.
    std::erase_if(rest, [&](const Specimen& x) { return x.Name == c.name; });
    EXPECT_EQ(testing::Specimens(removed), rest);
  }
}

TEST(PointBuilderTest, NamesMadeOnceServeEveryRound) {
  Sample first;
  Sample second;
  Sample third;
  PointBuilder::Id a = 0;
  {
    PointBuilder b;
    // Interned out of name order, so ids cannot stand in for the sort order; Finish still has to
    // deliver the points by name.
    const PointBuilder::Id c = b.Intern("redis.c");
    a = b.Intern("redis.a");
    const PointBuilder::Id mid = b.Intern("redis.b");
    EXPECT_EQ(b.Intern("redis.c"), c);
    EXPECT_EQ(b.NumNames(), 3u);

    b.Set(c, 1, kTypeGauge);
    b.Set(a, 2, kTypeGauge);
    b.Set(a, 3, kTypeDerive);  // replaces the value set before in this round
    // Finish ends the round but not the names: values set so far do not show up in the next table,
    // while the ids remain valid for later Set calls.
    b.Finish(first.Points);

    // "redis.a" does not come this time; a name met in the middle of a round sorts first.
    b.Set(mid, 4, kTypeGauge);
    b.Set(c, 5, kTypeGauge);
    b.Set(b.Intern("redis.0"), 6, kTypeCounter);
    b.Finish(second.Points);

    b.Set(a, 7, kTypeGauge);
    b.Finish(third.Points);
    // SameAs asks for more than equal text: the table must hold the builder's own name, not a
    // fresh copy of its characters.
    EXPECT_TRUE(third.Find("redis.a")->Name.SameAs(b.NameOf(a)));
  }
  // The samples keep their names after the builder is gone.
  EXPECT_EQ(testing::Specimens(first),
            (std::vector<Specimen>{{"redis.a", 3, kTypeDerive}, {"redis.c", 1, kTypeGauge}}));
  EXPECT_EQ(testing::Specimens(second), (std::vector<Specimen>{{"redis.0", 6, kTypeCounter},
                                                               {"redis.b", 4, kTypeGauge},
                                                               {"redis.c", 5, kTypeGauge}}));
  EXPECT_EQ(testing::Specimens(third), (std::vector<Specimen>{{"redis.a", 7, kTypeGauge}}));
  // Rounds one and three share one name for "redis.a", although round two in between did not set
  // it.
  EXPECT_TRUE(third.Find("redis.a")->Name.SameAs(first.Find("redis.a")->Name));
  EXPECT_TRUE(second.Find("redis.c")->Name.SameAs(first.Find("redis.c")->Name));
}

TEST(PointBuilderTest, FinishIntoAFilledTableMerges) {
  Sample s;
  s.Add("m", 1, kTypeGauge);
  s.Add("redis.b", 9, kTypeGauge);
  PointBuilder b;
  b.Set(b.Intern("redis.b"), 2, kTypeDerive);
  b.Set(b.Intern("z"), 4, kTypeGauge);
  b.Set(b.Intern("a"), 3, kTypeGauge);
  // One call covers the three situations: "a" and "z" go in at the ends, "redis.b" changes from 9
  // to 2 along with its type, and "m", not set in the round, stays.
  b.Finish(s.Points);
  EXPECT_EQ(testing::Specimens(s), (std::vector<Specimen>{{"a", 3, kTypeGauge},
                                                          {"m", 1, kTypeGauge},
                                                          {"redis.b", 2, kTypeDerive},
                                                          {"z", 4, kTypeGauge}}));
}

// Finishing into a filled table gives what adding the round's points one by one gives, wherever
// the names fall among the table's: before, between, after, on them, or all of these at once.
// A point already in the table keeps its own name.
TEST(PointBuilderTest, FinishIntoAFilledTableIsAddingOneByOne) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> table;
    std::vector<std::string_view> round;
  };
  // In the prefixes case the sorted result alternates between the two sides: "redis.status.",
  // "redis.status.a", "redis.status.a.", "redis.status.ab", "redis.status.abc".
  const Case cases[] = {
      {"all before", {"m", "n"}, {"a", "b"}},
      {"all after", {"a", "b"}, {"y", "z"}},
      {"between", {"a", "m", "z"}, {"b", "n", "y"}},
      {"on every name", {"a", "m", "z"}, {"z", "a", "m"}},
      {"some on, some new", {"b", "d", "f"}, {"a", "b", "c", "f", "g"}},
      {"empty round", {"a", "b"}, {}},
      {"prefixes",
       {"redis.status.a", "redis.status.ab"},
       {"redis.status.a.", "redis.status.", "redis.status.abc"}},
      {"interleaved", {"b", "d", "f", "h"}, {"a", "c", "d", "e", "g", "i"}},
      {"one into many", {"a", "b", "c", "d", "e", "f", "g"}, {"dd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample merged;
    Sample added;
    // Counts up across table and round, so no two points share a value and a swapped pair shows.
    // In "one into many" the table gets 1 to 7 and "dd" gets 8.
    double v = 1;
    for (const std::string_view name : c.table) {
      merged.Add(name, v, kTypeGauge);
      added.Add(name, v, kTypeGauge);
      ++v;
    }
    // The names are kept from before the merge, to prove later that points already present did not
    // take over the builder's name.
    std::vector<MetricName> before;
    for (const Point& p : merged.Points) {
      before.push_back(p.Name);
    }
    PointBuilder b;
    // A round before, into an empty table, so that this one is a builder's later round.
    b.Set(b.Intern("x"), 0, kTypeGauge);
    Sample first;
    b.Finish(first.Points);
    for (const std::string_view name : c.round) {
      b.Set(b.Intern(name), v, kTypeDerive);
      // Interning the name again gives the same id, so both samples receive the same name and
      // value, one through the round and the other directly.
      added.Add(b.NameOf(b.Intern(name)), v, kTypeDerive);
      ++v;
    }
    b.Finish(merged.Points);
    EXPECT_EQ(testing::Specimens(merged), testing::Specimens(added));
    for (const MetricName& name : before) {
      EXPECT_TRUE(merged.Find(name.View())->Name.SameAs(name)) << name.View();
    }
    for (const std::string_view name : c.round) {
      // Names that were in the table already are covered by the loop above; the others must have
      // come in with the builder's name.
      if (std::find(c.table.begin(), c.table.end(), name) == c.table.end()) {
        EXPECT_TRUE(merged.Find(name)->Name.SameAs(b.NameOf(b.Intern(name)))) << name;
      }
    }
    // The next round into the same table replaces the values again.
    for (const std::string_view name : c.round) {
      // By now the table holds all of the round's names, so this round inserts nothing and must
      // only overwrite values and types.
      b.Set(b.Intern(name), -1, kTypeCounter);
      added.Add(name, -1, kTypeCounter);
    }
    b.Finish(merged.Points);
    EXPECT_EQ(testing::Specimens(merged), testing::Specimens(added));
  }
}

TEST(PointBuilderTest, ClearForgetsNamesAndTheRound) {
  PointBuilder b;
  const PointBuilder::Id x = b.Intern("x");
  // A copy of the name outlives Clear and is what the new one is compared with. The id does not:
  // the name has to be interned again before it can be set.
  const MetricName before = b.NameOf(x);
  b.Set(x, 1, kTypeGauge);
  b.Clear();
  EXPECT_EQ(b.NumNames(), 0u);
  Sample empty;
  b.Finish(empty.Points);
  EXPECT_EQ(empty.GetNumMetrics(), 0u);
  const PointBuilder::Id again = b.Intern("x");
  // Same text, yet a different interned name, which shows that Clear really dropped the old one.
  EXPECT_FALSE(b.NameOf(again).SameAs(before));
  b.Set(again, 2, kTypeGauge);
  Sample s;
  b.Finish(s.Points);
  EXPECT_EQ(testing::Specimens(s), (std::vector<Specimen>{{"x", 2, kTypeGauge}}));
}

TEST(SampleTest, GetObservationsFlattensEveryPoint) {
  Sample empty{.Host = 7, .Timestamp = ts::Ts(100), .Points = {}};
  EXPECT_THAT(empty.GetObservations(), IsEmpty());

  Sample s{.Host = 7, .Timestamp = ts::Ts(100), .Points = {}};
  s.Add("a", 1.5, kTypeGauge);
  s.Add("b", 2, kTypeDerive);
  s.Add("c", 3, kTypeCounter);
  s.Add(MetricName("an.interned.name"), 4, kTypeTiming);
  const ts::Ts at(100);
  // Observations come in name order, not in the order of adding, so the interned name added last
  // is second. Each carries the sample's host and timestamp, and a rate of 0.
  EXPECT_THAT(s.GetObservations(),
              ElementsAre(Observation{7, "a", 1.5, kTypeGauge, at, 0},
                          Observation{7, "an.interned.name", 4, kTypeTiming, at, 0},
                          Observation{7, "b", 2, kTypeDerive, at, 0},
                          Observation{7, "c", 3, kTypeCounter, at, 0}));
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

// "%" takes the longest run of characters without a dot, possibly none, and never gives any back.
// In "%z" against "xyz" it takes all three letters, so nothing is left for the "z" and the match
// fails.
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
    SCOPED_TRACE(::testing::Message() << c.pattern << " ~ " << c.name);
    // Filled beforehand so that a match with an empty substring, as for "a.b", is seen to clear
    // the string. After a mismatch its content is not checked.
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
  // Makes sure the expected values hold real points, since Get would give a default Specimen for a
  // mistyped name.
  EXPECT_EQ(get.Match, (Specimen{"redis.status.com_get.tput", 10, kTypeDerive}));
  EXPECT_THAT(s.GetMatches("redis.status.com_%.tput"), UnorderedElementsAre(get, set));
  EXPECT_THAT(s.GetMatches("redis.status.com_get.time_us"), ElementsAre(time));
  EXPECT_THAT(s.GetMatches("redis.other.%"), IsEmpty());
}

TEST(SampleTest, Equal) {
  const auto make = [](std::uint64_t host, double value, std::uint8_t type) {
    // The timestamp follows the host, so changing the host argument changes both, and the first
    // case shows that Equal looks at neither.
    Sample s{.Host = host, .Timestamp = ts::Ts(static_cast<std::uint32_t>(host)), .Points = {}};
    s.Add("a", 1, kTypeGauge);
    s.Add("b", value, type);
    return s;
  };
  const Sample base = make(1, 2, kTypeDerive);
  // Has as many points as the base, with the same values and types, so the name alone can tell
  // them apart.
  Sample renamed = base;
  renamed.GetAll().Remove("b");
  renamed.Add("c", 2, kTypeDerive);
  // Equal names made apart (as by two collectors) are the same name.
  Sample interned{};
  interned.Add(MetricName("b"), 2, kTypeDerive);
  interned.Add(MetricName("a"), 1, kTypeGauge);
  Sample more = base;
  more.Add("c", 3, kTypeGauge);

  struct Case {
    std::string_view name;
    Sample a, b;
    bool want;
  };
  // The longer sample is tried on either side, because a comparison that walked just one side's
  // points could miss the extra one.
  const Case cases[] = {
      {"same points, other host and instant", base, make(2, 2, kTypeDerive), true},
      {"both empty", Sample{}, Sample{}, true},
      {"other value", base, make(1, 2.5, kTypeDerive), false},
      {"other type", base, make(1, 2, kTypeGauge), false},
      {"same value under another name", base, renamed, false},
      {"names interned apart", base, interned, true},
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
