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

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "qz_redis_metrics/info_lines.h"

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

// The numeric fields of CLUSTER INFO that become "redis.status." + field; "cluster_state" is
// 1 for ok and 0 otherwise.
const std::map<std::string, ExtendedField, std::less<>>& ClusterFields();

// One command's latency histogram as LATENCY HISTOGRAM gives it: the calls, and per bucket
// (its upper bound in microseconds, ascending) the calls that took at most that long.
struct LatencyHistogram {
  double calls = 0;
  std::vector<std::pair<double, double>> cumulative;
};
using LatencyHistograms = std::map<std::string, LatencyHistogram, std::less<>>;

// Reads the reply of LATENCY HISTOGRAM (an array of command names and their histograms, a
// map in the third version of the protocol); entries not in that form are left out.
LatencyHistograms ParseLatencyHistograms(const redis::Reply& reply);

// The percentiles of the calls made between two histograms of one command, as bucket bounds
// in microseconds: {p50, p99, p99.9}. None when no call was made in between or the counts went
// back (a reset or a restart).
std::optional<std::array<double, 3>> WindowPercentiles(const LatencyHistogram& before,
                                                       const LatencyHistogram& now);

// Adds the points of a CLUSTER INFO reply to sample.
void AddClusterInfo(std::string_view reply, telemetry::Sample& sample);

// One metric of the extended set, for the reference: its name (with N for a database's or a
// replica's number, CMD for a command and KIND for an error kind), type code, unit and where
// it comes from.
struct ExtendedMetric {
  std::string name;
  uint8_t type = 0;
  std::string_view unit;
  std::string_view source;
};

// Every metric the extended set can produce, made from the tables above and the per-line
// groups, in the order of the reference (METRICS.md, made by options_doc.h).
std::vector<ExtendedMetric> ExtendedMetrics();

// How often the commands beside INFO are sent, and how long a refused or unknown one rests.
inline constexpr uint32_t kLatencyEverySeconds = 60;
inline constexpr uint32_t kClusterInfoEverySeconds = 10;
inline constexpr uint32_t kRefusedRestSeconds = 3600;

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

// What one INFO reply said of the server's state, for the status board: its role, the link
// of a replica to its primary, a primary's replicas and their lag, the persistence results and
// the memory in use against the limit. A field the reply lacks is left empty.
struct ServerReading {
  struct Replica {
    std::string name;                  // the INFO line's key: "slave0"
    std::optional<double> lagBytes;    // the primary's offset minus the replica's
    std::optional<double> lagSeconds;  // the byte lag at the primary's recent write rate
    bool online = false;
  };
  uint32_t t = 0;                   // the tick of the reply
  std::string role;                 // as INFO writes it: "master", "slave"
  std::optional<std::string> link;  // master_link_status, on a replica
  std::vector<Replica> replicas;    // a primary's, in the reply's order
  // The persistence results that the reply has, in the order of StateFields: field, word.
  std::vector<std::pair<std::string, std::string>> persistence;
  std::optional<double> usedMemory;
  std::optional<double> maxMemory;  // 0 when the server has no limit
};

class InfoExtended {
 public:
  // onStateChange, when set, is told of every state-change event made (the status board's
  // record of the latest one); onReading, when set, of what each reply said of the server's
  // state.
  explicit InfoExtended(uint64_t host,
                        std::function<void(const api_client::Event&)> onStateChange = {},
                        std::function<void(const ServerReading&)> onReading = {})
      : host_(host), onStateChange_(std::move(onStateChange)), onReading_(std::move(onReading)) {}

  // Adds the extended points of one INFO reply, read at tick t, to sample, and offers the
  // state changes it sees to events without waiting. restarted says the server restarted
  // since the last reply (its uptime fell): the states are then set afresh, silently. Returns
  // false when an event could not be queued (it is dropped, with a log line).
  bool Step(std::string_view reply, ts::Ts t, bool restarted, telemetry::Sample& sample,
            chans::Chan<api_client::Event>& events);

  // After Step, on the same connection: sends LATENCY HISTOGRAM once a minute to a server from
  // 7.0 on (versionMajor as INFO gave it; 0 when unknown) and CLUSTER INFO every 10 seconds to
  // a server whose INFO said cluster_enabled:1, and adds their points to sample. A command the
  // server refuses (NOPERM) is logged once with the ACL rule that grants it and asked again an
  // hour later; so is one the server does not know. Failures cost only these points.
  loop::Task<void> Poll(loop::Loop& loop, redis::Conn& conn, ts::Ts t, int64_t versionMajor,
                        telemetry::Sample& sample);

 private:
  // A command sent beside INFO: when it was last sent, when it may be sent again after a
  // refusal, and whether that refusal has been logged.
  struct Side {
    std::string_view what;
    std::optional<uint32_t> lastSent;
    std::optional<uint32_t> restUntil;
    bool refusalLogged = false;
  };
  bool due(Side& side, uint32_t t, uint32_t every);
  // Whether the reply is an answer; a refusal or an unknown command rests the command.
  bool answered(Side& side, const Result<redis::Reply>& reply, uint32_t t);

  struct Bound {
    std::string_view what;
    size_t limit;
    std::optional<uint32_t> lastWarned;
  };
  struct OffsetReading {
    uint32_t t;
    double offset;
  };

  // What a key of INFO yields here, found out when the key is first met: what it is, and the
  // names of its points.
  struct ExtendedKey {
    enum class Kind : uint8_t {
      kNone,
      kField,      // a field of the extended table: ids[0]
      kMaxMemory,  // fields that are also remembered for the ratios and the lag
      kMaxClients,
      kReplOffset,
      kState,       // a state field: ids[0]
      kUsedMemory,  // fields read only for the ratios and the events
      kConnectedClients,
      kConnectedReplicas,
      kRejected,
      kClusterEnabled,
      kDatabase,   // "dbN": ids of its keys, expires and avg_ttl_ms
      kReplica,    // "slaveN"
      kErrorKind,  // "errorstat_" + kind
      kCommand,    // "cmdstat_" + command: ids of its failed and rejected calls
    };
    Kind kind = Kind::kNone;
    uint8_t type = 0;  // a field's type code
    std::array<telemetry::PointBuilder::Id, 3> ids{};
    std::string errorKind;  // the kind as a name component, for kErrorKind
  };
  ExtendedKey classify(std::string_view key);

  // Sets the point name of the round; the round's points go into the sample at once (a point
  // added to a filled table one by one moves every point after it).
  void add(std::string_view name, double value, uint8_t type);
  void overBound(Bound& bound, uint32_t t);
  std::optional<double> writeRate(uint32_t t, std::optional<double> offset);
  bool report(chans::Chan<api_client::Event>& events, std::string_view type,
              std::string_view metric, std::string_view level, std::string_view field,
              const StateWatch::Change& change, uint32_t t);
  void resetStates();

  uint64_t host_;
  std::function<void(const api_client::Event&)> onStateChange_;
  std::function<void(const ServerReading&)> onReading_;
  // Metric names made once and shared by the samples of later ticks, and the points of the
  // round being read.
  telemetry::PointBuilder builder_;
  // The keys of INFO met so far, with what each yields (and names in builder_).
  InfoKeys<ExtendedKey> keys_;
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

  bool clusterEnabled_ = false;
  Side latency_{"LATENCY HISTOGRAM", std::nullopt, std::nullopt, false};
  Side cluster_{"CLUSTER INFO", std::nullopt, std::nullopt, false};
  LatencyHistograms histograms_;  // the last minute's, by command
  bool histogramRead_ = false;    // whether histograms_ holds a reading of this run
};

}  // namespace qz::redis_metrics
