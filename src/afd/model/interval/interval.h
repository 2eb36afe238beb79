#pragma once

// Interval is a prediction band: the range [lower, upper] in which a forecast model expects
// the next observation. A band with a NaN bound contains nothing, which is what a model
// answers before it has seen enough observations to forecast.
//
// A plain value; safe to copy between tasks.

#include <string>

namespace qz::afd::model::interval {

class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }

  // The comparisons are false whenever a NaN is involved, so a NaN band neither contains
  // nor lies below or above anything.
  bool Within(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }

  // String is "(lower, upper)" with six digits after the point.
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

}  // namespace qz::afd::model::interval
