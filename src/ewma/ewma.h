#pragma once

// Exponentially weighted moving averages. SimpleEWMA has the fixed age of 30 observations;
// VariableEWMA takes any age and ignores its first ten observations' weighting by averaging
// them plainly (a warm-up), so a few early values do not dominate.
//
// Pure arithmetic; neither implementation is safe for concurrent use: an average belongs to
// the one task that feeds it.

#include <cstdint>
#include <memory>
#include <optional>

namespace qz::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double v) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double v) override { value_ = v; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  void Set(double v) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// NewMovingAverage returns a SimpleEWMA without an age or with the age exactly 30, otherwise
// a VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qz::ewma
