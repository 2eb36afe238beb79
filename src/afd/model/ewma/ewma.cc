#include "afd/model/ewma/ewma.h"

#include <cmath>
#include <limits>

#include "core/gofmt/number.h"

namespace qz::afd::model::ewma {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

Model::Model(double alpha, double beta, double multiplier, double errorDecay)
    : alpha_(alpha),
      beta_(beta),
      errorDecay_(errorDecay),
      levelValue_(kNaN),
      trendValue_(kNaN),
      errorValueBelow_(kNaN),
      errorValueAbove_(kNaN),
      multiplier_(multiplier) {}

interval::Interval Model::PredictionInterval() const {
  // The root errors are rounded up to whole numbers and the bounds outwards, so the band
  // always covers at least the integers next to the forecast.
  const double forecast = levelValue_ + trendValue_;
  return {std::floor(forecast - multiplier_ * std::ceil(std::sqrt(errorValueBelow_))),
          std::ceil(forecast + multiplier_ * std::ceil(std::sqrt(errorValueAbove_)))};
}

void Model::Update(double x) {
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  if (std::isnan(trendValue_)) {
    // The band is still NaN here, so the second observation always counts as outside; its
    // coverage step uses alpha as the smoothing factor.
    const bool inside = PredictionInterval().Within(x);
    coverageProportion_ = (1 - alpha_) * coverageProportion_ + (inside ? alpha_ : 0);
    const double diff = levelValue_ - x;
    errorValueAbove_ = diff * diff;
    errorValueBelow_ = diff * diff;
    levelValue_ = (1 - alpha_) * levelValue_ + alpha_ * x;
    trendValue_ = beta_ == 0 ? 0 : beta_ * (x - levelValue_);
    return;
  }
  // The observation is scored against the band from before it is taken in.
  const bool inside = PredictionInterval().Within(x);
  coverageProportion_ = (1 - errorDecay_) * coverageProportion_ + (inside ? errorDecay_ : 0);
  const double forecast = levelValue_ + trendValue_;
  const double e = (forecast - x) * (forecast - x);
  if (x > forecast) {
    errorValueAbove_ = (1 - errorDecay_) * errorValueAbove_ + errorDecay_ * e;
  } else {
    errorValueBelow_ = (1 - errorDecay_) * errorValueBelow_ + errorDecay_ * e;
  }
  const double level = forecast * (1 - alpha_) + alpha_ * x;
  trendValue_ = beta_ * (level - levelValue_) + (1 - beta_) * trendValue_;
  levelValue_ = level;
}

std::string Model::String() const {
  auto f = [](double v) { return gofmt::FormatFixed(v, 4); };
  return "(a=" + f(alpha_) + ", b=" + f(beta_) + ", m=" + f(multiplier_) + "){l=" + f(levelValue_) +
         " t=" + f(trendValue_) + " e=(" + f(errorValueBelow_) + ", " + f(errorValueAbove_) +
         ") c=" + f(coverageProportion_) + "}";
}

std::unique_ptr<Model> New(double alpha, double beta, double multiplier, double errorDecay) {
  return std::make_unique<Model>(alpha, beta, multiplier, errorDecay);
}

}  // namespace qz::afd::model::ewma
