#pragma once

// The INFO collector (the "getStatus" task): once per tick it reads the Redis server's INFO report, turns the
// fields it knows into "redis.status." metrics, adds per-command call counts and times,
// derives the seconds since the last save, reports a server restart when the uptime falls,
// runs the stall step and queues the sample for the aggregator sender.
//
// A failed read costs its tick and marks the task's state "Error". A server that refuses INFO
// because the collector's ACL user lacks the permission (a NOPERM reply) is warned about once,
// with the ACL rule to grant, and not again while the same refusal lasts; INFO is still asked
// on every tick, so a grant shows on the next one.
//
// getStatus runs as one task; its state lives for one run (a restarted task starts afresh).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/checkin/task_health.h"
#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"
#include "qz_redis_metrics/info_extended.h"

namespace qz::redis_metrics {

// The INFO fields that become metrics, with their type codes.
const std::map<std::string, uint8_t, std::less<>>& KnownFields();

// What one INFO reply yields: the points, the uptime (0 when the reply has none) and the
// server's major version (0 when the reply does not say).
struct ParsedInfo {
  telemetry::Sample sample;
  int64_t uptime = 0;
  int64_t versionMajor = 0;
};

// InfoNames is what the collector remembers from one INFO reply to the next: for each key the
// server reports, what the key yields and the interned names of its points. A server reports
// the same keys every second, so each metric name ("redis.status." + key, or the pair
// "redis.status.com_" + command + ".tput" and ".time_us") is made once and then shared by the
// samples of every tick. Keys that yield nothing are remembered too, and so is the order in
// which the keys came, so that a line costs one comparison with the key expected there (a
// hashed look-up when it is another).
//
// Owned by the collector's task; not locked.
class InfoNames {
 public:
  enum class Kind : uint8_t {
    kIgnored,   // no point
    kVersion,   // "redis_version": the server's major version
    kUptime,    // "uptime_in_seconds": an integer, also the restart detector's input
    kLastSave,  // "rdb_last_save_time": becomes the seconds since the last save
    kField,     // another known field: a floating-point value
    kCommand,   // "cmdstat_" + command: calls and microseconds
  };
  struct Key {
    Kind kind = Kind::kIgnored;
    uint8_t type = 0;                        // the type code of a known field
    telemetry::PointBuilder::Id id = 0;      // the point's name; ".tput" for a command
    telemetry::PointBuilder::Id timeId = 0;  // ".time_us" for a command
  };

  // Starts a reply: the first look-up expects the key that came first in the previous one.
  void Begin() { prev_ = nullptr; }
  // What key yields; a key met for the first time is classified and its names interned.
  const Key& Lookup(std::string_view key);
  // Lookup of the key of an INFO line (up to its first colon), with the value (the rest) in
  // *value; null for a line without a colon. The key expected after the previous one is
  // matched against the line's front at once, without looking for the colon first.
  const Key* LookupLine(std::string_view line, std::string_view* value);
  telemetry::PointBuilder& Builder() { return builder_; }
  size_t NumKeys() const { return keys_.size(); }
  // Forgets every key and name.
  void Clear();

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {
    Key key;
    std::string_view text;  // the map's own key
    Entry* next = nullptr;  // the key that followed this one in the latest reply
  };

  Entry* insert(std::string_view key);

  // Entries do not move once made, so they may point at one another.
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> keys_;
  Entry* first_ = nullptr;  // the first key of the latest reply
  Entry* prev_ = nullptr;   // the key of the line before, in the reply being read
  telemetry::PointBuilder builder_;
};

// ParseInfo turns an INFO reply into points stamped `t` for host `host`. `nowSeconds` is the
// wall clock used for the seconds since the last save. `names` carries the names made for
// earlier replies (the collector keeps one for its connection); without it every name is made
// afresh. A `names` that has met more keys than a server reports is cleared first.
ParsedInfo ParseInfo(std::string_view reply, uint64_t host, ts::Ts t, int64_t nowSeconds,
                     InfoNames& names);
ParsedInfo ParseInfo(std::string_view reply, uint64_t host, ts::Ts t, int64_t nowSeconds);

struct StatusOptions {
  uint64_t host = 0;
  // Option "info-freq": 0 disables the collector; any other value reads INFO on every tick.
  int64_t infoFreq = 1;
  clock::Clock* clk = &clock::Real();
  // Read once at the start, stamped with the clock's current second, before following the
  // ticks. The agent does; tests that count one sample per tick do not.
  bool readAtStart = false;
  // Names of the fault detectors for the stall step. The agent registers none; tests put
  // detectors here to drive the stall step.
  std::vector<std::string> faultDetectors{};
  // Option "extended-metrics": INFO also names the error statistics, and InfoExtended adds
  // its points and state-change events to each sample. Off, nothing of it runs.
  bool extendedMetrics = false;
  // Told of every state-change event the extended metrics make (after it is offered to the
  // events queue), when set: the status board's record of the latest one.
  std::function<void(const api_client::Event&)> onStateChange{};
  // Told, when set, of what each INFO reply said of the server's state (with the extended
  // metrics only): the status board's view of the server.
  std::function<void(const ServerReading&)> onServerReading{};
};

// getStatus is a task of the loop: it collects until the tick queue is closed, then ends; it
// ends at once when disabled. The borrow's check and INFO wait for the server on the loop;
// only dialling a new connection runs on the blocking pool.
loop::Task<void> getStatus(loop::Loop& loop, loop::BlockingPool& blocking,
                           chans::Chan<telemetry::Sample>& samples,
                           chans::Chan<api_client::Event>& events,
                           chans::Chan<api_client::Event>& faultsToSend,
                           chans::Chan<common::polytick::Tick>& ticks, redis::Pool& pool,
                           checkin::State& state, StatusOptions options);

}  // namespace qz::redis_metrics
