/*
 * Keeps one status entry per name in a table and hands out handles that add exit and lateness
 * rules on top of it. The setters of a handle funnel into setStateLocked, which refuses a state
 * after exit, writes the entry through Update and renews the time of the last report. With a
 * limit, a coroutine sleeps until that time is too old, locks its weak pointer to the handle and
 * calls look, which writes "Timeout" through the same Update. The handle must already be owned by
 * a shared_ptr when startWatchdog takes weak_from_this.
 */
#include "agents/checkin/task_health.h"

#include <map>

#include "core/loop/clock_sleep.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"
#include "core/sync/mutex.h"
#include "log/log.h"

namespace qz::checkin {
namespace {

using std::chrono::nanoseconds;

// A late task is reported at most this often.
constexpr auto kTimeoutWarningInterval = std::chrono::seconds(60);

struct Table {
  sync::Mutex mu;
  std::map<std::string, AgentTaskStatus, std::less<>> tasks QZ_GUARDED_BY(mu);
  // Kept apart from tasks, which holds just the latest entry: a later "Error" would otherwise wipe
  // out the time of the last "OK".
  std::map<std::string, ts::Ts, std::less<>> lastOk QZ_GUARDED_BY(mu);
};

Table& table() {
  static Table t;
  return t;
}

// The results are themselves accepted as previous words, so a repeated exit changes nothing: "OK",
// "Exited", "Exited" stays at "ExitedOK". "Timeout" is in neither list, so a task that ends while
// late is stored as plain "Exited".
std::string effectiveWord(std::string_view word, std::string_view previous) {
  if (word != "Exited") {
    return std::string(word);
  }
  if (previous.empty() || previous == "OK" || previous == "Started" || previous == "ExitedOK") {
    return "ExitedOK";
  }
  if (previous == "Warn" || previous == "ExitedWarn") {
    return "ExitedWarn";
  }
  return "Exited";
}

class CheckinState : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::string_view name, nanoseconds limit, clock::Clock& clk)
      : name_(name), limit_(limit), clock_(clk) {}

  // The watchdog's wait ends at once when the handle goes.
  ~CheckinState() override { stop_->Close(); }

  void startWatchdog(loop::Loop& loop) {
    {
      sync::MutexLock lock(mu_);
      // A nonzero time also switches on the renewal in setStateLocked. It must be set before the
      // watchdog is posted, or the first look would measure from zero and find the task late.
      lastTs_ = clock_.Now();
    }
    // The captures are copies or references to longer-lived objects, because the handle may be
    // gone before the posted function runs.
    loop.Post([&loop, weak = weak_from_this(), stop = stop_, &clk = clock_, limit = limit_] {
      loop::Spawn(loop, watchdog(loop, weak, stop, clk, limit));
    });
  }

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      Error("");
    }
  }
  void Error(std::string_view event) override { setState("Error", event); }
  void Exit() override { setState("Exited", ""); }
  void ExitIfRunning() override {
    sync::MutexLock lock(mu_);
    // Test and exit share one hold of the lock, so of two concurrent calls just one stores the
    // exit and the other cannot panic.
    if (!exited_) {
      setStateLocked("Exited", "");
    }
  }
  std::string Get() override { return checkin::Get(name_); }
  void Ok() override { setState("OK", ""); }
  void Unfinished(std::string_view event) override { setState("Unfinished", event); }
  void Warn(std::string_view event) override { setState("Warn", event); }

 private:
  // What the watchdog remembers from one look to the next.
  struct Watch {
    nanoseconds wait;
    // True once the current lateness is in the table; a state set in time clears it.
    bool timedOut = false;
    // Survives a recovery, so a task that keeps going late and coming back is still held to the
    // warning interval.
    clock::TimePoint lastWarning{};
  };

  // The watchdog: wakes when the limit would run out and marks the task late if it set no
  // state meanwhile. It holds the handle only while it looks, so that a handle dropped without
  // Exit goes, and its wait with it.
  static loop::Task<void> watchdog(loop::Loop& loop, std::weak_ptr<CheckinState> weak,
                                   std::shared_ptr<chans::Signal> stop, clock::Clock& clk,
                                   nanoseconds limit) {
    Watch w{.wait = limit};
    for (;;) {
      if (!co_await loop::SleepOnClock(loop, clk, w.wait, stop.get())) {
        co_return;
      }
      // If the other owners let go during the look, this is the last reference: the handle is
      // destroyed at the end of the pass, which closes the signal before the next sleep.
      const std::shared_ptr<CheckinState> state = weak.lock();
      if (!state || !state->look(w)) {
        co_return;
      }
    }
  }

  // One look of the watchdog once its wait is over; false when the task has exited.
  bool look(Watch& w) {
    sync::MutexLock lock(mu_);
    // A timer can fire just as the task exits; without this test "Timeout" would overwrite the
    // exit word.
    if (exited_ || stop_->Closed()) {
      return false;
    }
    const nanoseconds elapsed = clock_.Now() - lastTs_;
    if (elapsed < limit_) {
      w.timedOut = false;
      // Sleeps just the remainder. With a limit of 10 s and a state set at 4 s, the look at 10 s
      // finds 6 s elapsed and waits 4 s, until 14 s.
      w.wait = limit_ - elapsed;
      return true;
    }
    if (!w.timedOut) {
      // Calls Update directly, since setStateLocked would renew lastTs_ and make the late task
      // look alive.
      Update(name_, "Timeout", "");
      w.timedOut = true;
    }
    w.wait = limit_;
    const clock::TimePoint now = clock_.Now();
    // The zero test lets the first warning through even on a clock that starts near zero. With a
    // limit of 10 s and no state set, warnings come at 10 s and 70 s.
    if (w.lastWarning == clock::TimePoint{} || now - w.lastWarning >= kTimeoutWarningInterval) {
      log::Warnln("checkin timeout for", name_);
      w.lastWarning = now;
    }
    return true;
  }

  void setState(std::string_view word, std::string_view event) {
    sync::MutexLock lock(mu_);
    setStateLocked(word, event);
  }

  void setStateLocked(std::string_view word, std::string_view event) QZ_REQUIRES(mu_) {
    // Thrown before Update, so the table keeps the exit word.
    if (exited_) {
      throw Panic("checkin " + std::string(word) + " for exited " + name_);
    }
    Update(name_, word, event);
    if (lastTs_ != clock::TimePoint{}) {
      lastTs_ = clock_.Now();
    }
    // Tests the word as passed in; the table may hold "ExitedOK" or "ExitedWarn" instead.
    if (word == "Exited") {
      exited_ = true;
      stop_->Close();
    }
  }

  const std::string name_;
  const nanoseconds limit_;
  clock::Clock& clock_;
  // Closed by Exit or destruction; ends the watchdog's wait. Shared with the watchdog, which
  // waits on it after the handle may have gone.
  const std::shared_ptr<chans::Signal> stop_ = std::make_shared<chans::Signal>();

  sync::Mutex mu_;
  clock::TimePoint lastTs_ QZ_GUARDED_BY(mu_) = {};  // zero when the task has no limit
  bool exited_ QZ_GUARDED_BY(mu_) = false;
};

}  // namespace

