/*
 * Holds the latest health word of each task in one table and watches tasks that promised to report
 * within a limit. A handle checks its own state under its lock and then writes through Update, the
 * same path used by tasks without a handle. Where a limit is set, a thread per handle sleeps until
 * the limit could have run out and writes "Timeout" if nothing was reported. Exit and the handle's
 * destructor both wake that thread through the stop signal, and the destructor waits for it.
 */
#include "agents/checkin/task_health.h"

#include <map>
#include <thread>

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
  // Kept apart from `tasks` because a later word overwrites the whole entry there, along with the
  // time of the last "OK".
  std::map<std::string, ts::Ts, std::less<>> lastOk QZ_GUARDED_BY(mu);
};

Table& table() {
  static Table t;
  return t;
}

// The exit words map to themselves, so reporting "Exited" twice changes nothing: "Warn" becomes
// "ExitedWarn" and stays so. After "Error", "Timeout" or "Unfinished" the plain "Exited" remains.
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

class CheckinState : public State {
 public:
  CheckinState(std::string_view name, nanoseconds limit, clock::Clock& clk)
      : name_(name), limit_(limit), clock_(clk) {}

  // Closing the signal first cuts the sleep short, so the join does not wait out the limit. The
  // lock must not be held here, since the watchdog takes it before returning. The table entry
  // keeps its last word.
  ~CheckinState() override {
    stop_.Close();
    if (watchdog_.joinable()) {
      watchdog_.join();
    }
  }

  void startWatchdog() {
    // The new thread begins by taking this lock, so it cannot run its loop before lastTs_ and
    // watchdog_ are set.
    sync::MutexLock lock(mu_);
    lastTs_ = clock_.Now();
    watchdog_ = std::thread([this] { manage(); });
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
    // The test and the exit share one lock, so another thread's Exit cannot come between them and
    // cause the panic.
    sync::MutexLock lock(mu_);
    if (!exited_) {
      setStateLocked("Exited", "");
    }
  }
  std::string Get() override { return checkin::Get(name_); }
  void Ok() override { setState("OK", ""); }
  void Unfinished(std::string_view event) override { setState("Unfinished", event); }
  void Warn(std::string_view event) override { setState("Warn", event); }

 private:
  void setState(std::string_view word, std::string_view event) {
    sync::MutexLock lock(mu_);
    setStateLocked(word, event);
  }

  void setStateLocked(std::string_view word, std::string_view event) QZ_REQUIRES(mu_) {
    if (exited_) {
      throw Panic("checkin " + std::string(word) + " for exited " + name_);
    }
    // Called with mu_ held so that table writes follow the order of the handle's states; the
    // watchdog cannot put "Timeout" over a final exit word.
    Update(name_, word, event);
    // A zero time stays zero, which marks a handle without a watchdog.
    if (lastTs_ != clock::TimePoint{}) {
      lastTs_ = clock_.Now();
    }
    if (word == "Exited") {
      exited_ = true;
      stop_.Close();
    }
  }

  // The watchdog: wakes when the limit would run out and marks the task late if it set no
  // state meanwhile. The lock is held except while sleeping.
  void manage() {
    sync::MutexLock lock(mu_);
    bool timedOut = false;
    nanoseconds wait = limit_;
    clock::TimePoint lastWarning{};
    for (;;) {
      if (exited_) {
        return;
      }
      // Setters need the lock, so it is released for the sleep; exited_ and lastTs_ may both have
      // changed by the time it is taken again.
      lock.Unlock();
      clock_.SleepFor(wait, &stop_);
      lock.Lock();
      if (exited_ || stop_.Closed()) {
        return;
      }
      const nanoseconds elapsed = clock_.Now() - lastTs_;
      // A state was set during the sleep, so only the rest of the limit is waited: with a limit of
      // 10 s and a report at 4 s, the wake at 10 s finds 6 s elapsed and sleeps 4 s more. Clearing
      // timedOut lets a later lapse be marked again.
      if (elapsed < limit_) {
        timedOut = false;
        wait = limit_ - elapsed;
        continue;
      }
      if (!timedOut) {
        Update(name_, "Timeout", "");
        timedOut = true;
      }
      wait = limit_;
      const clock::TimePoint now = clock_.Now();
      // lastWarning outlives a recovery, so a task that keeps lapsing is limited too. With a limit
      // of 20 s and no reports, the lapses at 20, 40, 60 and 80 s log at 20 and 80.
      if (lastWarning == clock::TimePoint{} || now - lastWarning >= kTimeoutWarningInterval) {
        log::Warnln("checkin timeout for", name_);
        lastWarning = now;
      }
    }
  }

  const std::string name_;
  const nanoseconds limit_;
  clock::Clock& clock_;
  chans::Signal stop_;  // closed by Exit or destruction; ends the watchdog's sleep
  std::thread watchdog_;

  sync::Mutex mu_;
  clock::TimePoint lastTs_ QZ_GUARDED_BY(mu_) = {};  // zero when the task has no limit
  bool exited_ QZ_GUARDED_BY(mu_) = false;
};

}  // namespace

void Update(std::string_view name, std::string_view word, std::string_view event) {
  Table& t = table();
  // One lock spans reading the previous word and storing the new one, so the exit word is derived
  // from the entry it replaces.
  sync::MutexLock lock(t.mu);
  auto it = t.tasks.find(name);
  const std::string previous = it == t.tasks.end() ? std::string() : it->second.Status;
  AgentTaskStatus entry{std::string(name), effectiveWord(word, previous), std::string(event),
                        ts::Ts::Now()};
  // Must come before the entry is moved into the table below.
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
  // The function owns its copy of the name, so it may outlive the caller's string.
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

std::shared_ptr<State> StartWithTimeout(std::string_view name, nanoseconds limit,
                                        clock::Clock& clk) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(name, limit, clk);
  // Written before the watchdog starts, so that even with a tiny limit "Started" cannot overwrite
  // a "Timeout". Starting a name again replaces its old exit word.
  Update(name, "Started", "");
  if (limit.count() > 0) {
    state->startWatchdog();
  }
  return state;
}

std::shared_ptr<State> Start(std::string_view name) {
  return StartWithTimeout(name, nanoseconds(0));
}

ExitOnScopeEnd::~ExitOnScopeEnd() {
  if (state_) {
    // Exit would throw on a handle that has already exited, and an exception leaving a destructor
    // ends the process.
    state_->ExitIfRunning();
  } else {
    Update(name_, "Exited", "");
  }
}

}  // namespace qz::checkin
