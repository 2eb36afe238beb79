/*
 * Tests the pile-up detector alone, then the FaultDetector registry that runs detectors by name
 * and turns their reports into fault events. Detectors are registered first; AddObservation then
 * tells whether a fault is reported. Consecutive reports extend one event, which shows up once in
 * UnrecordedFaults when it begins and in EndedFaults after the first observation without a report.
 * The stall cases also check which configuration a name selects and how much history is needed
 * before a report.
 */
#include "agents/afd/detector.h"

#include <gtest/gtest.h>

#include <limits>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"

namespace qz::afd {
namespace {

// Throughput is fixed at 0, which does not matter to the pile-up detector, as it judges
// concurrency alone.
telemetry::LittleObservation obs(double concurrency, uint32_t t) {
  return {0, concurrency, ts::Ts(t)};
}

TEST(PileUpTest, ReportsAtOneHundred) {
  detector::pile_up::Detector d;
  EXPECT_FALSE(d.Update(0, 99.9).has_value());
  auto f = d.Update(5, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  // The threshold includes 100 itself, and severity is a tenth of the concurrency: 100 gives 10,
  // 120 gives 12.
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
}

// A concurrency that is not finite is no pile-up: it is skipped and counted, and the count
// shows in the diagnostics of the next pile-up.
TEST(PileUpTest, SkipsConcurrencyThatIsNotFinite) {
  detector::pile_up::Detector d;
  for (double c :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(d.Update(0, c).has_value());
  }
  EXPECT_EQ(d.Skipped(), 3);
  // Throughput is not judged: a NaN there skips nothing.
  auto f = d.Update(std::numeric_limits<double>::quiet_NaN(), 120);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, 12);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 120.000000} (non-finite observations skipped: 3)");
  // Reporting the count does not reset it.
  EXPECT_EQ(d.Skipped(), 3);
}

// An INFO value of "nan" reaches the registry as a NaN concurrency: no fault event is made
// from it, so none without a JSON form.
TEST(FaultDetectorTest, NaNConcurrencyMakesNoEvent) {
  FaultDetector fd;
  // Register returns an optional error, so an empty result means success.
  ASSERT_FALSE(fd.Register({"pile-up", "stall"}).has_value());
  EXPECT_FALSE(fd.AddObservation(obs(std::numeric_limits<double>::quiet_NaN(), 100)));
  EXPECT_FALSE(fd.AddObservation(obs(std::numeric_limits<double>::infinity(), 101)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
}

// Which kind of detector a registered name stands for: "pile-up", "stall", "stall:disk" (the
// configuration for disk-bound servers), or "" for none.
std::string kindOf(const FaultDetector& fd, const std::string& name) {
  const detector::Detector* d = fd.Find(name);
  if (d == nullptr) {
    return "";
  }
  if (dynamic_cast<const detector::pile_up::Detector*>(d) != nullptr) {
    return "pile-up";
  }
  const auto* s = dynamic_cast<const detector::stall::Detector*>(d);
  if (s == nullptr) {
    return "other";
  }
  // Both stall configurations share one class, so the minimum coverage tells them apart. The
  // number of models is then checked as well, 40 for disk and 25 for the default; a mismatch
  // returns a text that no case expects, which makes the failure explain itself.
  const double minCoverage = s->config().MinCoverage;
  if (minCoverage == detector::stall::DefaultDiskConfig.MinCoverage) {
    return s->Throughput().Models().size() == 40 ? "stall:disk" : "stall:disk, wrong grid";
  }
  return s->Throughput().Models().size() == 25 ? "stall" : "stall, wrong grid";
}

TEST(FaultDetectorTest, RegisterByName) {
  struct Entry {
    std::string name, kind;
  };
  struct Case {
    std::vector<std::string> names;
    std::vector<Entry> want;
  };
  // The full name is the key: "stall:disk" is not found as "stall". Of the suffixes here only
  // "disk" changes the configuration, while "fast" and an empty one give the default. A repeated
  // name is registered once.
  const Case cases[] = {
      {{"stall", "pile-up"}, {{"stall", "stall"}, {"pile-up", "pile-up"}}},
      {{"stall:disk"}, {{"stall:disk", "stall:disk"}, {"stall", ""}}},
      {{"stall:fast"}, {{"stall:fast", "stall"}}},
      {{"stall:"}, {{"stall:", "stall"}}},
      {{"pile-up:any", "pile-up", "pile-up"}, {{"pile-up:any", "pile-up"}, {"pile-up", "pile-up"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    FaultDetector fd;
    ASSERT_FALSE(fd.Register(c.names).has_value());
    size_t registered = 0;
    for (const Entry& e : c.want) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(kindOf(fd, e.name), e.kind);
      // Entries with an empty kind assert absence and are not counted. For the row with three
      // names, two of them equal, this gives 2.
      registered += e.kind.empty() ? 0 : 1;
    }
    EXPECT_EQ(fd.DetectorCount(), registered);
  }
}

TEST(FaultDetectorTest, UnknownNameKeepsTable) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"stall", "pile-up"}).has_value());
  for (const char* bad : {"nope", "stall:disk:x", "Stall", "", "pile-up:a:b"}) {
    SCOPED_TRACE(bad);
    // A valid name comes before the bad one, so the test would notice if names took effect one at
    // a time: the old table must survive whole, without "stall:disk" in it.
    auto err = fd.Register({"stall:disk", bad});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "afd: unknown detector \"" + std::string(bad) + "\"");
    EXPECT_EQ(fd.DetectorCount(), 2u);
    EXPECT_EQ(kindOf(fd, "stall"), "stall");
    EXPECT_EQ(kindOf(fd, "pile-up"), "pile-up");
  }
}

