/*
 * Tests how Optimizer warms up, feeds its models and selects one of them. Most tests use a stub
 * whose coverage and error are fixed, so the outcome of Select depends on those two numbers and
 * not on the values fed. Select gives an error until more than 30 observations have come in, so
 * the selection cases feed first and ask afterwards. The last test takes the same path with EWMA
 * models, whose figures come from the input itself.
 */
#include "afd/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "afd/model/ewma/ewma.h"

namespace qz::afd::model::optimizer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model whose coverage and error the test sets; it counts its updates.
class StubModel final : public Model {
 public:
  StubModel(double coverage, double error) : coverage_(coverage), error_(error) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return error_; }
  void Update(double x) override { seen.push_back(x); }
  std::string String() const override { return "stub"; }

  // Public so that a test can cast a model back to the stub and read which values arrived, and in
  // what order.
  std::vector<double> seen;

 private:
  double coverage_;
  double error_;
};

struct Stub {
  double coverage, error;
};

// Keeps the order of the specs, so an index into a case's list is also the index into Models().
std::vector<std::unique_ptr<Model>> stubs(const std::vector<Stub>& specs) {
  std::vector<std::unique_ptr<Model>> models;
  for (const Stub& s : specs) {
    models.push_back(std::make_unique<StubModel>(s.coverage, s.error));
  }
  return models;
}

void feed(Optimizer& o, int n) {
  for (int i = 0; i < n; ++i) {
    o.Update(i);
  }
}

TEST(OptimizerTest, WarmsUpForThirtyObservations) {
  Optimizer o(0.5, stubs({{0.9, 1}}));
  feed(o, 30);
  ASSERT_FALSE(o.Select().has_value());
  EXPECT_EQ(o.Select().error(), ErrWarming);
  EXPECT_EQ(Text(o.Select().error()), "optimizer: warming up");
  // The 31st observation ends the warm-up; checking at 30 and again at 31 pins the boundary from
  // both sides.
  o.Update(30);
  ASSERT_TRUE(o.Select().has_value());
  EXPECT_EQ(o.Observed(), 31);
}

TEST(OptimizerTest, UpdatesEveryModelInOrder) {
  Optimizer o(0.5, stubs({{0, 0}, {0, 0}}));
  o.Update(3);
  o.Update(4);
  for (const auto& m : o.Models()) {
    // The cast holds because stubs() built every model here. Comparing whole vectors catches a
    // lost, repeated or swapped update.
    EXPECT_EQ(static_cast<const StubModel&>(*m).seen, (std::vector<double>{3, 4}));
  }
}

// Which model Select picks, by index into the list, or -1 for "all models unsuitable".
TEST(OptimizerTest, SelectsSmallestErrorAmongCoveringModels) {
  struct Case {
    std::string name;
    std::vector<Stub> models;
    int want;
  };
  // Coverage has to be strictly above the threshold: in the second row the model at 0.8 has error
  // 1, yet the one at 0.81 with error 9 wins. A NaN error neither displaces an earlier candidate
  // nor is displaced by a later one, so the first covering model stays.
  const Case cases[] = {
      {"smallest error wins", {{0.9, 5}, {0.9, 2}, {0.9, 3}}, 1},
      {"coverage at the threshold is not enough", {{0.8, 1}, {0.81, 9}}, 1},
      {"every coverage at the threshold", {{0.8, 1}, {0.8, 2}}, -1},
      {"no model covers", {{0.1, 1}, {0, 2}}, -1},
      {"tie keeps the earlier", {{0.9, 4}, {0.95, 4}}, 0},
      {"NaN error never replaces", {{0.9, 4}, {0.9, kNaN}, {0.9, 5}}, 0},
      {"NaN first stays", {{0.9, kNaN}, {0.9, 1}}, 0},
      {"NaN coverage is no candidate", {{kNaN, 1}, {0.9, 3}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Optimizer o(0.8, stubs(c.models));
    feed(o, 31);
    const auto got = o.Select();
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrModelsUnsuitable);
      EXPECT_EQ(Text(got.error()), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(got.has_value());
      // Compares addresses, which tells apart models with equal errors, as in the tie row.
      EXPECT_EQ(*got, o.Models()[static_cast<size_t>(c.want)].get());
    }
  }
}

TEST(OptimizerTest, SelectsAmongRealModelsOnSteadyInput) {
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(ewma::New(0.5, 0, 2, 0.25));
  models.push_back(ewma::New(0.1, 0, 3, 0.25));
  Optimizer o(0.8, std::move(models));
  for (int i = 0; i < 40; ++i) {
    // The input alternates around 101, so the chosen model's interval must contain that midpoint;
    // which of the two models wins is left open.
    o.Update(i % 2 == 0 ? 100 : 102);
  }
  const auto got = o.Select();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->PredictionInterval().Within(101));
}

}  // namespace
}  // namespace qz::afd::model::optimizer
