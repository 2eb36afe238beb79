#pragma once

// The process-wide table of task health. Every long-running task reports its state under a
// fixed name, either through a State handle (Start / StartWithTimeout) or directly with
// Update; the check-in sends the whole table to the service once a minute. Entries are only
// added or replaced, never removed, so ended tasks keep being reported with their last word.
//
// Everything here is safe from any number of tasks. A handle's operations and its watchdog
// take the handle's own lock and call Update while holding it; Update takes the table lock.
// The order is always handle lock, then table lock. A watchdog is a task on the loop given
// to StartWithTimeout, not a thread: it costs a timer of the loop while it waits.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/loop/loop.h"
#include "core/ts/ts.h"

namespace qz::checkin {

// One entry of the table, as the check-in reports it.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;  // a state word: "Started", "OK", "Warn", "Error", "Unfinished", ...
  std::string Event;
  ts::Ts Ts;

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// Update stores the entry {name, word, event, now}. "Exited" is stored as "ExitedOK" after
// nothing, "OK", "Started" or "ExitedOK"; as "ExitedWarn" after "Warn" or "ExitedWarn"; and as
// "Exited" after anything else.
void Update(std::string_view name, std::string_view word, std::string_view event);

// Reporter returns a function that stores a state word under `name` (Update with no event),
// for code that reports its health without knowing of the table.
std::function<void(std::string_view word)> Reporter(std::string name);

// Tasks returns a copy of every entry, in name order.
std::vector<AgentTaskStatus> Tasks();

// LastOkTimes maps every task that has ever been "OK" to the time it last was.
std::map<std::string, ts::Ts, std::less<>> LastOkTimes();

// Get returns the current word of a task, empty when it has no entry.
std::string Get(std::string_view name);

// The health handle of one started task. After Exit the handle accepts no further state: a
// setter called then is a programming error and crashes the calling task with
// "checkin WORD for exited NAME".
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  virtual void Exit() = 0;
  // ExitIfRunning is Exit for a handle that may have exited already: it does nothing after
  // Exit instead of crashing.
  virtual void ExitIfRunning() = 0;
  virtual std::string Get() = 0;
  virtual void Ok() = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
};

// StartWithTimeout marks the task "Started" and returns its handle. With a limit greater than
// zero a watchdog marks the entry "Timeout" whenever no state was set for that long, and logs
// "checkin timeout for NAME" at most once a minute. The watchdog is a task on `loop`, started
// in the loop's next pass (StartWithTimeout itself is safe from any thread); it ends with
// Exit or with the handle. The loop and the clock (a seam for tests) must outlive it.
std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds limit,
                                        loop::Loop& loop, clock::Clock& clk = clock::Real());

// Start is StartWithTimeout without a limit.
std::shared_ptr<State> Start(std::string_view name);

// ExitOnScopeEnd marks a task exited when it goes out of scope, on every way out of the task's
// function, crashes included. Given a handle, it calls ExitIfRunning (a task that called Exit
// itself is left as it is); given a name (a task that reports with Update), it stores
// "Exited" under that name. The name must outlive the guard.
class ExitOnScopeEnd {
 public:
  explicit ExitOnScopeEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  explicit ExitOnScopeEnd(std::string_view name) : name_(name) {}
  ~ExitOnScopeEnd();
  ExitOnScopeEnd(const ExitOnScopeEnd&) = delete;
  ExitOnScopeEnd& operator=(const ExitOnScopeEnd&) = delete;

 private:
  std::shared_ptr<State> state_;
  std::string_view name_;
};

}  // namespace qz::checkin
