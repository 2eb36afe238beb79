#include "qz_redis_metrics/variables.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/gofmt/quote.h"
#include "core/ts/ts.h"
#include "core/uuid/rand.h"
#include "log/log.h"
#include "qz_redis_metrics/noperm.h"

namespace qz::redis_metrics {
namespace {

constexpr const char* kMasked = "****";

// How long the collector waits before it asks again for settings its Redis user may not read.
// A refusal lasts until an operator changes the user's rules, so asking on every tick would
// only repeat the warning; asking once an hour picks up a grant within the hour and warns at
// most once an hour.
constexpr std::chrono::hours kRefusedRetryAfter{1};

// Whether the read waits on an earlier refusal at tick t. A tick before the refusal means
// the wall clock was set back: the collector asks rather than wait out the step.
bool waitingAfterRefusal(common::polytick::Tick t, common::polytick::Tick refusedAt) {
  return t >= refusedAt && t - refusedAt < kRefusedRetryAfter;
}

// The second of a window at which the settings are read: a hash of the window's start, the
// same for every instant of the window, so it is worked out once per window, not per tick.
class WindowPick {
 public:
  explicit WindowPick(uint32_t period) : period_(period) {}

  ts::Ts For(ts::Ts t) {
    const ts::Ts window = t.Floor(period_);
    if (!picked_ || window_ != window.Seconds()) {
      picked_ = true;
      window_ = window.Seconds();
      pick_ = t.RandomlyWithin(period_);
    }
    return pick_;
  }

 private:
  const uint32_t period_;
  bool picked_ = false;
  uint32_t window_ = 0;  // the start of the window `pick_` belongs to
  ts::Ts pick_;
};

// Until the first table has been read, every tick tries; afterwards one second per window,
// or every second during a fault high-alert period.
bool dueThisTick(ts::Ts t, bool haveTable, const VariablesOptions& options, WindowPick& pick) {
  if (!haveTable || options.varsFreq <= 1) {
    return true;
  }
  if (options.inFault != nullptr && options.inFault->Get()) {
    return true;
  }
  return pick.For(t) == t;
}

}  // namespace

bool IsSecretSetting(const std::string& name) {
  return name.find("pass") != std::string::npos || name == "masterauth";
}

Settings MaskSecretSettings(const Settings& settings) {
  Settings out = settings;
  for (auto& [name, value] : out) {
    if (IsSecretSetting(name) && !value.empty()) {
      value = kMasked;
    }
  }
  return out;
}

ConfigReply SettingsFromReply(const Result<redis::Reply>& reply) {
  ConfigReply out;
  auto list = redis::Strings(reply);
  if (!list) {
    out.kind = ConfigReply::Kind::kCommandError;
    out.error = list.error();
    return out;
  }
  if (list->empty() || list->size() % 2 != 0) {
    out.kind = ConfigReply::Kind::kBadLength;
    out.length = list->size();
    return out;
  }
  for (size_t i = 0; i + 1 < list->size(); i += 2) {
    if ((*list)[i].empty()) {
      continue;
    }
    out.table[std::move((*list)[i])] = std::move((*list)[i + 1]);
  }
  out.kind = out.table.empty() ? ConfigReply::Kind::kNoPair : ConfigReply::Kind::kTable;
  return out;
}

bool UnknownCommand(const Error& error) {
  return error.Message().find("unknown command") != std::string::npos;
}

loop::Task<void> getVariables(loop::Loop& loop, loop::BlockingPool& blocking,
                              chans::Chan<Settings>& vars, chans::Chan<api_client::Event>& events,
                              chans::Chan<common::polytick::Tick>& ticks, redis::Pool& pool,
                              checkin::State& state, VariablesOptions options) {
  if (options.varsFreq == 0) {
    log::Println("getVariables is disabled");
    co_return;
  }
  Settings known;
  bool changed = false;
  std::unique_ptr<redis::Pooled> conn;
  // The tick of the latest refusal for want of a permission, while it lasts.
  std::optional<common::polytick::Tick> refusedAt;
  WindowPick pick(static_cast<uint32_t>(std::max<int64_t>(options.varsFreq, 1)));
  while (auto tick = co_await loop::Recv(loop, ticks)) {
    const ts::Ts t(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
    if (refusedAt ? waitingAfterRefusal(*tick, *refusedAt)
                  : !dueThisTick(t, !known.empty(), options, pick)) {
      continue;
    }
    log::Debugln("getting variables");
    // The connection of the last read goes back to the pool and is borrowed again, checked.
    // Never null: a failed borrow yields a connection whose commands return the error.
    conn.reset();
    conn = co_await pool.Get(loop, blocking);
    // Made before it is awaited: GCC 12 cannot keep a braced list alive across co_await.
    loop::Task<Result<redis::Reply>> command = conn->Do(loop, "CONFIG", {"GET", "*"});
    ConfigReply read = SettingsFromReply(co_await std::move(command));
    if (read.kind == ConfigReply::Kind::kCommandError) {
      if (auto refusal = AsRefusal(*read.error)) {
        log::Warnf("Redis user may not read the server's settings ({}){}; asking again in an hour",
                   refusal->shown,
                   refusal->rule.empty() ? "" : "; grant it with the ACL rule " + refusal->rule);
        state.Warn("");
        refusedAt = *tick;
        continue;
      }
      log::Println(gofmt::ShowBounded(read.error->Message()));
      if (UnknownCommand(*read.error)) {
        conn->Close();
        co_return;
      }
      state.Error("");
      continue;
    }
    // The server ran the command: whatever it answered, the user may read the settings now.
    if (refusedAt) {
      log::Println("Redis user may read the server's settings again");
      refusedAt.reset();
    }
    if (read.kind == ConfigReply::Kind::kBadLength) {
      state.Error("");
      log::Println("Unexpected 'CONFIG GET *' reply length:", read.length);
      continue;
    }
    if (read.kind == ConfigReply::Kind::kNoPair) {
      state.Error("");
      continue;
    }
    Settings current = std::move(read.table);
    bool stored = true;
    if (known.empty()) {
      known = std::move(current);
      changed = true;
    } else {
      for (const auto& [name, value] : current) {
        auto it = known.find(name);
        const std::string old = it == known.end() ? std::string() : it->second;
        if (old == value) {
          continue;
        }
        const bool secret = IsSecretSetting(name);
        const std::string shownOld = secret && !old.empty() ? kMasked : old;
        const std::string shownNew = secret && !value.empty() ? kMasked : value;
        api_client::Event e;
        e.Type = "Database Configuration Change";
        e.Level = "info";
        e.Metric = name;
        e.Message = fmt::format("{}: '{}' -> '{}'", name, shownOld, shownNew);
        e.Start = t.Seconds();
        e.UUID = uuid::Rand();
        e.Host = options.host;
        if (!events.Offer(std::move(e))) {
          log::Println("unable to send event to events channel");
          stored = false;
        }
        // Names and values are the server's text: shown as they are when plain, else quoted.
        log::Printf("variable {} '{}' -> '{}'", gofmt::ShowBounded(name),
                    gofmt::ShowBounded(shownOld), gofmt::ShowBounded(shownNew));
        known[name] = value;
        changed = true;
      }
    }
    if (changed) {
      co_await loop::Send(loop, vars, MaskSecretSettings(known));
      changed = false;
    }
    state.CondOk(stored);
  }
}

}  // namespace qz::redis_metrics
