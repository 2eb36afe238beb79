/*
 * Builds and sends the agent's periodic check-in and posts its start-up and shutdown events. Setup
 * fills one mutex-guarded record, and Send stamps the time into it, copies it, then attaches the
 * task table and makes the call with the lock released. SendLoop drives this from a tick queue:
 * its Schedule decides which ticks count, Send runs on a blocking pool, and the finish time then
 * sets the next due time. The event functions use only the shared clock and take their API call as
 * an argument.
 */
#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/checkin/task_health.h"
#include "core/gofmt/quote.h"
#include "core/loop/chan.h"
#include "core/sync/mutex.h"
#include "core/uuid/rand.h"
#include "log/log.h"

namespace qz::checkin {
namespace {

// The window within which each host picks its second to check in.
constexpr std::uint32_t kCheckinWindowSeconds = 60;

struct Shared {
  sync::Mutex mux;
  api_client::AgentStatus checkinData QZ_GUARDED_BY(mux);  // Tasks stays empty
  CheckInFunc checkIn QZ_GUARDED_BY(mux);
  std::string agentName QZ_GUARDED_BY(mux);
  // Has a default so that Send and now() have a clock to read even before Setup has run.
  clock::Clock* clk QZ_GUARDED_BY(mux) = &clock::Real();
};

Shared& state() {
  static Shared s;
  return s;
}

ts::Ts nowOn(clock::Clock& clk) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch()).count();
  return ts::Ts(static_cast<std::uint32_t>(secs));
}

// Locks mux itself, so code already holding it must call nowOn instead, as Send does.
ts::Ts now() {
  clock::Clock* clk = nullptr;
  {
    Shared& s = state();
    sync::MutexLock lock(s.mux);
    clk = s.clk;
  }
  return nowOn(*clk);
}

// The due time as a local date and time with its zone: "2024-05-19 12:36:17 +0200 CEST".
std::string formatTime(ts::Ts t) {
  const std::time_t secs = static_cast<std::time_t>(t.Seconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[80];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // the plain number of seconds is returned instead.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &tm) == 0) {
    return std::to_string(t.Seconds());
  }
  return text;
}

std::vector<api_client::AgentTaskStatus> taskList() {
  std::vector<api_client::AgentTaskStatus> list;
  for (const AgentTaskStatus& t : Tasks()) {
    list.push_back({.Name = t.Name, .Status = t.Status, .Event = t.Event, .Ts = t.Ts.Seconds()});
  }
  return list;
}

