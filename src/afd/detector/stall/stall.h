#pragma once

// The adaptive stall detector. A stall is an observation whose throughput falls below the
// band that recent history predicts while its concurrency rises above its own predicted band,
// on a server busy enough for that to mean something. Two optimizers (one for throughput, one
// for concurrency) each run a grid of forecast models; every observation is judged against
// the best-fitting models of both, before they learn from it.
//
// Belongs to the one task that feeds it; not locked. Update never allocates unless it
// reports a fault.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "afd/detector/detector.h"
#include "afd/model/interval/interval.h"
#include "afd/model/optimizer/optimizer.h"

namespace qz::afd::detector::stall {

struct Config {
  double ErrorDecay = 0;            // errorDecay of every model
  double LevelFactorMin = 0;        // first alpha of the model grid
  double LevelFactorMax = 0;        // alphas stay strictly below this
  double LevelFactorInc = 0;        // factor between successive alphas
  double MultFactorMin = 0;         // first band multiplier of the grid
  double MultFactorMax = 0;         // multipliers stay strictly below this
  double MultFactorInc = 0;         // factor between successive multipliers
  double TrendFactor = 0;           // beta of every model
  double MinCoverage = 0;           // coverage threshold of both optimizers
  double MinSeverityThreshold = 0;  // smallest severity reported as a fault
};

// For servers that answer from memory: 25 models per optimizer.
inline constexpr Config DefaultConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.01,
    .LevelFactorMax = 0.03,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 2.1,
    .MultFactorMax = 6.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0,
    .MinCoverage = 0.8,
    .MinSeverityThreshold = 5,
};

// For slower, disk-bound servers: longer memory, wider bands, a slight trend; 40 models per
// optimizer.
inline constexpr Config DefaultDiskConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.0002,
    .LevelFactorMax = 0.001,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 3.0,
    .MultFactorMax = 8.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.00089,
    .MinCoverage = 0.85,
    .MinSeverityThreshold = 6,
};

// ModelGrid builds the forecast models of one optimizer: alpha ascending in the outer loop,
// the multiplier ascending in the inner one. That order is the tie-break order of Select.
std::vector<std::unique_ptr<model::Model>> ModelGrid(const Config& config);

class Detector final : public detector::Detector {
 public:
  explicit Detector(const Config& config = DefaultConfig);

  // Judges the observation against the selected models, then feeds it to them. An
  // observation with a throughput or a concurrency that is not finite is skipped whole:
  // never reported, fed to no model, counted in Skipped and in the diagnostics of the faults
  // reported after it.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  // How many observations were skipped for values that are not finite.
  int64_t Skipped() const { return skipped_; }

  // The bands (respectively means) of the selected concurrency model, then of the selected
  // throughput model; the first selection error, throughput first.
  std::expected<std::pair<model::interval::Interval, model::interval::Interval>,
                model::optimizer::SelectError>
  PredictionIntervals() const;
  std::expected<std::pair<double, double>, model::optimizer::SelectError> Means() const;

  const Config& config() const { return config_; }
  const model::optimizer::Optimizer& Throughput() const { return tputOptimizer_; }
  const model::optimizer::Optimizer& Concurrency() const { return concOptimizer_; }

 private:
  // fromBothModels applies fn to the selected concurrency model and throughput model, in that
  // order; the throughput optimizer's error wins when both fail, as it is asked first.
  template <class Fn>
  auto fromBothModels(Fn fn) const
      -> std::expected<std::pair<decltype(fn(std::declval<const model::Model&>())),
                                 decltype(fn(std::declval<const model::Model&>()))>,
                       model::optimizer::SelectError> {
    const auto tputModel = tputOptimizer_.Select();
    if (!tputModel) {
      return std::unexpected(tputModel.error());
    }
    const auto concModel = concOptimizer_.Select();
    if (!concModel) {
      return std::unexpected(concModel.error());
    }
    return std::pair{fn(**concModel), fn(**tputModel)};
  }

  std::optional<Fault> judge(double throughput, double concurrency) const;

  model::optimizer::Optimizer tputOptimizer_;
  model::optimizer::Optimizer concOptimizer_;
  Config config_;
  int64_t skipped_ = 0;
};

// New makes a stall detector with the configuration, DefaultConfig when none is given.
std::unique_ptr<Detector> New(std::optional<Config> config = std::nullopt);

}  // namespace qz::afd::detector::stall
