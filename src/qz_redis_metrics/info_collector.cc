#include "qz_redis_metrics/info_collector.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/gofmt/quote.h"
#include "core/uuid/rand.h"
#include "log/log.h"
#include "qz_redis_metrics/info_extended.h"
#include "qz_redis_metrics/info_lines.h"
#include "qz_redis_metrics/noperm.h"
#include "qz_redis_metrics/stall.h"

namespace qz::redis_metrics {
namespace {

constexpr std::string_view kPrefix = "redis.status.";
constexpr std::string_view kCmdstatPrefix = "cmdstat_";

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto res = std::from_chars(s.data(), end, v);
  if (res.ec != std::errc() || res.ptr != end) {
    return std::nullopt;
  }
  return v;
}

// Reads a float the way the server writes them; the error text is what the debug line shows.
Result<double> parseFloat(std::string_view s) {
  double v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const char* end = digits.data() + digits.size();
  auto res = std::from_chars(digits.data(), end, v);
  if (res.ec == std::errc::result_out_of_range && res.ptr == end) {
    return Fail(
        fmt::format("strconv.ParseFloat: parsing {}: value out of range", gofmt::QuoteBounded(s)));
  }
  if (digits.empty() || res.ec != std::errc() || res.ptr != end) {
    return Fail(
        fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", gofmt::QuoteBounded(s)));
  }
  return v;
}

// Scans "calls=%d,usec=%d": returns how many numbers were read, and an error when the text
// does not follow the pattern that far. Text after the second number is ignored.
int scanCmdstat(std::string_view value, int64_t* calls, int64_t* usec, std::string* error) {
  const std::string_view literals[] = {"calls=", ",usec="};
  int64_t* outs[] = {calls, usec};
  int decoded = 0;
  for (int i = 0; i < 2; ++i) {
    if (!value.starts_with(literals[i])) {
      *error = value.size() < literals[i].size() && literals[i].starts_with(value)
                   ? "unexpected EOF"
                   : "input does not match format";
      return decoded;
    }
    value.remove_prefix(literals[i].size());
    size_t n = 0;
    if (n < value.size() && (value[n] == '+' || value[n] == '-')) {
      ++n;
    }
    while (n < value.size() && value[n] >= '0' && value[n] <= '9') {
      ++n;
    }
    std::string_view number = value.substr(0, n);
    if (!number.empty() && number.front() == '+') {
      number.remove_prefix(1);
    }
    auto parsed = parseInt(number);
    if (!parsed) {
      *error = value.empty() ? "unexpected EOF" : "expected integer";
      return decoded;
    }
    *outs[i] = *parsed;
    ++decoded;
    value.remove_prefix(n);
  }
  return decoded;
}

// More keys than any server reports: InfoNames that has met this many starts afresh, so that
// a stream of ever-new keys cannot grow it without end.
constexpr size_t kMaxInfoKeys = 4096;

// The major version in a "redis_version" value such as "7.0.15"; 0 when it has none.
int64_t versionMajor(std::string_view value) {
  return parseInt(value.substr(0, value.find('.'))).value_or(0);
}

// How INFO is asked for. Without arguments it leaves the per-command statistics out, so the
// collector names the sections: servers from 7.0 on take the default sections plus
// "commandstats" in one call; older ones take one section only, and "all" is the one that
// holds them (the parser ignores the sections it does not know).
enum class InfoForm {
  kUnknown,   // a new connection: try the sections, fall back on an error reply
  kSections,  // INFO default commandstats
  kAll,       // INFO all
};

// The first server from which INFO takes several sections.
constexpr int64_t kSectionsFromMajor = 7;

// Reads INFO in the form the connection's server takes. The first tick on a connection to an
// older server costs one extra call (the error reply); after that the form is known. Errors
// other than a server error reply break the connection, so the next one is asked afresh. A
// refusal for want of a permission says nothing of the server's version (a server refuses
// INFO before it reads the arguments): it is returned as it is and settles no form.
// With the extended metrics the sections include the error statistics ("all" holds them).
loop::Task<Result<std::string>> readInfo(loop::Loop& loop, redis::Conn& conn, InfoForm& form,
                                         bool extended) {
  if (form != InfoForm::kAll) {
    // Made before it is awaited: GCC 12 cannot keep a braced list alive across co_await.
    loop::Task<Result<redis::Reply>> sections =
        extended ? conn.DoOn(loop, "INFO", {"default", "commandstats", "errorstats"})
                 : conn.DoOn(loop, "INFO", {"default", "commandstats"});
    auto reply = redis::String(co_await std::move(sections));
    if (reply || reply.error().Kind() != ErrorKind::kServerReply) {
      if (!reply) {
        form = InfoForm::kUnknown;
      }
      co_return reply;
    }
    if (AsRefusal(reply.error())) {
      co_return reply;
    }
    form = InfoForm::kAll;
  }
  loop::Task<Result<redis::Reply>> all = conn.DoOn(loop, "INFO", {"all"});
  auto reply = redis::String(co_await std::move(all));
  if (!reply && reply.error().Kind() != ErrorKind::kServerReply) {
    form = InfoForm::kUnknown;
  }
  co_return reply;
}

}  // namespace

const std::map<std::string, uint8_t, std::less<>>& KnownFields() {
  using telemetry::kTypeDerive;
  using telemetry::kTypeGauge;
  static const std::map<std::string, uint8_t, std::less<>> fields = {
      {"uptime_in_seconds", kTypeDerive},
      {"connected_clients", kTypeGauge},
      {"client_longest_output_list", kTypeGauge},
      {"client_biggest_input_buf", kTypeGauge},
      {"blocked_clients", kTypeGauge},
      {"used_memory", kTypeGauge},
      {"used_memory_rss", kTypeGauge},
      {"used_memory_peak", kTypeGauge},
      {"used_memory_lua", kTypeGauge},
      {"mem_fragmentation_ratio", kTypeGauge},
      {"loading", kTypeGauge},
      {"rdb_changes_since_last_save", kTypeGauge},
      {"rdb_bgsave_in_progress", kTypeGauge},
      {"rdb_last_save_time", kTypeGauge},
      {"aof_enabled", kTypeGauge},
      {"aof_rewrite_in_progress", kTypeGauge},
      {"aof_rewrite_scheduled", kTypeGauge},
      {"aof_pending_rewrite", kTypeGauge},
      {"aof_pending_bio_fsync", kTypeGauge},
      {"aof_delayed_fsync", kTypeDerive},
      {"loading_start_time", kTypeGauge},
      {"loading_loaded_perc", kTypeGauge},
      {"total_connections_received", kTypeDerive},
      {"total_commands_processed", kTypeDerive},
      {"instantaneous_ops_per_sec", kTypeGauge},
      {"rejected_connections", kTypeDerive},
      {"expired_keys", kTypeDerive},
      {"evicted_keys", kTypeDerive},
      {"keyspace_hits", kTypeDerive},
      {"keyspace_misses", kTypeDerive},
      {"pubsub_channels", kTypeGauge},
      {"pubsub_patterns", kTypeGauge},
      {"latest_fork_usec", kTypeGauge},
      {"connected_slaves", kTypeGauge},
      {"repl_backlog_active", kTypeGauge},
      {"used_cpu_sys", kTypeDerive},
      {"used_cpu_user", kTypeDerive},
      {"used_cpu_sys_children", kTypeDerive},
      {"used_cpu_user_children", kTypeDerive},
      {"cluster_enabled", kTypeGauge},
  };
  return fields;
}

const InfoNames::Key& InfoNames::Lookup(std::string_view key) {
  Entry* expected = prev_ != nullptr ? prev_->next : first_;
  Entry* e = expected;
  if (e == nullptr || e->text != key) {
    auto it = keys_.find(key);
    e = it != keys_.end() ? &it->second : insert(key);
    // Learn the order of this reply for the next one.
    (prev_ != nullptr ? prev_->next : first_) = e;
  }
  prev_ = e;
  return e->key;
}

const InfoNames::Key* InfoNames::LookupLine(std::string_view line, std::string_view* value) {
  if (Entry* expected = prev_ != nullptr ? prev_->next : first_) {
    // A key never holds a colon: the expected one followed by a colon is the line's key.
    const size_t n = expected->text.size();
    if (line.size() > n && line[n] == ':' && line.starts_with(expected->text)) {
      prev_ = expected;
      *value = line.substr(n + 1);
      return &expected->key;
    }
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return nullptr;
  }
  *value = line.substr(colon + 1);
  return &Lookup(line.substr(0, colon));
}

InfoNames::Entry* InfoNames::insert(std::string_view key) {
  Key k;
  std::string name;
  if (auto field = KnownFields().find(key); field != KnownFields().end()) {
    k.type = field->second;
    std::string_view suffix = key;
    if (key == "uptime_in_seconds") {
      k.kind = Kind::kUptime;
    } else if (key == "rdb_last_save_time") {
      // Reported as the seconds since the last save, under a name of its own.
      k.kind = Kind::kLastSave;
      suffix = "rdb_secs_since_last_save";
    } else {
      k.kind = Kind::kField;
    }
    name.append(kPrefix).append(suffix);
    k.id = builder_.Intern(name);
  } else if (key == "redis_version") {
    k.kind = Kind::kVersion;
  } else if (key.size() >= kCmdstatPrefix.size() && key.starts_with(kCmdstatPrefix)) {
    k.kind = Kind::kCommand;
    const std::string_view command = key.substr(key.find('_') + 1);
    name.append("redis.status.com_").append(command).append(".tput");
    k.id = builder_.Intern(name);
    name.resize(name.size() - 5);
    name.append(".time_us");
    k.timeId = builder_.Intern(name);
  }
  const auto it =
      keys_.emplace(std::string(key), Entry{.key = k, .text = {}, .next = nullptr}).first;
  it->second.text = it->first;
  return &it->second;
}

void InfoNames::Clear() {
  first_ = nullptr;
  prev_ = nullptr;
  keys_.clear();
  builder_.Clear();
}

ParsedInfo ParseInfo(std::string_view reply, uint64_t host, ts::Ts t, int64_t nowSeconds) {
  InfoNames names;
  return ParseInfo(reply, host, t, nowSeconds, names);
}

ParsedInfo ParseInfo(std::string_view reply, uint64_t host, ts::Ts t, int64_t nowSeconds,
                     InfoNames& names) {
  if (names.NumKeys() > kMaxInfoKeys) {
    names.Clear();
  }
  names.Begin();
  telemetry::PointBuilder& points = names.Builder();
  ParsedInfo out;
  out.sample.Host = host;
  out.sample.Timestamp = t;
  std::string_view line, value;
  while (NextInfoLine(reply, line)) {
    const InfoNames::Key* found = names.LookupLine(line, &value);
    if (found == nullptr) {
      continue;
    }
    const InfoNames::Key& k = *found;
    const std::string_view key = line.substr(0, line.size() - value.size() - 1);
    switch (k.kind) {
      case InfoNames::Kind::kIgnored:
        break;
      case InfoNames::Kind::kVersion:
        out.versionMajor = versionMajor(value);
        break;
      case InfoNames::Kind::kUptime:
        out.uptime = parseInt(value).value_or(0);
        points.Set(k.id, static_cast<double>(out.uptime), k.type);
        break;
      case InfoNames::Kind::kLastSave: {
        const int64_t saved = parseInt(value).value_or(0);
        points.Set(k.id, static_cast<double>(nowSeconds - saved), telemetry::kTypeGauge);
        break;
      }
      case InfoNames::Kind::kField:
        if (auto number = parseFloat(value)) {
          points.Set(k.id, *number, k.type);
        } else {
          log::Debugf("variable {} {}", gofmt::ShowBounded(key), number.error().Message());
        }
        break;
      case InfoNames::Kind::kCommand: {
        int64_t calls = 0;
        int64_t usec = 0;
        std::string error;
        const int decoded = scanCmdstat(value, &calls, &usec, &error);
        if (!error.empty()) {
          log::Debugf("variable {} {}", gofmt::ShowBounded(key), error);
        } else if (decoded >= 2) {
          points.Set(k.id, static_cast<double>(calls), telemetry::kTypeDerive);
          points.Set(k.timeId, static_cast<double>(usec), telemetry::kTypeDerive);
        } else {
          log::Debugf("variable {} decoded {} argument", gofmt::ShowBounded(key), decoded);
        }
        break;
      }
    }
  }
  points.Finish(out.sample.Points);
  return out;
}

loop::Task<void> getStatus(loop::Loop& loop, loop::BlockingPool& blocking,
                           chans::Chan<telemetry::Sample>& samples,
                           chans::Chan<api_client::Event>& events,
                           chans::Chan<api_client::Event>& faultsToSend,
                           chans::Chan<common::polytick::Tick>& ticks, redis::Pool& pool,
                           checkin::State& state, StatusOptions options) {
  StallAlerting stall(options.host);
  if (auto err = stall.Registry().Register(options.faultDetectors)) {
    log::Println(err->Message());
  }
  if (options.infoFreq == 0) {
    log::Println("show status sampling is disabled");
    co_return;
  }
  std::unique_ptr<redis::Pooled> conn;
  InfoForm form = InfoForm::kUnknown;
  InfoNames names;
  int64_t previousUptime = 0;
  std::optional<InfoExtended> extended;
  if (options.extendedMetrics) {
    extended.emplace(options.host, options.onStateChange, options.onServerReading);
  }
  // The server's text of the refusal reported last, while INFO is refused: the same refusal
  // on the following ticks is not reported again.
  std::optional<std::string> refused;
  // The first sample does not wait for the first tick, which comes a whole period or more
  // after the start; the ticks that follow stand for later seconds.
  bool atStart = options.readAtStart;
  for (;;) {
    std::chrono::seconds second{};
    if (atStart) {
      atStart = false;
      second =
          std::chrono::duration_cast<std::chrono::seconds>(options.clk->Now().time_since_epoch());
    } else {
      const std::optional<common::polytick::Tick> tick = co_await loop::Recv(loop, ticks);
      if (!tick) {
        break;
      }
      second = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch());
    }
    const ts::Ts t(static_cast<uint32_t>(second.count()));
    // The connection of the last tick goes back to the pool and is borrowed again, checked.
    // Never null: a failed borrow yields a connection whose commands return the error.
    conn.reset();
    conn = co_await pool.GetOn(loop, blocking);
    auto reply = co_await readInfo(loop, *conn, form, extended.has_value());
    if (!reply) {
      // The next reply may come over a new connection, from a server that knows other
      // commands: its names are made afresh.
      names.Clear();
      state.Error("");
      if (auto refusal = AsRefusal(reply.error())) {
        if (refused != refusal->shown) {
          log::Warnf("Redis user may not read the server's INFO report ({}){}", refusal->shown,
                     refusal->rule.empty() ? "" : "; grant it with the ACL rule " + refusal->rule);
          refused = std::move(refusal->shown);
        }
        continue;
      }
      log::Println("Error retrieving Redis INFO row:", gofmt::ShowBounded(reply.error().Message()));
      continue;
    }
    if (refused) {
      log::Println("Redis user may read the server's INFO report again");
      refused.reset();
    }
    bool ok = true;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(options.clk->Now().time_since_epoch())
            .count();
    ParsedInfo parsed = ParseInfo(*reply, options.host, t, now, names);
    if (parsed.versionMajor > 0) {
      form = parsed.versionMajor >= kSectionsFromMajor ? InfoForm::kSections : InfoForm::kAll;
    }
    const bool restarted = parsed.uptime < previousUptime;
    if (restarted) {
      api_client::Event e;
      e.Type = "Database Server Restart";
      e.Metric = "redis.status.uptime_in_seconds";
      e.Level = "warn";
      e.Start = t.Seconds();
      e.UUID = uuid::Rand();
      e.Host = options.host;
      e.Message = fmt::format("uptime {} -> {}", previousUptime, parsed.uptime);
      if (!events.Offer(std::move(e))) {
        log::Println("unable to send event to events channel");
        ok = false;
      }
    }
    if (extended) {
      if (!extended->Step(*reply, t, restarted, parsed.sample, events)) {
        ok = false;
      }
      co_await extended->Poll(loop, *conn, t, parsed.versionMajor, parsed.sample);
    }
    if (!stall.Step(parsed.sample, faultsToSend, events)) {
      ok = false;
    }
    co_await loop::Send(loop, samples, std::move(parsed.sample));
    previousUptime = parsed.uptime;
    state.CondOk(ok);
  }
}

}  // namespace qz::redis_metrics
