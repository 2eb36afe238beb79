#pragma once

// The metric records that collectors build and the aggregator transport sends.
//
// A Specimen is one named value with its one-letter type code; a Sample bundles every value
// one collector observed at one instant on one host; an Observation is one value flattened
// with its host and instant, the unit that goes on the wire. All of them are plain values
// with no locking: the task that builds a Sample owns it until it hands it over through a
// queue, and a Sample must not be used from two tasks at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace qz::telemetry {

// Type codes. The letters are part of the aggregator wire formats.
// A level as observed at the instant (memory in use, connected clients, ratios).
inline constexpr std::uint8_t kTypeGauge = 'g';
// A cumulative total that only grows while the server runs; the receiver turns it into a rate.
inline constexpr std::uint8_t kTypeDerive = 'd';
// A count within one sample (faults ended during a tick, the running total of lost ticks).
inline constexpr std::uint8_t kTypeCounter = 'c';
// A duration in nanoseconds.
inline constexpr std::uint8_t kTypeTiming = 't';

struct Specimen {
  std::string Name{};
  double Value = 0;
  std::uint8_t Type = 0;

  // Field-wise equality; a NaN value never equals anything.
  friend bool operator==(const Specimen&, const Specimen&) = default;
};

struct ObservationKey {
  std::uint64_t Host = 0;
  std::string Name{};

  friend auto operator<=>(const ObservationKey&, const ObservationKey&) = default;
};

struct DataPoint {
  double Value = 0;
  ts::Ts Timestamp{};

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// One value flattened with its host and instant. When written as JSON or XML its keys are
// "host", "name", "value" and "ts"; Type and Rate are not written.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name{};
  double Value = 0;
  std::uint8_t Type = 0;
  ts::Ts Timestamp{};
  double Rate = 0;

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The input of the fault detectors: command throughput and concurrency at one instant.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  ts::Ts Timestamp{};

  friend bool operator==(const LittleObservation&, const LittleObservation&) = default;
};

// A point whose name matched a pattern, with the text that the pattern's last "%" matched.
struct SpecimenMatch {
  Specimen Match{};
  std::string Substring{};

  friend bool operator==(const SpecimenMatch&, const SpecimenMatch&) = default;
};

// The values of a Sample keyed by metric name. Iteration is in key order, so every list
// derived from a Sample comes out in the same order for the same points.
using PointMap = std::map<std::string, Specimen, std::less<>>;

// Everything one collector observed at one instant.
struct Sample {
  std::uint64_t Host = 0;
  ts::Ts Timestamp{};
  PointMap Points{};

  // Stores {name, value, type} under name, replacing any earlier point of that name.
  void Add(std::string_view name, double value, std::uint8_t type);
  bool Has(std::string_view name) const;
  // The point stored under name, or a zero Specimen (empty name, 0, code 0) when absent.
  Specimen Get(std::string_view name) const;
  // The table itself, not a copy.
  PointMap& GetAll() { return Points; }
  const PointMap& GetAll() const { return Points; }
  std::size_t GetNumMetrics() const { return Points.size(); }
  // One Observation per point, carrying the sample's host and instant and the Specimen's own
  // name (not the table key), with Rate 0.
  std::vector<Observation> GetObservations() const;
  // Every point whose name matches pattern (see MatchPattern), with the matched substring.
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  // True when both hold the same number of points and every point of this sample has a point
  // under the same key in other with equal name, value and type. Hosts and instants are not
  // compared; a NaN value never equals anything.
  bool Equal(const Sample& other) const;
};

// MatchPattern matches name against pattern, both walked from the start without
// backtracking. A "%" in the pattern takes the longest run of name bytes up to, not
// including, the next "." (possibly empty); any other pattern byte must equal the next name
// byte; both must be used up together. On success *substring (when given) receives the run
// taken by the last "%" (empty when the pattern has none). Example: "redis.status.com_%.tput"
// matches "redis.status.com_get.tput" with "get" but not "redis.status.com_get.time_us".
bool MatchPattern(std::string_view pattern, std::string_view name, std::string* substring);

// ScrubMetricNameComponent turns any text into one lower-case component of a dotted metric
// name: "a"-"z", "0"-"9" and "?" are kept, "A"-"Z" are lowered, and every run of other bytes
// becomes one "_", except at the start where it is dropped. "--My Host." gives "my_host_".
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace qz::telemetry
