#include "afd/detector/stall/stall.h"

#include <cmath>
#include <string>

#include "afd/model/ewma/ewma.h"
#include "core/gofmt/number.h"

namespace qz::afd::detector::stall {
namespace {

// The concurrency model's mean must reach this many MultFactorMin before a stall counts: on
// an almost idle server the bands are too narrow to mean anything.
constexpr double kMinMeanConcurrencyFactor = 4;

}  // namespace

std::vector<std::unique_ptr<model::Model>> ModelGrid(const Config& config) {
  std::vector<std::unique_ptr<model::Model>> models;
  // A grid whose values would not grow (a factor of 1 or less, a start at 0) ends after its
  // first value instead of looping for ever.
  for (double alpha = config.LevelFactorMin; alpha < config.LevelFactorMax;) {
    for (double mult = config.MultFactorMin; mult < config.MultFactorMax;) {
      models.push_back(model::ewma::New(alpha, config.TrendFactor, mult, config.ErrorDecay));
      const double next = mult * config.MultFactorInc;
      if (!(next > mult)) {
        break;
      }
      mult = next;
    }
    const double next = alpha * config.LevelFactorInc;
    if (!(next > alpha)) {
      break;
    }
    alpha = next;
  }
  return models;
}

Detector::Detector(const Config& config)
    : tputOptimizer_(config.MinCoverage, ModelGrid(config)),
      concOptimizer_(config.MinCoverage, ModelGrid(config)),
      config_(config) {}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  // One value that is not finite would stay in every model's level for good (an infinity
  // never smooths away, a NaN poisons the errors), leaving no model suitable for the rest of
  // the run; and it would make a severity that no fault event can carry. The observation is
  // skipped whole, so that both optimizers keep seeing the same observations.
  if (!std::isfinite(throughput) || !std::isfinite(concurrency)) {
    ++skipped_;
    return std::nullopt;
  }
  std::optional<Fault> fault = judge(throughput, concurrency);
  concOptimizer_.Update(concurrency);
  tputOptimizer_.Update(throughput);
  return fault;
}

std::optional<Fault> Detector::judge(double t, double c) const {
  const auto tputModel = tputOptimizer_.Select();
  if (!tputModel) {
    return std::nullopt;
  }
  const auto concModel = concOptimizer_.Select();
  if (!concModel) {
    return std::nullopt;
  }
  const model::interval::Interval tputBand = (*tputModel)->PredictionInterval();
  if (!(t < tputBand.Lower())) {
    return std::nullopt;
  }
  const model::interval::Interval concBand = (*concModel)->PredictionInterval();
  if (!(c > concBand.Upper())) {
    return std::nullopt;
  }
  const double cm = (*concModel)->Mean();
  if (cm < kMinMeanConcurrencyFactor * config_.MultFactorMin) {
    return std::nullopt;
  }
  const double tm = (*tputModel)->Mean();
  const double severity = std::abs(t - tm) / std::sqrt((*tputModel)->SquareError()) +
                          std::abs(c - cm) / std::sqrt((*concModel)->SquareError());
  // Written as "not at least" so that an undefined severity (a zero error with the value on
  // the mean) is reported rather than hidden.
  if (severity < config_.MinSeverityThreshold) {
    return std::nullopt;
  }
  std::string diagnostics = "{t: " + gofmt::FormatFixed(t, 6) + " " + tputBand.String() +
                            ", c: " + gofmt::FormatFixed(c, 6) + " " + concBand.String() +
                            "} ms{t: [" + (*tputModel)->String() + "], c: [" +
                            (*concModel)->String() + "]" + SkippedNote(skipped_);
  return Fault{"stall", 0, severity, std::move(diagnostics)};
}

std::expected<std::pair<model::interval::Interval, model::interval::Interval>,
              model::optimizer::SelectError>
Detector::PredictionIntervals() const {
  return fromBothModels([](const model::Model& m) { return m.PredictionInterval(); });
}

std::expected<std::pair<double, double>, model::optimizer::SelectError> Detector::Means() const {
  return fromBothModels([](const model::Model& m) { return m.Mean(); });
}

std::unique_ptr<Detector> New(std::optional<Config> config) {
  return std::make_unique<Detector>(config.value_or(DefaultConfig));
}

}  // namespace qz::afd::detector::stall
