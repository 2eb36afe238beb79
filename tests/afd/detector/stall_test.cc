#include "afd/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "afd/model/ewma/ewma.h"

namespace qz::afd::detector::stall {
namespace {

TEST(ModelGridTest, SizesAndTieBreakOrder) {
  struct Case {
    std::string name;
    Config config;
    std::vector<double> alphas;
    std::vector<double> mults;
  };
  const Case cases[] = {
      {"default",
       DefaultConfig,
       {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625},
       {2.1, 2.625, 3.28125, 4.1015625, 5.126953125}},
      {"disk",
       DefaultDiskConfig,
       {0.0002, 0.00025, 0.0003125, 0.000390625, 0.00048828125, 0.0006103515625, 0.000762939453125,
        0.00095367431640625},
       {3, 3.75, 4.6875, 5.859375, 7.32421875}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grid = ModelGrid(c.config);
    ASSERT_EQ(grid.size(), c.alphas.size() * c.mults.size());
    // The String form shows alpha, beta and the multiplier to four digits; the model made
    // with the same parameters must print the same, in alpha-major order.
    size_t i = 0;
    for (double alpha : c.alphas) {
      for (double mult : c.mults) {
        SCOPED_TRACE(i);
        const model::ewma::Model want(alpha, c.config.TrendFactor, mult, c.config.ErrorDecay);
        EXPECT_EQ(grid[i]->String(), want.String());
        ++i;
      }
    }
  }
}

TEST(ModelGridTest, GridThatCannotGrowEnds) {
  Config c = DefaultConfig;
  c.LevelFactorInc = 1;
  c.MultFactorMin = 0;
  EXPECT_EQ(ModelGrid(c).size(), 1u);
}

// A perfectly steady input followed by one stalled observation: the first observation that
// can be reported is the one after coverage first exceeds MinCoverage (two priming
// observations, then 43 inside the band for the default configuration, 51 for the disk one).
TEST(StallDetectorTest, FirstPossibleReportOnSteadyInput) {
  struct Case {
    std::string name;
    Config config;
    double steadyConc;
    int probeAt;  // 1-based index of the stalled observation
    bool want;
  };
  const Case cases[] = {
      {"default, one too early", DefaultConfig, 100, 45, false},
      {"default, first possible", DefaultConfig, 100, 46, true},
      {"disk, one too early", DefaultDiskConfig, 100, 53, false},
      {"disk, first possible", DefaultDiskConfig, 100, 54, true},
      {"default, idle server", DefaultConfig, 8, 80, false},
      {"default, busy enough", DefaultConfig, 8.4, 80, true},
      {"disk, idle server", DefaultDiskConfig, 11.9, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(c.config);
    for (int i = 1; i < c.probeAt; ++i) {
      ASSERT_FALSE(d.Update(1000, c.steadyConc).has_value()) << "observation " << i;
    }
    const auto fault = d.Update(0, 10'000);
    ASSERT_EQ(fault.has_value(), c.want);
    if (fault) {
      EXPECT_EQ(fault->Detector, "stall");
      EXPECT_EQ(fault->Duration, 0);
      // Zero errors on a steady input make the severity infinite; it is still reported.
      EXPECT_TRUE(std::isinf(fault->Severity));
    }
  }
}

// Throughput must fall below its band and concurrency rise above its own; either alone is no
// stall.
TEST(StallDetectorTest, NeedsBothThroughputDropAndConcurrencyRise) {
  struct Case {
    std::string name;
    double t, c;
    bool want;
  };
  const Case cases[] = {
      {"both", 0, 10'000, true},
      {"throughput only", 0, 100, false},
      {"concurrency only", 1000, 10'000, false},
      {"throughput on the bound", 1000, 10'000, false},
      {"throughput rises", 5000, 10'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d;
    for (int i = 0; i < 60; ++i) {
      d.Update(1000, 100);
    }
    EXPECT_EQ(d.Update(c.t, c.c).has_value(), c.want);
  }
}

TEST(StallDetectorTest, DiagnosticsShowBandsAndSelectedModels) {
  Detector d;
  for (int i = 0; i < 45; ++i) {
    d.Update(1000, 100);
  }
  const auto fault = d.Update(0, 10'000);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->Diagnostics,
            "{t: 0.000000 (1000.000000, 1000.000000), c: 10000.000000 (100.000000, 100.000000)} "
            "ms{t: [(a=0.0100, b=0.0000, m=2.1000){l=1000.0000 t=0.0000 e=(0.0000, 0.0000) "
            "c=0.8012}], c: [(a=0.0100, b=0.0000, m=2.1000){l=100.0000 t=0.0000 e=(0.0000, "
            "0.0000) c=0.8012}]");
}

// The severity adds how many root errors each value lies from its model's mean; a stall is
// reported from a severity of MinSeverityThreshold (5) on. Values just outside both bands
// make a severity below it, so the threshold is what keeps them quiet.
TEST(StallDetectorTest, SeverityFromSelectedModelsAndThreshold) {
  // An input with some noise gives the models non-zero errors.
  auto feed = [](Detector& d) {
    for (int i = 0; i < 200; ++i) {
      d.Update(1000 + (i % 5) * 10, 100 + (i % 3) * 2);
    }
  };
  Detector probe;
  feed(probe);
  const auto& tm = **probe.Throughput().Select();
  const auto& cm = **probe.Concurrency().Select();
  // The bands are (990, 1051) for the throughput and (97, 106) for the concurrency.
  struct Case {
    std::string name;
    double t, c;
    double severityFrom, severityTo;  // where the case's severity lies
    bool wantFault;
  };
  const Case cases[] = {
      {"far outside", 100, 1000, 400, 500, true},
      {"just outside", 900, 130, 15, 20, true},
      {"outside both bands, under the threshold", 980, 108, 4.2, 5, false},
      {"just over the threshold", 970, 108, 5, 5.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double want = std::abs(c.t - tm.Mean()) / std::sqrt(tm.SquareError()) +
                        std::abs(c.c - cm.Mean()) / std::sqrt(cm.SquareError());
    const bool outside = tm.PredictionInterval().Below(c.t) && cm.PredictionInterval().Above(c.c);
    ASSERT_TRUE(outside);
    ASSERT_GT(want, c.severityFrom);
    ASSERT_LT(want, c.severityTo);
    Detector d;
    feed(d);
    const auto fault = d.Update(c.t, c.c);
    EXPECT_EQ(fault.has_value(), c.wantFault);
    if (fault) {
      EXPECT_DOUBLE_EQ(fault->Severity, want);
    }
  }
}

// An observation with a value that is not finite is skipped whole: the models end up exactly
// as without it, so a real stall afterwards is reported as it would have been, and no
// severity is made from it.
TEST(StallDetectorTest, SkipsObservationsThatAreNotFinite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto feed = [](Detector& d, int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_FALSE(d.Update(1000 + (i % 5) * 10, 100 + (i % 3) * 2).has_value()) << i;
    }
  };
  Detector reference;
  feed(reference, 0, 200);
  const auto want = reference.Update(100, 1000);
  ASSERT_TRUE(want.has_value());
  ASSERT_TRUE(std::isfinite(want->Severity));

  struct Case {
    std::string name;
    double t, c;
  };
  const Case cases[] = {
      {"infinite concurrency", 1000, kInf},
      {"infinite concurrency while throughput drops", 0, kInf},
      {"NaN concurrency", 1000, kNaN},
      {"NaN throughput", kNaN, 100},
      {"infinite throughput", kInf, 100},
      {"negative infinite throughput", -kInf, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d;
    feed(d, 0, 100);
    EXPECT_FALSE(d.Update(c.t, c.c).has_value());
    EXPECT_EQ(d.Skipped(), 1);
    EXPECT_EQ(d.Throughput().Observed(), 100);
    EXPECT_EQ(d.Concurrency().Observed(), 100);
    feed(d, 100, 200);
    const auto fault = d.Update(100, 1000);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->Severity, want->Severity);
    EXPECT_EQ(fault->Diagnostics, want->Diagnostics + " (non-finite observations skipped: 1)");
  }
}

TEST(StallDetectorTest, ObservationJoinsModelsOnEveryWayOut) {
  Detector d;
  EXPECT_FALSE(d.Means().has_value());
  EXPECT_EQ(d.Means().error(), model::optimizer::ErrWarming);
  for (int i = 0; i < 31; ++i) {
    d.Update(1000, 100);
  }
  EXPECT_EQ(d.Throughput().Observed(), 31);
  EXPECT_EQ(d.Concurrency().Observed(), 31);
  // Coverage is still too low: no model is suitable yet.
  ASSERT_FALSE(d.PredictionIntervals().has_value());
  EXPECT_EQ(d.PredictionIntervals().error(), model::optimizer::ErrModelsUnsuitable);
  for (int i = 0; i < 20; ++i) {
    d.Update(1000, 100);
  }
  const auto means = d.Means();
  ASSERT_TRUE(means.has_value());
  EXPECT_EQ(means->first, 100);
  EXPECT_EQ(means->second, 1000);
  const auto bands = d.PredictionIntervals();
  ASSERT_TRUE(bands.has_value());
  EXPECT_EQ(bands->first.String(), "(100.000000, 100.000000)");
  EXPECT_EQ(bands->second.String(), "(1000.000000, 1000.000000)");
}

}  // namespace
}  // namespace qz::afd::detector::stall
