#pragma once

// The metric records that collectors build and the aggregator transport sends.
//
// A Specimen is one named value with its one-letter type code; a Sample bundles every value
// one collector observed at one instant on one host; an Observation is one value flattened
// with its host and instant, the unit that goes on the wire. All of them are plain values
// with no locking: the task that builds a Sample owns it until it hands it over through a
// queue, and a Sample must not be used from two tasks at once.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// An interned metric name: immutable text shared by every point, sample and cache that holds
// it. Making one from text allocates; copying one costs an atomic increment and no allocation,
// so a collector that builds the same names every tick makes each of them once and hands out
// copies. Comparisons are by text. An empty MetricName holds no text and reads as "".
//
// The text never changes, so copies may be used from several tasks at once.
class MetricName {
 public:
  MetricName() = default;
  explicit MetricName(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}

  std::string_view View() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // Whether both share one interned text (and not merely equal texts).
  bool SameAs(const MetricName& other) const { return text_ == other.text_; }

  friend bool operator==(const MetricName& a, const MetricName& b) {
    return a.text_ == b.text_ || a.View() == b.View();
  }
  friend auto operator<=>(const MetricName& a, const MetricName& b) {
    return a.View() <=> b.View();
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// One value of a Sample's table, stored under its own name.
struct Point {
  MetricName Name{};
  double Value = 0;
  std::uint8_t Type = 0;

  Specimen ToSpecimen() const { return {std::string(Name.View()), Value, Type}; }
};

// The values of a Sample: a flat table kept in name order with one point per name. Iteration
// is in name order, so every list derived from a Sample comes out in the same order for the
// same points. Look-ups are binary searches; adding a name that sorts after every other is an
// append, adding one in the middle moves the points after it, so a table filled in name order
// (as PointBuilder fills it) costs no more than its storage.
//
// A plain value; not locked.
class PointTable {
 public:
  using const_iterator = std::vector<Point>::const_iterator;

  // Stores {name, value, type}, replacing the value and type of an earlier point of that name.
  void Add(MetricName name, double value, std::uint8_t type);
  // As above; a new name is interned for this table alone (an existing point keeps its name).
  void Add(std::string_view name, double value, std::uint8_t type);
  // The point stored under name, or null.
  const Point* Find(std::string_view name) const;
  // Removes the point stored under name; false when there is none.
  bool Remove(std::string_view name);

  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  void reserve(std::size_t n) { points_.reserve(n); }
  const_iterator begin() const { return points_.begin(); }
  const_iterator end() const { return points_.end(); }
  const Point& operator[](std::size_t i) const { return points_[i]; }

 private:
  friend class PointBuilder;

  // Stores the points of sorted (in name order, no name twice) as Add would one by one, in one
  // pass over the table instead of a search and a move of the points after each; empties
  // sorted.
  void merge(std::vector<Point>& sorted);

  std::vector<Point>::iterator lowerBound(std::string_view name);
  std::vector<Point>::const_iterator lowerBound(std::string_view name) const;

  // In name order, no name twice.
  std::vector<Point> points_;
};

// Everything one collector observed at one instant.
struct Sample {
  std::uint64_t Host = 0;
  ts::Ts Timestamp{};
  PointTable Points{};

  // Stores {name, value, type}, replacing any earlier point of that name.
  void Add(std::string_view name, double value, std::uint8_t type) {
    Points.Add(name, value, type);
  }
  void Add(MetricName name, double value, std::uint8_t type) {
    Points.Add(std::move(name), value, type);
  }
  bool Has(std::string_view name) const { return Points.Find(name) != nullptr; }
  // The point stored under name, or a zero Specimen (empty name, 0, code 0) when absent.
  Specimen Get(std::string_view name) const;
  // The point stored under name, or null; unlike Get it copies nothing.
  const Point* Find(std::string_view name) const { return Points.Find(name); }
  // The table itself, not a copy.
  PointTable& GetAll() { return Points; }
  const PointTable& GetAll() const { return Points; }
  std::size_t GetNumMetrics() const { return Points.size(); }
  // One Observation per point, in name order, carrying the sample's host and instant, with
  // Rate 0.
  std::vector<Observation> GetObservations() const;
  // Every point whose name matches pattern (see MatchPattern), with the matched substring, in
  // name order.
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  // True when both hold the same number of points and every point of this sample has a point
  // of the same name in other with equal value and type. Hosts and instants are not compared;
  // a NaN value never equals anything.
  bool Equal(const Sample& other) const;
};

// PointBuilder fills the point tables of successive samples from names it interns once: a
// collector that reports the same names every tick looks each name up once (Intern gives it a
// small number that stays valid for the builder's life), sets the values of a round by number,
// and Finish hands them over in name order. The names are sorted once, in the first Finish
// after new ones came; other rounds compare no names at all. Finish walks every name the
// builder knows, so a builder that has met many names that no longer come is best cleared.
//
// Owned by one task; not locked. The tables it fills share its names and may go to other tasks.
class PointBuilder {
 public:
  using Id = std::uint32_t;

  // The number of name; the same number for the same name until Clear.
  Id Intern(std::string_view name);
  const MetricName& NameOf(Id id) const { return slots_[id].name; }
  std::size_t NumNames() const { return slots_.size(); }

  // Sets the value of the named point in this round, replacing an earlier one of this round.
  void Set(Id id, double value, std::uint8_t type) {
    Slot& slot = slots_[id];
    if (slot.round != round_) {
      slot.round = round_;
      ++setThisRound_;
    }
    slot.value = value;
    slot.type = type;
  }
  // Adds the round's points to table in name order and starts a new round, as table.Add would
  // one by one (a point of the table under one of the names keeps its name and takes the
  // round's value and type). An empty table is filled by appending, with room for a few more
  // points (such as the ones a later step adds); a filled one takes them in one merge.
  void Finish(PointTable& table);
  // Forgets every name and the round's values.
  void Clear();

 private:
  struct Slot {
    MetricName name;
    double value = 0;
    std::uint32_t round = 0;  // the round in which value was last set
    std::uint8_t type = 0;
  };

  std::vector<Slot> slots_;  // by Id
  // Views of the names in slots_ (the interned texts do not move) to their numbers.
  std::unordered_map<std::string_view, Id> ids_;
  // Every Id in name order; rebuilt by Finish after names were added.
  std::vector<Id> order_;
  // The round's points on their way into a filled table; empty between rounds.
  std::vector<Point> merging_;
  bool orderStale_ = false;
  std::uint32_t round_ = 1;
  std::size_t setThisRound_ = 0;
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
