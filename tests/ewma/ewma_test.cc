#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qz::ewma {
namespace {

TEST(SimpleEWMATest, FirstSampleReplacesThenWeights) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
  a.Add(36);
  EXPECT_NEAR(a.Value(), 7, 1e-12);
  EXPECT_EQ(a.Value(), 0.06451612903225806 * 36 + 5 * 0.935483870967742);
  // An average that is exactly zero takes the next sample as it is.
  a.Set(0);
  a.Add(3);
  EXPECT_EQ(a.Value(), 3);
}

TEST(VariableEWMATest, WarmsUpOverTenSamples) {
  VariableEWMA a(1);  // age 1
  for (int i = 0; i < 10; ++i) {
    a.Add(1);
    EXPECT_EQ(a.Value(), 0);
  }
  a.Add(100);  // ends the warm-up without being averaged in
  EXPECT_EQ(a.Value(), 1);
  a.Add(100);
  EXPECT_EQ(a.Value(), 100);
}

TEST(VariableEWMATest, SetEndsWarmUp) {
  VariableEWMA a(0.5);
  a.Add(4);
  a.Set(2);
  EXPECT_EQ(a.Value(), 2);
  a.Add(4);
  EXPECT_EQ(a.Value(), 3);
}

TEST(NewMovingAverageTest, AgeThirtyIsTheSimpleAverage) {
  struct Case {
    std::optional<double> age;
    bool simple;
  };
  const Case cases[] = {{std::nullopt, true}, {30, true}, {29, false}, {31, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.value_or(-1));
    auto a = NewMovingAverage(c.age);
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(a.get()) != nullptr, c.simple);
  }
}

}  // namespace
}  // namespace qz::ewma