// A steady server, then a stall: through the registry the first possible report comes at the
// 46th observation, with the default configuration.
TEST(FaultDetectorTest, StallReportsFirstAtFortySixthObservation) {
  for (uint32_t probe : {45u, 46u}) {
    SCOPED_TRACE(probe);
    // Each probe needs a fresh registry, since a stalled observation at 45 would otherwise become
    // part of the history for 46.
    FaultDetector fd;
    ASSERT_FALSE(fd.Register({"stall"}).has_value());
    for (uint32_t t = 1; t < probe; ++t) {
      ASSERT_FALSE(fd.AddObservation({1000, 100, ts::Ts(t)}));
    }
    // Throughput drops from 1000 to 0 while concurrency rises from 100 to 10,000. With 44 steady
    // observations before it this goes unreported; with 45 it is a fault.
    EXPECT_EQ(fd.AddObservation({0, 10'000, ts::Ts(probe)}), probe == 46);
    const auto begun = fd.UnrecordedFaults();
    ASSERT_EQ(begun.size(), probe == 46 ? 1u : 0u);
    if (!begun.empty()) {
      EXPECT_EQ(begun[0]->Category, "stall");
      EXPECT_EQ(begun[0]->Start, probe);
    }
  }
}

TEST(FaultDetectorTest, EmptyRegistryNeverReports) {
  FaultDetector fd;
  for (uint32_t t = 0; t < 50; ++t) {
    // A concurrency of 1000 would be a pile-up if that detector were registered, so silence here
    // comes from the empty table.
    EXPECT_FALSE(fd.AddObservation(obs(1000, t)));
  }
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, FaultBeginsGrowsAndEnds) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}).has_value());
  EXPECT_TRUE(fd.AddObservation(obs(150, 10)));
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 1u);
  // Copied by value, so the first figures and the UUID can be compared after later observations
  // have extended the fault.
  const api_client::Event atBegin = *begun[0];
  EXPECT_EQ(atBegin.Duration, 1);
  EXPECT_EQ(atBegin.Start, 10u);
  EXPECT_EQ(atBegin.Category, "pile-up");
  EXPECT_EQ(atBegin.UUID.size(), 32u);
  EXPECT_TRUE(fd.AddObservation(obs(300, 11)));
  EXPECT_TRUE(fd.AddObservation(obs(200, 12)));
  // The fault was already handed out at its beginning and has not ended, so growth alone puts
  // nothing in either list.
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_FALSE(fd.AddObservation(obs(1, 13)));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  // The observations at 10, 11 and 12 count; the one at 13 ends the fault without lengthening it.
  // The score keeps the peak, 300 / 10 = 30, not the 20 of the last report.
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 30);
  EXPECT_EQ(ended[0]->Start, 10u);
  EXPECT_EQ(ended[0]->UUID, atBegin.UUID);
}

TEST(FaultDetectorTest, ListsKeepTheFifteenNewest) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}).has_value());
  for (uint32_t i = 0; i < 20; ++i) {
    // Fault i starts at 2 * i and is ended by the next observation. Nothing reads the lists in
    // between, so 20 faults compete for 15 places and the oldest five drop out: the first one left
    // starts at 2 * 5 = 10.
    fd.AddObservation(obs(100, 2 * i));
    fd.AddObservation(obs(0, 2 * i + 1));
  }
  auto begun = fd.UnrecordedFaults();
  auto ended = fd.EndedFaults();
  ASSERT_EQ(begun.size(), 15u);
  ASSERT_EQ(ended.size(), 15u);
  EXPECT_EQ(begun.front()->Start, 10u);  // faults 5..19 remain, in order
  EXPECT_EQ(begun.back()->Start, 38u);
}

}  // namespace
}  // namespace qz::afd
