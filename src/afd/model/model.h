#pragma once

// Model is a forecast model: it learns from a stream of observations, one Update at a time,
// and answers with its current forecast (Mean), the band in which it expects the next
// observation, how well it has fitted so far (SquareError) and how often recent observations
// fell inside its band (Coverage). String describes its parameters and state for the
// diagnostics of a fault.
//
// A model belongs to the one task that feeds it; implementations are not locked.

#include <string>

#include "afd/model/interval/interval.h"

namespace qz::afd::model {

class Model {
 public:
  virtual ~Model() = default;
  virtual double Coverage() const = 0;
  virtual double Mean() const = 0;
  virtual interval::Interval PredictionInterval() const = 0;
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  virtual std::string String() const = 0;
};

}  // namespace qz::afd::model
