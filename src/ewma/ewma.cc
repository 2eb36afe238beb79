#include "ewma/ewma.h"

namespace qz::ewma {
namespace {

constexpr double kSimpleAge = 30;
// 2/31 and 1 - 2/31 as evaluated in double precision.
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
constexpr double kSimpleKeep = 1 - kSimpleDecay;
// Observations averaged plainly before a variable average starts weighting.
constexpr uint8_t kWarmupSamples = 10;

}  // namespace

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = kSimpleDecay * x + value_ * kSimpleKeep;
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    value_ += x;
    ++count_;
  } else if (count_ == kWarmupSamples) {
    // The warm-up ends with this observation, which is not itself averaged in.
    value_ /= kWarmupSamples;
    ++count_;
  } else {
    value_ = value_ * (1 - decay_) + decay_ * x;
  }
}

void VariableEWMA::Set(double v) {
  value_ = v;
  if (count_ <= kWarmupSamples) {
    count_ = kWarmupSamples + 1;
  }
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kSimpleAge) {
    return std::make_unique<SimpleEWMA>();
  }
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace qz::ewma
