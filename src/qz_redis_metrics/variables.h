#pragma once

// The configuration collector: reads the server's settings with CONFIG GET *, keeps the last
// known value of each, turns every change into a "Database Configuration Change" event, and
// hands the whole table to the variables sender whenever it changed.
//
// The read happens on the first tick after the collector starts (and on every tick until one
// read has succeeded), then once per "vars-freq" window on the second that the window's
// pseudo-random instant names, and on every tick while a fault high-alert period is in effect.
// With "vars-freq" 1 that is every tick.
//
// When the server refuses the read because the collector's ACL user lacks the permission (a
// NOPERM reply), the collector logs one warning that names the ACL rule to grant, marks the
// task's state "Warn" and does not ask again for an hour, measured on the ticks' time. The
// first read that the server runs after a refusal is logged as such.
//
// getVariables runs as one task of the loop; its state lives for one run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agents/checkin/task_health.h"
#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/error/error.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"

namespace qz::redis_metrics {

using Settings = std::map<std::string, std::string>;

// MaskSecretSettings returns the table with the values of settings that hold passwords
// replaced by "****", for everything that leaves the collector (log lines, events, reports).
Settings MaskSecretSettings(const Settings& settings);
bool IsSecretSetting(const std::string& name);

// What one reply to CONFIG GET * gives the collector.
struct ConfigReply {
  enum class Kind {
    kTable,         // at least one usable pair; `table` holds them
    kCommandError,  // the command failed or its reply is not a list of texts; `error` says why
    kBadLength,     // the list is empty or has an odd number of elements; `length` is its size
    kNoPair,        // every pair had an empty name
  };
  Kind kind = Kind::kNoPair;
  Settings table;
  std::optional<Error> error;
  size_t length = 0;
};

// SettingsFromReply reads the settings table out of a reply to CONFIG GET *: the elements
// alternate names and values in reply order (a null element reads as empty text), a pair with
// an empty name is skipped, and a later pair replaces an earlier one of the same name. It
// depends on nothing but the reply.
ConfigReply SettingsFromReply(const Result<redis::Reply>& reply);

// UnknownCommand tells whether a command failed because the server does not know it (CONFIG
// renamed or disabled in the server's own configuration).
bool UnknownCommand(const Error& error);

struct VariablesOptions {
  uint64_t host = 0;
  // Option "vars-freq": 0 disables the collector; otherwise the period of the read in seconds.
  int64_t varsFreq = 300;
  // Set during a fault high-alert period; may be null.
  const chans::AtomicBool* inFault = nullptr;
};

// getVariables is a task of the loop: it collects until the tick queue is closed or the
// server turns out not to know CONFIG; it ends at once when disabled. The borrow's check, a
// dial and CONFIG GET wait for the server on the loop; only a dial's name look-up runs on the
// blocking pool.
loop::Task<void> getVariables(loop::Loop& loop, loop::BlockingPool& blocking,
                              chans::Chan<Settings>& vars, chans::Chan<api_client::Event>& events,
                              chans::Chan<common::polytick::Tick>& ticks, redis::Pool& pool,
                              checkin::State& state, VariablesOptions options);

}  // namespace qz::redis_metrics
