/*
 * Turns one INFO reply into extra metric points, state-change events and a server reading, and on
 * a slower schedule asks the server for latency histograms and cluster facts. Step scans the reply
 * line by line: classify gives a key its kind and interned names, single-field points go straight
 * to the builder, and values that depend on other lines wait until the scan ends. The points go
 * into the sample first, then the StateWatch objects decide which changes become events. Poll
 * relies on the cluster flag that Step read and shares its point builder, whose names live exactly
 * as long as the ids remembered in the key table. Watches, replication offsets and previous
 * histograms persist between ticks.
 */
#include "qz_redis_metrics/info_extended.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/gofmt/quote.h"
#include "core/uuid/rand.h"
#include "log/log.h"
#include "qz_redis_metrics/info_lines.h"
#include "qz_redis_metrics/noperm.h"

namespace qz::redis_metrics {
namespace {

using telemetry::kTypeDerive;
using telemetry::kTypeGauge;

constexpr std::string_view kPrefix = "redis.status.";
// Each bound has its own timer, so a server that stays over a limit is logged once an hour for
// that limit, not on every tick.
constexpr uint32_t kBoundWarnSeconds = 3600;
constexpr uint32_t kRateWindowSeconds = 60;
// Memory in use against the limit: at or above the first the server is near its limit, below
// the second it is clear of it again; in between it stays as it was.
constexpr double kMemoryHighRatio = 0.90;
constexpr double kMemoryClearRatio = 0.85;
// More names than any server reports: the names start afresh past it.
constexpr size_t kMaxNames = 4096;

// Reads a whole text as one finite number, or gives none. A leading "+" is dropped because
// from_chars does not accept one. Trailing text fails the res.ptr test, so "12%" is no number, and
// "inf" or "nan", which from_chars does parse, fails isfinite.
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  // An integer this short is a double exactly: the value from_chars would give.
  if (uint64_t n = 0; ShortDigits(s, kExactDoubleDigits, n)) {
    return static_cast<double>(n);
  }
  double v = 0;
  const char* end = s.data() + s.size();
  auto res = std::from_chars(s.data(), end, v);
  if (s.empty() || res.ec != std::errc() || res.ptr != end || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The value of name in a list such as "keys=1,expires=0,avg_ttl=0", or none.
std::optional<std::string_view> subfield(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // The last item has no comma after it, so the whole rest is removed; otherwise the comma goes
    // too. Either way the list gets shorter, which ends the loop.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) {
      return item.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// The values of several names in such a list, each the first of its name (as subfield gives
// it), in one walk over the list.
template <size_t n>
std::array<std::optional<std::string_view>, n> subfields(
    std::string_view list, const std::array<std::string_view, n>& names) {
  std::array<std::optional<std::string_view>, n> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      // The !out[i] test keeps the first value of a repeated name, in agreement with subfield.
      if (!out[i] && item.substr(0, eq) == names[i]) {
        out[i] = item.substr(eq + 1);
      }
    }
  }
  return out;
}

// The numbers of a database's line and of a command's line that become points, and the
// suffixes of their names.
constexpr std::array<std::string_view, 3> kDatabaseParts = {"keys", "expires", "avg_ttl"};
// Paired by index with kDatabaseParts, and through it with the ids that classify interns, so both
// arrays must keep the same order. The names differ on purpose: "avg_ttl" becomes ".avg_ttl_ms".
constexpr std::array<std::string_view, 3> kDatabaseSuffixes = {".keys", ".expires", ".avg_ttl_ms"};
constexpr std::array<std::string_view, 2> kCommandParts = {"failed_calls", "rejected_calls"};
// Paired by index with kCommandParts in the same way.
constexpr std::array<std::string_view, 2> kCommandSuffixes = {".failed", ".rejected"};

std::optional<double> subnumber(std::string_view list, std::string_view name) {
  const auto text = subfield(list, name);
  return text ? parseNumber(*text) : std::nullopt;
}

// Whether key is prefix followed by one or more digits only.
bool numbered(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix) || key.size() == prefix.size()) {
    return false;
  }
  for (char ch : key.substr(prefix.size())) {
    if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return true;
}

// An error kind as one metric name component: lower case, only letters, digits and "_".
std::string errorKindName(std::string_view kind) {
  std::string out;
  for (char ch : kind) {
    if (ch >= 'A' && ch <= 'Z') {
      out += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') {
      out += ch;
    }
  }
  return out;
}

// The cast drops any fraction, so counts read as whole numbers in event messages.
std::string shownCount(double v) { return fmt::format("{}", static_cast<int64_t>(v)); }

}  // namespace

