#include "afd/model/optimizer/optimizer.h"

namespace qz::afd::model::optimizer {

std::string_view Text(SelectError e) {
  switch (e) {
    case SelectError::kWarming:
      return "optimizer: warming up";
    case SelectError::kModelsUnsuitable:
      return "optimizer: all models unsuitable";
  }
  return "optimizer: unknown error";
}

Optimizer::Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
    : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (const auto& m : models_) {
    m->Update(x);
  }
  ++observed_;
}

std::expected<const Model*, SelectError> Optimizer::Select() const {
  if (observed_ <= kWarmingObservations) {
    return std::unexpected(ErrWarming);
  }
  // One pass over the candidates in list order: the first one is taken as it is, later ones
  // replace it only with a strictly smaller error (a NaN never compares smaller).
  const Model* best = nullptr;
  double bestError = 0;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverageThreshold_)) {
      continue;
    }
    const double e = m->SquareError();
    if (best == nullptr || e < bestError) {
      best = m.get();
      bestError = e;
    }
  }
  if (best == nullptr) {
    return std::unexpected(ErrModelsUnsuitable);
  }
  return best;
}

std::unique_ptr<Optimizer> New(double coverageThreshold,
                               std::vector<std::unique_ptr<Model>> models) {
  return std::make_unique<Optimizer>(coverageThreshold, std::move(models));
}

}  // namespace qz::afd::model::optimizer
