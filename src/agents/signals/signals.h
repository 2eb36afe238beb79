#pragma once

// The agent's termination: on the first termination request it announces the stop to the
// service and runs the shutdown procedure side by side, waits at most 5.5 seconds for both,
// logs one summary line ("NAME version V exiting on SIGNAL [event:...] [extra:...]") and ends
// the process with status 0. Later requests are never handled.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/sync/mutex.h"

namespace qz::agents::signals {

// Where the shutdown procedure says what it is waiting for; read by the handler when the
// deadline passes. Safe from several tasks.
class ProgressSlot {
 public:
  void Store(std::string text) {
    sync::MutexLock lock(mu_);
    text_ = std::move(text);
  }
  std::string Text() {
    sync::MutexLock lock(mu_);
    return text_;
  }

 private:
  sync::Mutex mu_;
  std::string text_ QZ_GUARDED_BY(mu_);
};

// The shutdown procedure: a task on the agent's loop that, given the signal's text and the
// progress slot, ends with true when everything stopped cleanly.
using ShutdownProc =
    std::function<loop::Task<bool>(std::string signal, std::shared_ptr<ProgressSlot> progress)>;

struct Handler {
  std::string name;
  std::string version;
  // Sends the shutdown event with the given message and returns when done; may be empty. It
  // runs on `lane`, which is kept for it: a call to the service that waits there holds up
  // nothing else.
  std::function<void(const std::string& message)> sendShutdownEvent;
  loop::BlockingPool* lane = nullptr;
  // May be empty; when set, it runs on `loop`.
  ShutdownProc shutdown;
  loop::Loop* loop = nullptr;
  std::chrono::milliseconds deadline{5500};
  // Ends the process; tests replace it.
  std::function<void(int)> exit;
};

// Terminate runs the termination sequence for one signal and returns the summary line it
// logged (then calls handler.exit(0)).
std::string Terminate(const Handler& handler, const std::string& signal);

// HandleStandardSignals takes the termination requests over (before it, a request ends the
// process at once with the signal's default effect) and hands them, with the handler, to
// ServeTermination. Returns at once. Once per process.
void HandleStandardSignals(Handler handler);

// ServeTermination is what the main thread does once it has started the agent: it waits for
// HandleStandardSignals, then for the first termination request, and runs Terminate with it on
// the calling thread, so that the deadline is kept by a thread that nothing else occupies (not
// the event loop, which a wedged task could hold: the summary line then says how far the
// procedure got). Later requests are never handled. Never returns.
[[noreturn]] void ServeTermination();

}  // namespace qz::agents::signals