void Update(std::string_view name, std::string_view word, std::string_view event) {
  Table& t = table();
  // Held from the lookup to the write, so that the exit word is derived from the very entry it
  // replaces.
  sync::MutexLock lock(t.mu);
  auto it = t.tasks.find(name);
  const std::string previous = it == t.tasks.end() ? std::string() : it->second.Status;
  AgentTaskStatus entry{std::string(name), effectiveWord(word, previous), std::string(event),
                        ts::Ts::Now()};
  if (entry.Status == "OK") {
    t.lastOk.insert_or_assign(std::string(name), entry.Ts);
  }
  if (it == t.tasks.end()) {
    t.tasks.emplace(std::string(name), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

std::function<void(std::string_view word)> Reporter(std::string name) {
  // The function owns its name and may outlive the caller's string. It has no exit check: a word
  // reported after "Exited" simply replaces it.
  return [name = std::move(name)](std::string_view word) { Update(name, word, ""); };
}

std::vector<AgentTaskStatus> Tasks() {
  Table& t = table();
  sync::MutexLock lock(t.mu);
  std::vector<AgentTaskStatus> out;
  out.reserve(t.tasks.size());
  for (const auto& [name, entry] : t.tasks) {
    out.push_back(entry);
  }
  return out;
}

std::map<std::string, ts::Ts, std::less<>> LastOkTimes() {
  Table& t = table();
  sync::MutexLock lock(t.mu);
  return t.lastOk;
}

std::string Get(std::string_view name) {
  Table& t = table();
  sync::MutexLock lock(t.mu);
  auto it = t.tasks.find(name);
  return it == t.tasks.end() ? std::string() : it->second.Status;
}

namespace {

std::shared_ptr<CheckinState> start(std::string_view name, nanoseconds limit, clock::Clock& clk) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(name, limit, clk);
  // Exit is remembered per handle, so starting an ended name again replaces its last word and
  // accepts states anew.
  Update(name, "Started", "");
  return state;
}

}  // namespace

std::shared_ptr<State> StartWithTimeout(std::string_view name, nanoseconds limit, loop::Loop& loop,
                                        clock::Clock& clk) {
  auto state = start(name, limit, clk);
  // "Started" is already stored here, so it cannot overwrite a "Timeout" from the watchdog.
  if (limit.count() > 0) {
    state->startWatchdog(loop);
  }
  return state;
}

std::shared_ptr<State> Start(std::string_view name) {
  return start(name, nanoseconds(0), clock::Real());
}

ExitOnScopeEnd::~ExitOnScopeEnd() {
  if (state_) {
    // Exit would panic on a task that has already exited, and an exception leaving a destructor
    // terminates the process.
    state_->ExitIfRunning();
  } else {
    Update(name_, "Exited", "");
  }
}

}  // namespace qz::checkin
