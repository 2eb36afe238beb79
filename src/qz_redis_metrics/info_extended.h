#pragma once

// The extended INFO metrics, read when option "extended-metrics" is on: a second table of
// fields beside the collector's own (memory limits, network totals, replication offsets,
// persistence results, client buffers), the server's text states as numbers, one group of
// points per database, per replica of a primary and per kind of error reply, the failed and
// rejected calls per command, two ratios against the server's limits, and events for the
// changes of the server's role, replication link, replicas, persistence results, memory
// against its limit and refused connections.
//
// InfoExtended keeps what it needs from one reply to the next (the states last reported, the
// recent replication offsets, when a bound was last warned about). It is owned by the INFO
// collector's task and not locked; a restarted task starts a fresh one.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"

namespace qz::redis_metrics {

// One field of the extended table: the type code of its metric and the unit of its value.
struct ExtendedField {
  uint8_t type = 0;
  std::string_view unit;
};

// The numeric INFO fields that become "redis.status." + field with the option on.
const std::map<std::string, ExtendedField, std::less<>>& ExtendedFields();

// The INFO fields whose value is a word, reported as 1 or 0 ("redis.status." + field, "g"):
// role (1 master, 0 replica), master_link_status (1 up, 0 down) and the persistence results
// (1 ok, 0 err). A word the table does not know gives no point.
std::optional<double> StateValue(std::string_view field, std::string_view word);
const std::vector<std::string_view>& StateFields();

// The most lines of each repeated kind one reply yields points for; the lines past a bound are
// left out, with one warning an hour.
inline constexpr size_t kMaxDatabases = 16;
inline constexpr size_t kMaxReplicas = 32;
inline constexpr size_t kMaxErrorKinds = 128;

// The readings a new state must be seen in, one after the other, before it is reported, and
// the least time between two reports of one metric.
inline constexpr int kHoldReadings = 3;
inline constexpr uint32_t kMinReportGapSeconds = 60;

// StateWatch follows one state of the server: the first reading sets it silently; a reading in
// another state starts a candidate, which is reported once it has been read kHoldReadings times
// in a row and kMinReportGapSeconds have passed since this watch last reported. A candidate
// held past the gap is reported when the gap ends. Plain value, owned by its InfoExtended.
class StateWatch {
 public:
  struct Change {
    std::string from;  // the shown text of the state left
    std::string to;    // the shown text of the state entered
    std::string key;   // the state entered
  };

  // One reading: key names the state, shown is the text a message shows for this reading.
  std::optional<Change> Observe(std::string_view key, std::string_view shown, uint32_t t);
  // The state reported last (or set by the first reading); empty before any reading.
  const std::string& Key() const { return key_; }
  // Forgets everything but the time of the last report: the next reading sets the state.
  void Reset();

 private:
  bool set_ = false;
  std::string key_;
  std::string shown_;
  std::string candidate_;
  int held_ = 0;
  std::optional<uint32_t> lastReport_;
};

class InfoExtended {
 public:
  explicit InfoExtended(uint64_t host) : host_(host) {}

  // Adds the extended points of one INFO reply, read at tick t, to sample, and offers the
  // state changes it sees to events without waiting. restarted says the server restarted
  // since the last reply (its uptime fell): the states are then set afresh, silently. Returns
  // false when an event could not be queued (it is dropped, with a log line).
  bool Step(std::string_view reply, ts::Ts t, bool restarted, telemetry::Sample& sample,
            chans::Chan<api_client::Event>& events);

 private:
  struct Bound {
    std::string_view what;
    size_t limit;
    std::optional<uint32_t> lastWarned;
  };
  struct OffsetReading {
    uint32_t t;
    double offset;
  };

  void add(telemetry::Sample& sample, std::string_view name, double value, uint8_t type);
  void overBound(Bound& bound, uint32_t t);
  std::optional<double> writeRate(uint32_t t, std::optional<double> offset);
  bool report(chans::Chan<api_client::Event>& events, std::string_view type,
              std::string_view metric, std::string_view level, std::string_view field,
              const StateWatch::Change& change, uint32_t t);
  void resetStates();

  uint64_t host_;
  // Metric names made once and shared by the samples of later ticks.
  std::unordered_map<std::string, telemetry::MetricName> names_;
  Bound databases_{"databases", kMaxDatabases, std::nullopt};
  Bound replicas_{"replicas", kMaxReplicas, std::nullopt};
  Bound errorKinds_{"error kinds", kMaxErrorKinds, std::nullopt};
  // The primary's replication offsets of the last minute, oldest first.
  std::deque<OffsetReading> offsets_;

  StateWatch role_;
  StateWatch link_;
  StateWatch replicaCount_;
  std::map<std::string, StateWatch, std::less<>> persistence_;
  StateWatch memory_;
  // Refused connections: the count last reported (or first read), and how many readings in a
  // row have shown more.
  std::optional<double> rejectedBase_;
  int rejectedHeld_ = 0;
  std::optional<uint32_t> rejectedReported_;
};

}  // namespace qz::redis_metrics
