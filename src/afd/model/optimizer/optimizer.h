#pragma once

// Optimizer runs a family of forecast models with different parameters side by side on the
// same observations and, on request, selects the best-fitting one (smallest square error)
// among those whose coverage is above a threshold. It warms up for its first 30
// observations; it never resets.
//
// Belongs to the one task that feeds it; not locked. It owns its models. Neither Update nor
// Select allocates.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "afd/model/model.h"

namespace qz::afd::model::optimizer {

// Why Select found no model. The texts are those of Text.
enum class SelectError {
  kWarming,           // "optimizer: warming up"
  kModelsUnsuitable,  // "optimizer: all models unsuitable"
};
inline constexpr SelectError ErrWarming = SelectError::kWarming;
inline constexpr SelectError ErrModelsUnsuitable = SelectError::kModelsUnsuitable;

std::string_view Text(SelectError e);

// Observations an optimizer must have seen before Select can succeed is one more than this.
inline constexpr int64_t kWarmingObservations = 30;

class Optimizer {
 public:
  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);

  // Update feeds x to every model in list order.
  void Update(double x);

  // Select returns the candidate (coverage strictly above the threshold) with the smallest
  // square error; a tie, or a NaN error, keeps the earlier model in list order. The model
  // stays owned by the optimizer.
  std::expected<const Model*, SelectError> Select() const;

  int64_t Observed() const { return observed_; }
  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

std::unique_ptr<Optimizer> New(double coverageThreshold,
                               std::vector<std::unique_ptr<Model>> models);

}  // namespace qz::afd::model::optimizer