api_client::Event lifecycleEvent(uint64_t host, std::string type, std::string message) {
  api_client::Event e;
  e.Start = now().Seconds();
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

// "agent 1.2 abc123" gives "abc123"; "abc123", " abc123" and "abc123 " all give an empty string.
std::string RevisionOf(std::string_view buildDescription) {
  const size_t at = buildDescription.rfind(' ');
  if (at == std::string_view::npos || at == 0) {
    return "";
  }
  return std::string(buildDescription.substr(at + 1));
}

void Setup(std::string_view name, std::string_view version, std::string_view buildDescription,
           CheckInFunc checkIn, clock::Clock& clk) {
  // Read from the argument, because the shared clock is still the previous one until the end of
  // this function.
  const ts::Ts started = nowOn(clk);
  Shared& s = state();
  sync::MutexLock lock(s.mux);
  s.checkinData = api_client::AgentStatus{.Pid = static_cast<std::int64_t>(::getpid()),
                                          .Version = std::string(version),
                                          .Started = started.Seconds(),
                                          .Sha = RevisionOf(buildDescription),
                                          .Ts = started.Seconds(),
                                          .Tasks = std::nullopt};
  s.checkIn = std::move(checkIn);
  s.agentName = std::string(name);
  s.clk = &clk;
}

void Send(uint64_t host) {
  Shared& s = state();
  api_client::AgentStatus status;
  CheckInFunc checkIn;
  std::string name;
  {
    sync::MutexLock lock(s.mux);
    // Stamped before the copy below, so that the copy carries the time of this check-in.
    s.checkinData.Ts = nowOn(*s.clk).Seconds();
    status = s.checkinData;
    checkIn = s.checkIn;
    name = s.agentName;
  }
  // Set on the local copy after the lock is released, so the table is read afresh for each
  // check-in.
  status.Tasks = taskList();
  // Calling an empty std::function would throw.
  if (!checkIn) {
    log::Warnln("checkin failed:", "no API client has been set up");
    return;
  }
  const api_client::ApiResult<void> r = checkIn(host, name, status);
  if (r.Err) {
    log::Warnln("checkin failed:", *r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode,
                 gofmt::ShowBounded(r.Response->Status));
  } else {
    log::Println("checkin OK");
  }
}

ts::Ts NextCheckin(ts::Ts now, uint64_t host) {
  const std::array<std::uint32_t, 1> seed = {static_cast<std::uint32_t>(host)};
  // For now = 125 the minute is 180 and the due time falls in 180 to 239; for now = 120 it falls
  // in 120 to 179. Hosts whose IDs share their low 32 bits get the same second.
  return now.Ceil(kCheckinWindowSeconds).RandomlyWithin(kCheckinWindowSeconds, seed);
}

bool Schedule::Due(ts::Ts tick) {
  if (next_ == 0) {
    return true;
  }
  // The first test keeps the unsigned subtraction from wrapping. With checkedOn_ = 7200, a tick of
  // 3630 is 3570 seconds back, so the due time is drawn again from 3600 to 3659.
  if (tick < checkedOn_ && checkedOn_.Seconds() - tick.Seconds() > kStepBackSeconds) {
    const std::array<std::uint32_t, 1> seed = {static_cast<std::uint32_t>(host_)};
    next_ = tick.RandomlyWithin(kCheckinWindowSeconds, seed).Seconds();
    // Later ticks are now compared with the stepped-back time, so they keep the new due time
    // instead of drawing another.
    checkedOn_ = tick;
  }
  return tick.Seconds() >= next_;
}

ts::Ts Schedule::Done(ts::Ts tick, ts::Ts now) {
  const ts::Ts due = NextCheckin(now, host_);
  next_ = due.Seconds();
  // Keeps the tick, not the finish time, since Due compares it with other ticks.
  checkedOn_ = tick;
  return due;
}

loop::Task<void> SendLoop(loop::Loop& loop, loop::BlockingPool& pool, uint64_t host,
                          chans::Chan<common::polytick::Tick>& ticks) {
  Schedule schedule(host);
  for (;;) {
    const std::optional<common::polytick::Tick> tick = co_await loop::Recv(loop, ticks);
    if (!tick) {
      co_return;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    const ts::Ts at(static_cast<std::uint32_t>(secs));
    if (!schedule.Due(at)) {
      continue;
    }
    // Send blocks until the service answers, so it runs on the pool while the loop serves other
    // tasks. No tick is received here until it returns.
    co_await loop::RunBlocking(loop, pool, [](uint64_t h) { Send(h); }, host);
    const ts::Ts due = schedule.Done(at, now());
    log::Debugln("\tCheckin done! Go again at", formatTime(due));
  }
}

void SendStartupEvent(const CreateEventFunc& createEvent, uint64_t host, std::string_view name,
                      std::string_view version) {
  const api_client::Event e =
      lifecycleEvent(host, "Agent Startup", fmt::format("{} starting version {}", name, version));
  if (createEvent && createEvent(e).Ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(const CreateEventFunc& createEvent, uint64_t host,
                       const std::string& message) {
  log::Println("sending shutdown event");
  const api_client::Event e = lifecycleEvent(host, "Agent Shutdown", message);
  if (!createEvent) {
    log::Println("could not send shutdown event:", "no API client has been set up");
    return;
  }
  const api_client::ApiResult<void> r = createEvent(e);
  if (r.Err) {
    log::Println("could not send shutdown event:", *r.Err);
  }
}

}  // namespace qz::checkin