// One table serves both classify, which takes the type code from it, and ExtendedMetrics, which
// lists name, type and unit. An entry added here is therefore collected and listed without further
// code, unless its value is also needed for a derived metric.
const std::map<std::string, ExtendedField, std::less<>>& ExtendedFields() {
  static const std::map<std::string, ExtendedField, std::less<>> fields = {
      {"maxmemory", {kTypeGauge, "bytes"}},
      {"used_memory_dataset", {kTypeGauge, "bytes"}},
      {"used_memory_overhead", {kTypeGauge, "bytes"}},
      {"mem_fragmentation_bytes", {kTypeGauge, "bytes"}},
      {"maxclients", {kTypeGauge, "clients"}},
      {"total_net_input_bytes", {kTypeDerive, "bytes"}},
      {"total_net_output_bytes", {kTypeDerive, "bytes"}},
      {"instantaneous_input_kbps", {kTypeGauge, "KiB/s"}},
      {"instantaneous_output_kbps", {kTypeGauge, "KiB/s"}},
      {"total_error_replies", {kTypeDerive, "replies"}},
      {"sync_full", {kTypeDerive, "syncs"}},
      {"sync_partial_ok", {kTypeDerive, "syncs"}},
      {"sync_partial_err", {kTypeDerive, "syncs"}},
      {"expired_stale_perc", {kTypeGauge, "percent"}},
      {"evicted_clients", {kTypeDerive, "clients"}},
      {"rdb_last_bgsave_time_sec", {kTypeGauge, "seconds"}},
      {"rdb_saves", {kTypeDerive, "saves"}},
      {"aof_rewrites", {kTypeDerive, "rewrites"}},
      {"master_repl_offset", {kTypeDerive, "bytes"}},
      {"repl_backlog_histlen", {kTypeGauge, "bytes"}},
      {"master_last_io_seconds_ago", {kTypeGauge, "seconds"}},
      {"master_link_down_since_seconds", {kTypeGauge, "seconds"}},
      {"master_sync_in_progress", {kTypeGauge, "flag"}},
      {"slave_repl_offset", {kTypeDerive, "bytes"}},
      {"io_threaded_reads_processed", {kTypeDerive, "reads"}},
      {"io_threaded_writes_processed", {kTypeDerive, "writes"}},
      {"tracking_clients", {kTypeGauge, "clients"}},
      {"client_recent_max_input_buffer", {kTypeGauge, "bytes"}},
      {"client_recent_max_output_buffer", {kTypeGauge, "bytes"}},
  };
  return fields;
}

const std::map<std::string, ExtendedField, std::less<>>& ClusterFields() {
  static const std::map<std::string, ExtendedField, std::less<>> fields = {
      {"cluster_state", {kTypeGauge, "flag"}},
      {"cluster_slots_assigned", {kTypeGauge, "slots"}},
      {"cluster_slots_ok", {kTypeGauge, "slots"}},
      {"cluster_slots_pfail", {kTypeGauge, "slots"}},
      {"cluster_slots_fail", {kTypeGauge, "slots"}},
      {"cluster_known_nodes", {kTypeGauge, "nodes"}},
      {"cluster_size", {kTypeGauge, "shards"}},
      {"cluster_current_epoch", {kTypeGauge, "epoch"}},
      {"cluster_my_epoch", {kTypeGauge, "epoch"}},
      {"cluster_stats_messages_sent", {kTypeDerive, "messages"}},
      {"cluster_stats_messages_received", {kTypeDerive, "messages"}},
  };
  return fields;
}

// Works on the sample directly, without the builder and its interned names. Fields outside
// ClusterFields are passed over.
void AddClusterInfo(std::string_view reply, telemetry::Sample& sample) {
  std::string_view key, value;
  while (NextInfoField(reply, key, value)) {
    const auto field = ClusterFields().find(key);
    if (field == ClusterFields().end()) {
      continue;
    }
    // The state is a word, not a number: "ok" gives 1 and any other word 0. The remaining fields
    // must parse as numbers or they yield no point.
    const std::optional<double> number =
        key == "cluster_state" ? std::optional<double>(value == "ok" ? 1 : 0) : parseNumber(value);
    if (number) {
      sample.Add(std::string(kPrefix).append(key), *number, field->second.type);
    }
  }
}

namespace {

// Numbers may arrive as integers or as text, so both forms are accepted; text goes through
// parseNumber with its strictness. Other reply types, such as arrays, give none.
std::optional<double> replyNumber(const redis::Reply& r) {
  if (r.type == redis::Reply::Type::kInteger) {
    return static_cast<double>(r.integer);
  }
  if (r.type == redis::Reply::Type::kString || r.type == redis::Reply::Type::kStatus ||
      r.type == redis::Reply::Type::kOther) {
    return parseNumber(r.str);
  }
  return std::nullopt;
}

bool isText(const redis::Reply& r) {
  return r.type == redis::Reply::Type::kString || r.type == redis::Reply::Type::kStatus;
}

}  // namespace

// Expects a flat array of command name and details in turn, where the details are again a flat
// array of names and values, and "histogram_usec" holds bounds and cumulative counts in turn. A
// command is kept only if both its calls and its buckets were readable. Anything but an array
// gives an empty result.
LatencyHistograms ParseLatencyHistograms(const redis::Reply& reply) {
  LatencyHistograms out;
  if (reply.type != redis::Reply::Type::kArray) {
    return out;
  }
  const auto& items = reply.elements;
  // The i + 1 test leaves out a last element without a partner; the two inner loops do the same.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (!isText(items[i]) || items[i + 1].type != redis::Reply::Type::kArray) {
      continue;
    }
    LatencyHistogram h;
    bool haveCalls = false;
    bool haveBuckets = false;
    const auto& fields = items[i + 1].elements;
    for (size_t j = 0; j + 1 < fields.size(); j += 2) {
      if (!isText(fields[j])) {
        continue;
      }
      if (fields[j].str == "calls") {
        if (const auto calls = replyNumber(fields[j + 1])) {
          h.calls = *calls;
          haveCalls = true;
        }
      } else if (fields[j].str == "histogram_usec" &&
                 fields[j + 1].type == redis::Reply::Type::kArray) {
        const auto& buckets = fields[j + 1].elements;
        haveBuckets = true;
        for (size_t k = 0; k + 1 < buckets.size(); k += 2) {
          const auto bound = replyNumber(buckets[k]);
          const auto count = replyNumber(buckets[k + 1]);
          // Bounds must strictly ascend, since WindowPercentiles stops its search at the first
          // larger bound. One bad pair clears haveBuckets and so drops the command, rather than
          // keeping a cut-off histogram.
          if (!bound || !count || (!h.cumulative.empty() && *bound <= h.cumulative.back().first)) {
            haveBuckets = false;
            break;
          }
          h.cumulative.emplace_back(*bound, *count);
        }
      }
    }
    if (haveCalls && haveBuckets) {
      out.emplace(items[i].str, std::move(h));
    }
  }
  return out;
}

