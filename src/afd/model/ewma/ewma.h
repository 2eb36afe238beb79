#pragma once

// The forecast model of the fault detectors: double exponential smoothing (a level and a
// trend) with the squared error below and above the forecast tracked separately, so that the
// prediction band can be lopsided, and a running share of observations that fell inside the
// band (coverage).
//
// A model goes through three phases: empty (no level yet), primed (a level, no trend yet) and
// running. Until it runs its band is NaN and contains nothing. Update does a handful of
// floating-point operations and never allocates.
//
// Belongs to the one task that feeds it; not locked.

#include <memory>
#include <string>

#include "afd/model/model.h"

namespace qz::afd::model::ewma {

class Model final : public model::Model {
 public:
  // alpha smooths the level (0 < alpha <= 1), beta the trend (0 disables it), errorDecay the
  // error and coverage averages; the band is `multiplier` rounded-up root errors wide on
  // each side of the forecast.
  Model(double alpha, double beta, double multiplier, double errorDecay);

  double Coverage() const override { return coverageProportion_; }
  double Mean() const override { return levelValue_; }
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // "(a=ALPHA, b=BETA, m=MULT){l=LEVEL t=TREND e=(BELOW, ABOVE) c=COVERAGE}", four digits
  // after the point each, NaN as "NaN".
  std::string String() const override;

  double Trend() const { return trendValue_; }
  double ErrorBelow() const { return errorValueBelow_; }
  double ErrorAbove() const { return errorValueAbove_; }

 private:
  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_;
  double trendValue_;
  double errorValueBelow_;
  double errorValueAbove_;
  double coverageProportion_ = 0;
  double multiplier_;
};

std::unique_ptr<Model> New(double alpha, double beta, double multiplier, double errorDecay);

}  // namespace qz::afd::model::ewma
