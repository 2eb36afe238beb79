#include "afd/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qz::afd::model::ewma {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IntervalTest, BoundsCountAsInsideAndNaNContainsNothing) {
  const interval::Interval band(7, 15);
  struct Case {
    double x;
    bool within, below, above;
  };
  const Case cases[] = {{7, true, false, false},
                        {15, true, false, false},
                        {6.999, false, true, false},
                        {15.001, false, false, true},
                        {kNaN, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(band.Within(c.x), c.within);
    EXPECT_EQ(band.Below(c.x), c.below);
    EXPECT_EQ(band.Above(c.x), c.above);
  }
  const interval::Interval none(kNaN, kNaN);
  for (double x : {-1e300, 0.0, 1e300}) {
    SCOPED_TRACE(x);
    EXPECT_FALSE(none.Within(x));
    EXPECT_FALSE(none.Below(x));
    EXPECT_FALSE(none.Above(x));
  }
  EXPECT_EQ(band.String(), "(7.000000, 15.000000)");
  EXPECT_EQ(none.String(), "(NaN, NaN)");
}

TEST(EwmaModelTest, NewModelHasNoForecast) {
  Model m(0.5, 0, 2, 0.25);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.0000, m=2.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
}

// The worked series 10, 12, 13, 20 with alpha 0.5, multiplier 2 and errorDecay 0.25, without
// and with a trend. Each row is one observation: the band the model offers before taking it
// and the state after it.
TEST(EwmaModelTest, WorkedSeries) {
  struct Step {
    double x;
    double lower, upper;  // band before the observation; NaN while not running
    double level, trend, errBelow, errAbove, coverage;
  };
  struct Series {
    std::string name;
    double beta;
    std::vector<Step> steps;
  };
  const Series series[] = {
      {"without trend",
       0,
       {
           {10, kNaN, kNaN, 10, kNaN, kNaN, kNaN, 0},
           {12, kNaN, kNaN, 11, 0, 4, 4, 0},
           {13, 7, 15, 12, 0, 4, 4, 0.25},
           {20, 8, 16, 16, 0, 4, 19, 0.1875},
       }},
      {"with trend",
       0.5,
       {
           {10, kNaN, kNaN, 10, kNaN, kNaN, kNaN, 0},
           {12, kNaN, kNaN, 11, 0.5, 4, 4, 0},
           // Forecast 11.5, root errors rounded up to 2: the band is [7, 16].
           {13, 7, 16, 12.25, 0.875, 4, 3.5625, 0.25},
       }},
  };
  auto same = [](double got, double want) {
    return (std::isnan(got) && std::isnan(want)) || got == want;
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.name);
    Model m(0.5, s.beta, 2, 0.25);
    for (const Step& st : s.steps) {
      SCOPED_TRACE(st.x);
      const interval::Interval band = m.PredictionInterval();
      EXPECT_PRED2(same, band.Lower(), st.lower);
      EXPECT_PRED2(same, band.Upper(), st.upper);
      m.Update(st.x);
      EXPECT_PRED2(same, m.Mean(), st.level);
      EXPECT_PRED2(same, m.Trend(), st.trend);
      EXPECT_PRED2(same, m.ErrorBelow(), st.errBelow);
      EXPECT_PRED2(same, m.ErrorAbove(), st.errAbove);
      EXPECT_EQ(m.Coverage(), st.coverage);
    }
  }
}

TEST(EwmaModelTest, SquareErrorAndStringAfterWorkedSeries) {
  Model m(0.5, 0, 2, 0.25);
  for (double x : {10, 12, 13, 20}) {
    m.Update(x);
  }
  EXPECT_EQ(m.SquareError(), 23);
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.0000, m=2.0000){l=16.0000 t=0.0000 e=(4.0000, 19.0000) c=0.1875}");
}

// Coverage is scored against the band from before the observation, bounds included, and only
// the error on the observation's side of the forecast moves.
TEST(EwmaModelTest, ScoresAgainstBandBeforeObservation) {
  struct Case {
    std::string name;
    double x;
    double coverage, errBelow, errAbove;
  };
  // After 10, 12 the band is [7, 15] around the forecast 11 with both errors 4.
  const Case cases[] = {
      {"lower bound", 7, 0.25, 0.75 * 4 + 0.25 * 16, 4},
      {"upper bound", 15, 0.25, 4, 0.75 * 4 + 0.25 * 16},
      {"on the forecast", 11, 0.25, 3, 4},
      {"below the band", 6, 0, 0.75 * 4 + 0.25 * 25, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(0.5, 0, 2, 0.25);
    m.Update(10);
    m.Update(12);
    m.Update(c.x);
    EXPECT_EQ(m.Coverage(), c.coverage);
    EXPECT_EQ(m.ErrorBelow(), c.errBelow);
    EXPECT_EQ(m.ErrorAbove(), c.errAbove);
  }
}

}  // namespace
}  // namespace qz::afd::model::ewma