// Subtracts two cumulative histograms and takes, for each quantile, the first bound at which the
// window's calls reach it. Say before has 100 calls {1: 60, 2: 100} and now has 200 calls {1: 100,
// 2: 150, 4: 200}. The window has 100 calls, of which 40 lie within 1, 50 within 2 and 100 within
// 4, so the result is {2, 4, 4}. The values are bucket bounds, not interpolated.
std::optional<std::array<double, 3>> WindowPercentiles(const LatencyHistogram& before,
                                                       const LatencyHistogram& now) {
  const double calls = now.calls - before.calls;
  // Zero means that the command did not run in the window; a negative difference means that the
  // counters started again. Neither has percentiles.
  if (calls <= 0) {
    return std::nullopt;
  }
  // The cumulative count of a histogram at a bound: that of the largest bucket not above it.
  const auto at = [](const LatencyHistogram& h, double bound) {
    double count = 0;
    for (const auto& [b, c] : h.cumulative) {
      if (b > bound) {
        break;
      }
      count = c;
    }
    return count;
  };
  // The bounds of both histograms are merged because either may have buckets that the other lacks.
  // The helper above carries the count of the next lower bucket over to a missing bound.
  std::vector<double> bounds;
  for (const auto& [b, c] : before.cumulative) {
    bounds.push_back(b);
  }
  for (const auto& [b, c] : now.cumulative) {
    bounds.push_back(b);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  constexpr std::array<double, 3> kQuantiles = {0.50, 0.99, 0.999};
  std::array<double, 3> out{};
  size_t next = 0;
  for (double b : bounds) {
    const double within = at(now, b) - at(before, b);
    // A cumulative count that fell shows that the two histograms do not belong to the same run of
    // counters, even when the total of calls has grown.
    if (within < 0) {
      return std::nullopt;
    }
    // A loop and not a single test, because one bound can satisfy several quantiles: if all calls
    // fall into the first bucket, it fills all three.
    while (next < kQuantiles.size() && within >= kQuantiles[next] * calls) {
      out[next++] = b;
    }
  }
  if (next < kQuantiles.size()) {
    return std::nullopt;  // the buckets do not account for the calls
  }
  return out;
}

// Lists the metrics for display. The tables supply the plain fields, but the groups below are
// written by hand, with N, KIND and CMD in place of the variable part, so a derived metric added
// to Step or Poll needs its line here as well.
std::vector<ExtendedMetric> ExtendedMetrics() {
  std::vector<ExtendedMetric> out;
  const std::string prefix(kPrefix);
  for (const auto& [field, spec] : ExtendedFields()) {
    out.push_back({prefix + field, spec.type, spec.unit, "INFO field"});
  }
  for (std::string_view field : StateFields()) {
    out.push_back({prefix + std::string(field), kTypeGauge, "flag", "INFO field, as 1 or 0"});
  }
  const std::vector<ExtendedMetric> groups = {
      {"redis.status.used_memory_ratio", kTypeGauge, "ratio", "used_memory / maxmemory"},
      {"redis.status.clients_ratio", kTypeGauge, "ratio", "connected_clients / maxclients"},
      {"redis.status.dbN.keys", kTypeGauge, "keys", "INFO dbN line"},
      {"redis.status.dbN.expires", kTypeGauge, "keys", "INFO dbN line"},
      {"redis.status.dbN.avg_ttl_ms", kTypeGauge, "milliseconds", "INFO dbN line"},
      {"redis.status.slaveN.offset_lag_bytes", kTypeGauge, "bytes",
       "master_repl_offset minus the replica's offset (primary only)"},
      {"redis.status.slaveN.ack_age_s", kTypeGauge, "seconds", "INFO slaveN lag"},
      {"redis.status.slaveN.online", kTypeGauge, "flag", "INFO slaveN state"},
      {"redis.status.slaveN.lag_s", kTypeGauge, "seconds",
       "byte lag / the primary's write rate of the last minute"},
      {"redis.status.errorstat_KIND", kTypeDerive, "replies", "INFO errorstat line"},
      {"redis.status.com_CMD.failed", kTypeDerive, "calls", "INFO cmdstat failed_calls"},
      {"redis.status.com_CMD.rejected", kTypeDerive, "calls", "INFO cmdstat rejected_calls"},
      {"redis.status.com_CMD.p50_us", kTypeGauge, "microseconds",
       "LATENCY HISTOGRAM, the minute's calls"},
      {"redis.status.com_CMD.p99_us", kTypeGauge, "microseconds",
       "LATENCY HISTOGRAM, the minute's calls"},
      {"redis.status.com_CMD.p999_us", kTypeGauge, "microseconds",
       "LATENCY HISTOGRAM, the minute's calls"},
  };
  out.insert(out.end(), groups.begin(), groups.end());
  for (const auto& [field, spec] : ClusterFields()) {
    out.push_back({prefix + field, spec.type, spec.unit, "CLUSTER INFO field"});
  }
  return out;
}

// The order here is also the order in which Step lists the persistence words of a server reading.
// Each field needs its words in StateValue, or it yields no point.
const std::vector<std::string_view>& StateFields() {
  static const std::vector<std::string_view> fields = {
      "role", "master_link_status", "rdb_last_bgsave_status", "aof_last_bgrewrite_status",
      "aof_last_write_status"};
  return fields;
}

// Accepts both the older and the newer words for the role. An unknown word gives none instead of
// 0, so that it is not mistaken for a bad state.
std::optional<double> StateValue(std::string_view field, std::string_view word) {
  if (field == "role") {
    if (word == "master" || word == "primary") {
      return 1;
    }
    if (word == "slave" || word == "replica") {
      return 0;
    }
  } else if (field == "master_link_status") {
    if (word == "up") {
      return 1;
    }
    if (word == "down") {
      return 0;
    }
  } else if (field == "rdb_last_bgsave_status" || field == "aof_last_bgrewrite_status" ||
             field == "aof_last_write_status") {
    if (word == "ok") {
      return 1;
    }
    if (word == "err") {
      return 0;
    }
  }
  return std::nullopt;
}

// Reports a change only after the new key has been read kHoldReadings times in a row and the last
// report is long enough ago. The first reading just sets the baseline. Key decides what counts as
// a change, while shown is the text for the message and may vary under the same key.
std::optional<StateWatch::Change> StateWatch::Observe(std::string_view key, std::string_view shown,
                                                      uint32_t t) {
  // Reading the current key again refreshes the shown text, so a later change starts from the
  // latest value, and drops any candidate. A brief flip from A to B and back to A thus goes
  // unreported.
  if (!set_ || key == key_) {
    set_ = true;
    key_ = key;
    shown_ = shown;
    candidate_.clear();
    held_ = 0;
    return std::nullopt;
  }
  if (held_ > 0 && key == candidate_) {
    ++held_;
  } else {
    // A third key replaces the candidate and starts its own count; readings of different keys do
    // not add up.
    candidate_ = key;
    held_ = 1;
  }
  // While only the gap is lacking, the candidate and its count stay, so a change that lasts is
  // reported late and not lost. The unsigned subtraction gives the right distance across a wrap of
  // the 32-bit seconds.
  if (held_ < kHoldReadings ||
      (lastReport_ && static_cast<uint32_t>(t - *lastReport_) < kMinReportGapSeconds)) {
    return std::nullopt;
  }
  Change change{.from = shown_, .to = std::string(shown), .key = std::string(key)};
  key_ = key;
  shown_ = shown;
  candidate_.clear();
  held_ = 0;
  lastReport_ = t;
  return change;
}

// Leaves lastReport_ alone: the minimum gap between reports still holds after a reset, and the
// next reading becomes the new baseline without an event.
void StateWatch::Reset() {
  set_ = false;
  key_.clear();
  shown_.clear();
  candidate_.clear();
  held_ = 0;
}

// Decides once per key what Step does with its value and interns the names that depend on the key
// alone. The order matters: exact field names are tried before the prefixes. The ids belong to
// builder_ and are void once it is cleared.
InfoExtended::ExtendedKey InfoExtended::classify(std::string_view key) {
  ExtendedKey k;
  std::string name;
  const auto intern = [this, &name](std::string_view a, std::string_view b, std::string_view c) {
    name.assign(a).append(b).append(c);
    return builder_.Intern(name);
  };
  if (auto field = ExtendedFields().find(key); field != ExtendedFields().end()) {
    k.kind = key == "maxmemory"            ? ExtendedKey::Kind::kMaxMemory
             : key == "maxclients"         ? ExtendedKey::Kind::kMaxClients
             : key == "master_repl_offset" ? ExtendedKey::Kind::kReplOffset
                                           : ExtendedKey::Kind::kField;
    k.type = field->second.type;
    k.ids[0] = intern(kPrefix, key, "");
  } else if (std::find(StateFields().begin(), StateFields().end(), key) != StateFields().end()) {
    k.kind = ExtendedKey::Kind::kState;
    k.ids[0] = intern(kPrefix, key, "");
  } else if (key == "used_memory") {
    // This kind and the next three yield no point under their own name here; Step uses their
    // values for ratios and events.
    k.kind = ExtendedKey::Kind::kUsedMemory;
  } else if (key == "connected_clients") {
    k.kind = ExtendedKey::Kind::kConnectedClients;
  } else if (key == "connected_slaves") {
    k.kind = ExtendedKey::Kind::kConnectedReplicas;
  } else if (key == "rejected_connections") {
    k.kind = ExtendedKey::Kind::kRejected;
  } else if (key == "cluster_enabled") {
    k.kind = ExtendedKey::Kind::kClusterEnabled;
  } else if (numbered(key, "db")) {
    k.kind = ExtendedKey::Kind::kDatabase;
    for (size_t i = 0; i < kDatabaseSuffixes.size(); ++i) {
      k.ids[i] = intern(kPrefix, key, kDatabaseSuffixes[i]);
    }
  } else if (numbered(key, "slave")) {
    // Has no ids, because a replica's points are made only after the scan, when the role and the
    // primary's offset are known.
    k.kind = ExtendedKey::Kind::kReplica;
  } else if (key.starts_with("errorstat_")) {
    k.kind = ExtendedKey::Kind::kErrorKind;
    // The 10 is the length of "errorstat_". No id is interned, since several keys may share one
    // cleaned name and their counts must be added up first.
    k.errorKind = errorKindName(key.substr(10));
  } else if (key.starts_with("cmdstat_")) {
    k.kind = ExtendedKey::Kind::kCommand;
    // Cuts at the first underscore only, so "cmdstat_my_cmd" gives "my_cmd".
    const std::string_view command = key.substr(key.find('_') + 1);
    for (size_t i = 0; i < kCommandSuffixes.size(); ++i) {
      k.ids[i] = intern("redis.status.com_", command, kCommandSuffixes[i]);
    }
  }
  return k;
}

void InfoExtended::add(std::string_view name, double value, uint8_t type) {
  builder_.Set(builder_.Intern(name), value, type);
}

void InfoExtended::overBound(Bound& bound, uint32_t t) {
  if (bound.lastWarned && static_cast<uint32_t>(t - *bound.lastWarned) < kBoundWarnSeconds) {
    return;
  }
  bound.lastWarned = t;
  log::Warnf("INFO reports more than {} {}; the lines past them are left out", bound.limit,
             bound.what);
}

// The primary's write rate in bytes per second over at most the last minute. With offset 1000 at
// second 100 and 7000 at second 160 it is 6000 / 60 = 100. There is no rate until a reading from
// an earlier second is at hand.
std::optional<double> InfoExtended::writeRate(uint32_t t, std::optional<double> offset) {
  if (!offset) {
    // Without an offset, as when the server is not a primary, the history goes, so a later rate
    // does not span the time in between.
    offsets_.clear();
    return std::nullopt;
  }
  if (!offsets_.empty() && (*offset < offsets_.back().offset || t < offsets_.back().t)) {
    // The offset went back (a new replication history) or the clock did.
    offsets_.clear();
  }
  // A second reading within the same second is not stored, which keeps the times in the deque
  // strictly ascending.
  if (offsets_.empty() || offsets_.back().t != t) {
    offsets_.push_back({t, *offset});
  }
  // Keeps at least one entry, so front() below is valid. After a pause of more than a minute only
  // the current reading is left, and the rate is none.
  while (offsets_.size() > 1 && static_cast<uint32_t>(t - offsets_.front().t) > kRateWindowSeconds) {
    offsets_.pop_front();
  }
  const OffsetReading& oldest = offsets_.front();
  if (oldest.t == t) {
    return std::nullopt;
  }
  return (*offset - oldest.offset) / static_cast<double>(t - oldest.t);
}

// Returns false when the queue does not take the event; the event is then dropped, not tried
// again.
bool InfoExtended::report(chans::Chan<api_client::Event>& events, std::string_view type,
                          std::string_view metric, std::string_view level, std::string_view field,
                          const StateWatch::Change& change, uint32_t t) {
  api_client::Event e;
  e.Type = type;
  e.Metric = metric;
  e.Level = level;
  e.Start = t;
  e.UUID = uuid::Rand();
  e.Host = host_;
  e.Message = fmt::format("{} {} -> {}", field, change.from, change.to);
  // Comes before the offer because the offer moves the event away. The callback therefore also
  // hears of events that the queue turns down.
  if (onStateChange_) {
    onStateChange_(e);
  }
  if (!events.Offer(std::move(e))) {
    log::Println("unable to send event to events channel");
    return false;
  }
  return true;
}

// Forgets what was known of the server before its restart, so the first reply afterwards sets new
// baselines rather than making events. The times of earlier reports stay, and so does the spacing
// between reports.
void InfoExtended::resetStates() {
  role_.Reset();
  link_.Reset();
  replicaCount_.Reset();
  for (auto& [field, watch] : persistence_) {
    watch.Reset();
  }
  memory_.Reset();
  rejectedBase_.reset();
  rejectedHeld_ = 0;
  offsets_.clear();
}

// Scans the reply, derives the values that need several fields, fills the sample, tells the
// listener and last looks for state changes. Returns false if at least one event could not be
// queued; the points are in the sample all the same.
bool InfoExtended::Step(std::string_view reply, ts::Ts tick, bool restarted,
                        telemetry::Sample& sample, chans::Chan<api_client::Event>& events) {
  const uint32_t t = tick.Seconds();
  // Both are cleared together because the remembered keys hold ids of the builder's names. It
  // happens before the first point of the tick is set, so no point loses its name.
  if (builder_.NumNames() >= kMaxNames || keys_.size() >= kMaxNames) {
    keys_.Clear();
    builder_.Clear();
  }
  struct Replica {
    std::string index;
    std::optional<double> offset;
    std::optional<double> lag;
    bool online = false;
  };
  std::vector<Replica> replicas;
  std::map<std::string, double, std::less<>> errorCounts;
  // Holds views and not copies, so the reply's text must stay in place until the state checks at
  // the end of Step.
  std::map<std::string_view, std::string_view> words;  // the state fields' words
  // Kept until the scan is over, so the ratios and lags do not depend on the order of the lines. A
  // field that is missing or unreadable stays empty and suppresses what is derived from it.
  std::optional<double> usedMemory, maxMemory, clients, maxClients, connectedReplicas,
      rejected, replOffset;
  size_t databases = 0;
  bool databasesOver = false, replicasOver = false, errorsOver = false;
  std::string name;

  std::string_view line, key, value;
  keys_.Begin();
  while (NextInfoLine(reply, line)) {
    const ExtendedKey* k =
        keys_.Lookup(line, key, value, [this](std::string_view met) { return classify(met); });
    if (k == nullptr) {
      continue;
    }
    switch (k->kind) {
      case ExtendedKey::Kind::kNone:
        break;
      case ExtendedKey::Kind::kField:
      case ExtendedKey::Kind::kMaxMemory:
      case ExtendedKey::Kind::kMaxClients:
      case ExtendedKey::Kind::kReplOffset: {
        const auto number = parseNumber(value);
        if (!number) {
          break;
        }
        builder_.Set(k->ids[0], *number, k->type);
        if (k->kind == ExtendedKey::Kind::kMaxMemory) {
          maxMemory = number;
        } else if (k->kind == ExtendedKey::Kind::kMaxClients) {
          maxClients = number;
        } else if (k->kind == ExtendedKey::Kind::kReplOffset) {
          replOffset = number;
        }
        break;
      }
      case ExtendedKey::Kind::kState:
        // The word is kept even when StateValue does not know it: there is no point then, but a
        // change to it can still be reported.
        words[key] = value;
        if (const auto state = StateValue(key, value)) {
          builder_.Set(k->ids[0], *state, kTypeGauge);
        }
        break;
      case ExtendedKey::Kind::kUsedMemory:
        usedMemory = parseNumber(value);
        break;
      case ExtendedKey::Kind::kConnectedClients:
        clients = parseNumber(value);
        break;
      case ExtendedKey::Kind::kConnectedReplicas:
        connectedReplicas = parseNumber(value);
        break;
      case ExtendedKey::Kind::kRejected:
        rejected = parseNumber(value);
        break;
      case ExtendedKey::Kind::kClusterEnabled:
        // Outlives this call, since Poll reads it. A reply without the field leaves the earlier
        // answer in force.
        clusterEnabled_ = value == "1";
        break;
      case ExtendedKey::Kind::kDatabase: {
        // The first kMaxDatabases lines count and the rest are skipped. Only a flag is set here,
        // so the warning is considered once per reply and not once per line.
        if (databases >= kMaxDatabases) {
          databasesOver = true;
          break;
        }
        ++databases;
        const auto parts = subfields(value, kDatabaseParts);
        for (size_t i = 0; i < parts.size(); ++i) {
          if (const auto number = parts[i] ? parseNumber(*parts[i]) : std::nullopt) {
            builder_.Set(k->ids[i], *number, kTypeGauge);
          }
        }
        break;
      }
      case ExtendedKey::Kind::kReplica:
        if (replicas.size() >= kMaxReplicas) {
          replicasOver = true;
          break;
        }
        // The index is the whole key, such as "slave0", and becomes part of the metric names. A
        // missing state compares unequal to "online" and so counts as offline.
        replicas.push_back(Replica{.index = std::string(key),
                                   .offset = subnumber(value, "offset"),
                                   .lag = subnumber(value, "lag"),
                                   .online = subfield(value, "state") == "online"});
        break;
      case ExtendedKey::Kind::kErrorKind: {
        const std::string& kind = k->errorKind;
        const auto count = subnumber(value, "count");
        if (kind.empty() || !count) {
          break;
        }
        // Kinds whose cleaned names agree are summed: 3 for "MY-ERR" and 4 for "MYERR" give
        // errorstat_myerr 7. The bound stops new names only; a kind already present keeps adding
        // up when the map is full.
        auto it = errorCounts.find(kind);
        if (it == errorCounts.end()) {
          if (errorCounts.size() >= kMaxErrorKinds) {
            errorsOver = true;
            break;
          }
          it = errorCounts.emplace(kind, 0).first;
        }
        it->second += *count;
        break;
      }
      case ExtendedKey::Kind::kCommand: {
        const auto parts = subfields(value, kCommandParts);
        for (size_t i = 0; i < parts.size(); ++i) {
          if (const auto number = parts[i] ? parseNumber(*parts[i]) : std::nullopt) {
            builder_.Set(k->ids[i], *number, kTypeDerive);
          }
        }
        break;
      }
    }
  }
  if (databasesOver) {
    overBound(databases_, t);
  }
  if (replicasOver) {
    overBound(replicas_, t);
  }
  if (errorsOver) {
    overBound(errorKinds_, t);
  }
  for (const auto& [kind, count] : errorCounts) {
    name.assign(kPrefix).append("errorstat_").append(kind);
    add(name, count, kTypeDerive);
  }

  std::optional<double> usedRatio;
  // In Redis a maxmemory of 0 means no limit, so there is no ratio to give, and the test also
  // avoids a division by zero. The memory watch is reset further down in that case.
  if (usedMemory && maxMemory && *maxMemory > 0) {
    usedRatio = *usedMemory / *maxMemory;
    add("redis.status.used_memory_ratio", *usedRatio, kTypeGauge);
  }
  if (clients && maxClients && *maxClients > 0) {
    add("redis.status.clients_ratio", *clients / *maxClients, kTypeGauge);
  }

  // Must come after the scan but before the rate and the watches, so that this reply is already
  // the first reading of the new run.
  if (restarted) {
    resetStates();
  }
  const auto role = words.find("role");
  const bool primary = role != words.end() && StateValue("role", role->second) == 1;
  // For a server that is not a primary this passes no offset, which clears the history; after a
  // promotion the rate is built from new readings.
  const std::optional<double> rate = writeRate(t, primary ? replOffset : std::nullopt);
  ServerReading reading;
  if (primary && replOffset) {
    for (const Replica& r : replicas) {
      ServerReading::Replica shown{.name = r.index,
                                   .lagBytes = std::nullopt,
                                   .lagSeconds = std::nullopt,
                                   .online = r.online};
      if (r.offset) {
        const double lagBytes = *replOffset - *r.offset;
        shown.lagBytes = lagBytes;
        name.assign(kPrefix).append(r.index).append(".offset_lag_bytes");
        add(name, lagBytes, kTypeGauge);
        // A replica that has caught up is 0 seconds behind even when no rate is known. Otherwise
        // the bytes are divided by the rate: 1000 bytes at 100 bytes per second are 10 seconds.
        // Without a positive rate there is no lag_s point, since an idle primary says nothing
        // about the time needed.
        if (lagBytes <= 0) {
          shown.lagSeconds = 0;
        } else if (rate && *rate > 0) {
          shown.lagSeconds = lagBytes / *rate;
        }
        if (shown.lagSeconds) {
          name.assign(kPrefix).append(r.index).append(".lag_s");
          add(name, *shown.lagSeconds, kTypeGauge);
        }
      }
      if (r.lag) {
        name.assign(kPrefix).append(r.index).append(".ack_age_s");
        add(name, *r.lag, kTypeGauge);
      }
      name.assign(kPrefix).append(r.index).append(".online");
      add(name, r.online ? 1 : 0, kTypeGauge);
      if (onReading_) {
        reading.replicas.push_back(std::move(shown));
      }
    }
  }
  // The points are handed over before the listener and the events, so trouble with the events
  // queue does not cost the sample its points.
  builder_.Finish(sample.Points);
  if (onReading_) {
    reading.t = t;
    if (role != words.end()) {
      reading.role = role->second;
    }
    if (const auto link = words.find("master_link_status"); link != words.end()) {
      reading.link = std::string(link->second);
    }
    for (std::string_view field : StateFields()) {
      // Picks the persistence fields out of StateFields by their suffix; the link status shares it
      // and has its own member.
      if (field.ends_with("_status") && field != "master_link_status") {
        if (const auto word = words.find(field); word != words.end()) {
          reading.persistence.emplace_back(field, word->second);
        }
      }
    }
    reading.usedMemory = usedMemory;
    reading.maxMemory = maxMemory;
    onReading_(reading);
  }

  // State changes.
  bool ok = true;
  if (role != words.end()) {
    if (auto change = role_.Observe(role->second, role->second, t)) {
      // The &= evaluates report each time, so one event that was not queued does not keep the
      // later ones from being tried.
      ok &= report(events, "Database Role Change", "redis.status.role", "warn", "role", *change,
                   t);
    }
  }
  if (const auto link = words.find("master_link_status"); link != words.end()) {
    if (auto change = link_.Observe(link->second, link->second, t)) {
      ok &= report(events, "Database Replication Link", "redis.status.master_link_status",
                   change->key == "up" ? "info" : "warn", "master_link_status", *change, t);
    }
  } else {
    // Only a replica has a link: a primary that becomes a replica again starts afresh.
    link_.Reset();
  }
  if (connectedReplicas) {
    const std::string shown = shownCount(*connectedReplicas);
    if (auto change = replicaCount_.Observe(shown, shown, t)) {
      ok &= report(events, "Database Replica Change", "redis.status.connected_slaves", "info",
                   "connected_slaves", *change, t);
    }
  }
  for (std::string_view field :
       {"rdb_last_bgsave_status", "aof_last_bgrewrite_status", "aof_last_write_status"}) {
    const auto word = words.find(field);
    // A field missing from this reply leaves its watch untouched, unlike the link, whose absence
    // resets it.
    if (word == words.end()) {
      continue;
    }
    auto watch = persistence_.find(field);
    if (watch == persistence_.end()) {
      watch = persistence_.emplace(std::string(field), StateWatch{}).first;
    }
    if (auto change = watch->second.Observe(word->second, word->second, t)) {
      name.assign(kPrefix).append(field);
      ok &= report(events, "Database Persistence Failure", name,
                   change->key == "ok" ? "info" : "warn", field, *change, t);
    }
  }
  if (usedRatio) {
    // Between the two ratios the band stays what it was.
    std::string band = memory_.Key().empty() ? "clear" : memory_.Key();
    // The gap between the ratios keeps a server that hovers near the limit from changing band
    // again and again. Once the band is "near", 0.87 leaves it there and only a value below 0.85
    // clears it; from "clear", the same 0.87 stays clear.
    if (*usedRatio >= kMemoryHighRatio) {
      band = "near";
    } else if (*usedRatio < kMemoryClearRatio) {
      band = "clear";
    }
    const std::string shown = fmt::format("{:.2f}", *usedRatio);
    if (auto change = memory_.Observe(band, shown, t)) {
      ok &= report(events, "Database Memory Near Limit", "redis.status.used_memory_ratio",
                   change->key == "near" ? "warn" : "info", "used_memory_ratio", *change, t);
    }
  } else {
    memory_.Reset();
  }
  if (rejected) {
    // The first reading, or a counter that fell, sets a new base without an event.
    if (!rejectedBase_ || *rejected < *rejectedBase_) {
      rejectedBase_ = rejected;
      rejectedHeld_ = 0;
    } else if (*rejected > *rejectedBase_) {
      // Counts readings above the base, not further rises, so a single burst is reported once it
      // has been seen often enough. With base 10 and readings of 12, the event says 10 -> 12 and
      // 12 becomes the base. Rises during the minimum gap gather and appear in the next event as
      // one step.
      ++rejectedHeld_;
      if (rejectedHeld_ >= kHoldReadings &&
          (!rejectedReported_ ||
           static_cast<uint32_t>(t - *rejectedReported_) >= kMinReportGapSeconds)) {
        const StateWatch::Change change{.from = shownCount(*rejectedBase_),
                                        .to = shownCount(*rejected),
                                        .key = {}};
        ok &= report(events, "Database Connections Rejected", "redis.status.rejected_connections",
                     "warn", "rejected_connections", change, t);
        rejectedBase_ = rejected;
        rejectedHeld_ = 0;
        rejectedReported_ = t;
      }
    }
  }
  return ok;
}

// Says whether a side command may be sent now, and if so books the time at once. A call that fails
// therefore also waits a full interval. With an interval of 60 and the last one sent at second
// 100, second 159 is too early and 160 is due.
bool InfoExtended::due(Side& side, uint32_t t, uint32_t every) {
  // The signed view of the difference tells before from after even when the seconds wrap. A clock
  // set back before lastSent does not hold the command up: the unsigned distance below is then
  // huge.
  if (side.restUntil && static_cast<int32_t>(t - *side.restUntil) < 0) {
    return false;
  }
  if (side.lastSent && static_cast<uint32_t>(t - *side.lastSent) < every &&
      static_cast<int32_t>(t - *side.lastSent) >= 0) {
    return false;
  }
  side.lastSent = t;
  side.restUntil.reset();
  return true;
}

// Says whether the reply can be used, and keeps the log to one line per refusal. The flag falls
// only on a successful answer, so repeated refusals stay silent and the recovery is logged once.
bool InfoExtended::answered(Side& side, const Result<redis::Reply>& reply, uint32_t t) {
  if (reply) {
    if (side.refusalLogged) {
      log::Printf("Redis user may run {} again", side.what);
      side.refusalLogged = false;
    }
    return true;
  }
  if (reply.error().Kind() != ErrorKind::kServerReply) {
    return false;  // the connection's trouble, which INFO reports on the next tick
  }
  // Only an error sent by the server itself starts the long rest; a broken connection returned
  // above and is tried again at the normal interval.
  side.restUntil = t + kRefusedRestSeconds;
  if (side.refusalLogged) {
    return false;
  }
  side.refusalLogged = true;
  // A missing permission is a warning that names the rule to grant, where one is known. Other
  // refusals, such as a command the server does not know, are merely noted.
  if (auto refusal = AsRefusal(reply.error())) {
    log::Warnf("Redis user may not run {} ({}){}; asking again in an hour", side.what,
               refusal->shown,
               refusal->rule.empty() ? "" : "; grant it with the ACL rule " + refusal->rule);
  } else {
    log::Printf("Redis server does not answer {} ({}); asking again in an hour", side.what,
                gofmt::ShowBounded(reply.error().Message()));
  }
  return false;
}

// Both commands run one after the other on the same connection. The arguments taken by reference
// must outlive the task, because it is suspended while it waits for the server.
loop::Task<void> InfoExtended::Poll(loop::Loop& loop, redis::Conn& conn, ts::Ts tick,
                                    int64_t versionMajor, telemetry::Sample& sample) {
  const uint32_t t = tick.Seconds();
  // LATENCY HISTOGRAM came with Redis 7. An unknown version is 0 and so skips it.
  if (versionMajor >= 7 && due(latency_, t, kLatencyEverySeconds)) {
    // Made before it is awaited: GCC 12 cannot keep a braced list alive across co_await.
    loop::Task<Result<redis::Reply>> call = conn.Do(loop, "LATENCY", {"HISTOGRAM"});
    const Result<redis::Reply> reply = co_await std::move(call);
    if (answered(latency_, reply, t)) {
      LatencyHistograms now = ParseLatencyHistograms(*reply);
      std::string name;
      for (const auto& [command, h] : now) {
        const auto before = histograms_.find(command);
        const auto p = WindowPercentiles(
            before != histograms_.end() ? before->second : LatencyHistogram{}, h);
        // The first histogram of a run covers the server's whole life, not a minute.
        if (!p || !histogramRead_) {
          continue;
        }
        // In the order in which WindowPercentiles returns its quantiles.
        const std::string_view suffixes[] = {".p50_us", ".p99_us", ".p999_us"};
        for (size_t i = 0; i < 3; ++i) {
          name.assign("redis.status.com_").append(command).append(suffixes[i]);
          add(name, (*p)[i], kTypeGauge);
        }
      }
      builder_.Finish(sample.Points);
      // Replaced only after a usable answer. If one fails, the older histograms stay, and the next
      // percentiles cover the longer time since then.
      histograms_ = std::move(now);
      histogramRead_ = true;
    }
  }
  if (clusterEnabled_ && due(cluster_, t, kClusterInfoEverySeconds)) {
    loop::Task<Result<redis::Reply>> call = conn.Do(loop, "CLUSTER", {"INFO"});
    const Result<redis::Reply> reply = co_await std::move(call);
    if (answered(cluster_, reply, t)) {
      if (auto text = redis::String(reply)) {
        // These points go straight into the sample, so no further Finish is needed.
        AddClusterInfo(*text, sample);
      }
    }
  }
}

}  // namespace qz::redis_metrics
