#include "agents/afd/detector.h"

#include <gtest/gtest.h>

#include "afd/detector/pile_up/pile_up.h"

namespace qz::afd {
namespace {

telemetry::LittleObservation obs(double concurrency, uint32_t t) {
  return {0, concurrency, ts::Ts(t)};
}

TEST(PileUpTest, ReportsAtOneHundred) {
  detector::pile_up::Detector d;
  EXPECT_FALSE(d.Update(0, 99.9).has_value());
  auto f = d.Update(5, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
}

TEST(FaultDetectorTest, RegisterByNameKeepsTableOnError) {
  FaultDetector fd;
  EXPECT_FALSE(fd.Register({"pile-up", "pile-up:any", "pile-up"}).has_value());
  EXPECT_EQ(fd.DetectorCount(), 2u);
  for (const char* bad : {"nope", "pile-up:a:b", ""}) {
    SCOPED_TRACE(bad);
    auto err = fd.Register({"pile-up", bad});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "afd: unknown detector \"" + std::string(bad) + "\"");
    EXPECT_EQ(fd.DetectorCount(), 2u);
  }
}

TEST(FaultDetectorTest, EmptyRegistryNeverReports) {
  FaultDetector fd;
  for (uint32_t t = 0; t < 50; ++t) {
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
  const api_client::Event atBegin = *begun[0];
  EXPECT_EQ(atBegin.Duration, 1);
  EXPECT_EQ(atBegin.Start, 10u);
  EXPECT_EQ(atBegin.Category, "pile-up");
  EXPECT_EQ(atBegin.UUID.size(), 32u);
  EXPECT_TRUE(fd.AddObservation(obs(300, 11)));
  EXPECT_TRUE(fd.AddObservation(obs(200, 12)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_FALSE(fd.AddObservation(obs(1, 13)));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 30);
  EXPECT_EQ(ended[0]->Start, 10u);
  EXPECT_EQ(ended[0]->UUID, atBegin.UUID);
}

TEST(FaultDetectorTest, ListsKeepTheFifteenNewest) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}).has_value());
  for (uint32_t i = 0; i < 20; ++i) {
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
