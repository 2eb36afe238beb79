#include "agents/common/comm/comm.h"

#include <sys/types.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/fd/dirs.h"
#include "core/loop/chan.h"
#include "core/loop/pool.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qz::common::comm {
namespace {

// The mode of the socket's directory and of every parent the channel makes for it: others may
// look into it, only the owner may put or remove anything there.
constexpr mode_t kDirMode = 0755;

// What ConnectAgents hands to the channel's main task; shared by every run of it. The pool
// runs the user functions, one thread per function at most.
struct Setup {
  Setup(loop::Loop& l, size_t functions) : loop(l), pool(functions) {}

  loop::Loop& loop;
  std::string socket;
  Health health;
  bool active = false;
  std::vector<CommFunc> userf;
  std::shared_ptr<chans::Signal> exitRequest;
  std::shared_ptr<chans::Signal> exitCompleted;
  std::chrono::nanoseconds retryPause{kRetryPause};
  loop::BlockingPool pool;
};

// Counts the user functions of a run that have not returned, for one task at a time to await
// that none is left.
class Running {
 public:
  void Add() { ++n_; }
  void Done() {
    if (--n_ == 0 && zero_) {
      std::exchange(zero_, nullptr)->Close();
    }
  }
  loop::Task<void> None(loop::Loop& loop) {
    while (n_ != 0) {
      // The signal belongs to this frame as well, so that it outlives the wait on it.
      std::shared_ptr<chans::Signal> zero = std::make_shared<chans::Signal>();
      zero_ = zero;
      co_await loop::Closed(loop, *zero);
    }
  }

 private:
  int n_ = 0;
  std::shared_ptr<chans::Signal> zero_;
};

// The state of one run of the channel's main task, shared with its other tasks. All of it is
// the loop thread's; the pool threads get only their own copies of what a call uses.
struct Channel {
  explicit Channel(std::shared_ptr<Setup> s)
      : setup(std::move(s)),
        loop(setup->loop),
        exiting(std::make_shared<MulticloseChan>(setup->active ? "intActive" : "intPassive")),
        userf(setup->userf) {}

  const std::shared_ptr<Setup> setup;
  loop::Loop& loop;
  // Fired when the run is to end; the exit watcher waits for it besides the exit request.
  const std::shared_ptr<MulticloseChan> exiting;
  // Cancelled with exiting: ends the accept wait, the dial and the retry pause.
  loop::CancelToken cancel;
  std::vector<CommFunc> userf;  // entries are cleared, never moved, while functions run
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Conn> prevConn;  // passive side only
  std::shared_ptr<MulticloseChan> restart;
  std::unique_ptr<Listener> listener;  // passive only
  Running running;
  uint32_t failures = 0;
  // The first exception that escaped a user function, thrown on to the runner once every
  // function of the run has returned.
  std::exception_ptr failure;
};

void update(const Channel& ch, std::string_view word) {
  if (ch.setup->health) {
    ch.setup->health(word);
  }
}

void closeConnOnce(std::shared_ptr<Conn>& conn) {
  if (conn) {
    conn->Close();
    conn.reset();
  }
}

// Marks the run as ending and ends every wait of it: the main task's waits see the token
// cancelled, the user functions see their connection closed and the restart signal fired.
// Repeating it is harmless.
void stopRun(Channel& ch) {
  ch.exiting->close();
  ch.cancel.Cancel();
  if (ch.listener) {
    ch.listener->Close();
  }
  closeConnOnce(ch.conn);
  closeConnOnce(ch.prevConn);
  if (ch.restart) {
    ch.restart->close();
  }
}

// Waits until no user function runs and removes the cleared entries of the list; ends the run
// when none is left.
loop::Task<void> waitAndCompact(Channel& ch) {
  co_await ch.running.None(ch.loop);
  std::erase_if(ch.userf, [](const CommFunc& f) { return !f; });
  if (ch.userf.empty()) {
    ch.exiting->close();
    ch.cancel.Cancel();
  }
}

// One user function on one connection: the call runs on the pool and owns what it uses; its
// exit code (or exception) is acted on here, on the loop.
loop::Task<void> runUserFunction(std::shared_ptr<Channel> ch, size_t index,
                                 std::shared_ptr<Conn> conn,
                                 std::shared_ptr<MulticloseChan> restart) {
  // A function that throws stops the channel like CommFuncExit, and its exception goes on to
  // the main task's runner, which starts the channel again.
  CommFuncExitcode code = CommFuncExitcode::CommFuncExit;
  std::exception_ptr thrown;
  CommFunc f = ch->userf[index];
  try {
    code = co_await loop::RunBlocking(
        ch->loop, ch->setup->pool,
        [](const CommFunc& fn, const std::shared_ptr<Conn>& c,
           const std::shared_ptr<MulticloseChan>& r) { return fn(c, r->Ch); },
        std::move(f), conn, restart);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown && !ch->failure) {
    ch->failure = thrown;
  }
  switch (code) {
    case CommFuncExitcode::CommFuncRestart:
      conn->Close();
      ch->restart->close();
      break;
    case CommFuncExitcode::CommFuncDone: {
      ch->userf[index] = nullptr;
      // A passive main task may sit in accept and would not notice that nobody is left.
      const bool none =
          std::all_of(ch->userf.begin(), ch->userf.end(), [](const CommFunc& g) { return !g; });
      if (!ch->setup->active && none) {
        ch->exiting->close();
        ch->cancel.Cancel();
      }
      break;
    }
    default:
      conn->Close();
      ch->restart->close();
      ch->exiting->close();
      ch->cancel.Cancel();
      break;
  }
  ch->running.Done();
}

// Starts one task per list entry on the current connection.
void startUserFunctions(const std::shared_ptr<Channel>& ch, const char* restartName) {
  ch->restart = std::make_shared<MulticloseChan>(restartName);
  for (size_t i = 0; i < ch->userf.size(); ++i) {
    ch->running.Add();
    loop::Spawn(ch->loop, runUserFunction(ch, i, ch->conn, ch->restart));
  }
}

// Turns the exit request, fired from any thread, into the end of the run; ends by itself when
// the run ends first.
loop::Task<void> watchExit(std::shared_ptr<Channel> ch) {
  co_await loop::Select(ch->loop, ch->setup->exitRequest->RecvCase(), ch->exiting->Ch.RecvCase());
  stopRun(*ch);
}

// The pause after a failure ends early when the channel stops.
loop::Task<void> failure(Channel& ch, const char* what, const Error& err) {
  update(ch, "Error");
  if (++ch.failures % kFailuresPerWarning == 0) {
    log::Warnln(what, err.Message());
  }
  co_await loop::Sleep(ch.loop, ch.setup->retryPause, &ch.cancel);
}

loop::Task<void> activeLoop(std::shared_ptr<Channel> ch) {
  auto name = resolve(ch->setup->socket);
  if (!name) {
    log::Fatalln("error resolving address:", ch->setup->socket, name.error().Message());
  }
  ch->restart = std::make_shared<MulticloseChan>("restartActive");
  loop::Spawn(ch->loop, watchExit(ch));
  for (;;) {
    co_await waitAndCompact(*ch);
    closeConnOnce(ch->conn);
    ch->restart->close();
    std::optional<Error> dialErr;
    if (!ch->exiting->isClosed()) {
      auto c = co_await dialOn(ch->loop, *name, std::chrono::milliseconds(100), &ch->cancel);
      if (c) {
        ch->conn = *c;
      } else {
        dialErr = c.error();
      }
    }
    if (ch->exiting->isClosed()) {
      break;
    }
    if (dialErr) {
      co_await failure(*ch, "error dialing connection:", *dialErr);
      continue;
    }
    update(*ch, "OK");
    startUserFunctions(ch, "restartActive2");
  }
}

loop::Task<void> passiveLoop(std::shared_ptr<Channel> ch) {
  const std::string& path = ch->setup->socket;
  const std::string dir = fd::DirOf(path);
  if (dir.empty() || dir == "." || dir.ends_with('/') || dir.ends_with('\\')) {
    log::Fatalln("invalid socket path", path);
  }
  // A run directory left by an agent run as another user (root, by hand) is named with its
  // owner and the command that hands it to this agent's user.
  if (auto r = fd::MkdirAll(dir, kDirMode, fd::Umask::kIgnored); !r) {
    if (auto advice = fd::UnwritableDirAdvice(fd::DirOf(r.error().path))) {
      log::Fatalf("error creating run dir: {}; {}", r.error().Message(), *advice);
    }
    log::Fatalln("error creating run dir:", r.error().Message());
  }
  auto l = listen(path);
  if (!l) {
    if (auto advice = fd::UnwritableDirAdvice(dir)) {
      log::Fatalf("{}; {}", l.error().Message(), *advice);
    }
    log::Fatalln(l.error().Message());
  }
  ch->listener = std::move(*l);
  ch->restart = std::make_shared<MulticloseChan>("restartPassive");
  loop::Spawn(ch->loop, watchExit(ch));
  while (!ch->exiting->isClosed()) {
    ch->prevConn = std::exchange(ch->conn, nullptr);
    Result<std::shared_ptr<Conn>> accepted = co_await ch->listener->Accept(ch->loop, &ch->cancel);
    if (accepted && !*accepted) {
      accepted = Fail("EOF");
    }
    if (accepted) {
      if (ch->exiting->isClosed()) {
        (*accepted)->Close();
      } else {
        ch->conn = *accepted;
      }
    }
    // A new peer replaces the old one, whose user functions then see their reads fail.
    closeConnOnce(ch->prevConn);
    co_await waitAndCompact(*ch);
    if (ch->exiting->isClosed()) {
      break;
    }
    if (!accepted) {
      co_await failure(*ch, "error accepting connection:", accepted.error());
      continue;
    }
    update(*ch, "OK");
    if (ch->conn) {
      startUserFunctions(ch, "restartPassive2");
    }
  }
}

// One run of the channel's main task. It ends once every user function of the run has
// returned; then it fires the completion signal, or, when the run failed (the main task or a
// user function threw), throws the failure on to the runner, which starts the channel again.
loop::Task<void> runChannel(std::shared_ptr<Setup> setup) {
  auto ch = std::make_shared<Channel>(std::move(setup));
  update(*ch, "Started");
  // A frame destroyed mid-run (with the loop) still ends the run's waits, so that the user
  // functions return and the pool can be joined.
  struct StopOnExit {
    Channel& ch;
    ~StopOnExit() { stopRun(ch); }
  } stopOnExit{*ch};
  std::exception_ptr thrown;
  try {
    if (ch->setup->active) {
      co_await activeLoop(ch);
    } else {
      co_await passiveLoop(ch);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  stopRun(*ch);
  co_await ch->running.None(ch->loop);
  update(*ch, "Exited");
  if (!thrown) {
    thrown = ch->failure;
  }
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  ch->setup->exitCompleted->Close();
}

loop::Task<void> underDefaultRunner(loop::Loop& loop, std::function<loop::Task<void>()> make) {
  co_await robustly::Run(loop, std::move(make));
}

}  // namespace

CommChannels ConnectAgents(loop::Loop& loop, const std::string& socket, const Health& health,
                           bool active, Runner runner, std::vector<CommFunc> userf,
                           std::chrono::nanoseconds retryPause) {
  CommChannels out{std::make_shared<chans::Signal>(), std::make_shared<chans::Signal>()};
  if (userf.empty()) {
    out.exitCompleted->Close();
    return out;
  }
  auto setup = std::make_shared<Setup>(loop, userf.size());
  setup->socket = socket;
  setup->health = health;
  setup->active = active;
  setup->userf = std::move(userf);
  setup->exitRequest = out.exitRequest;
  setup->exitCompleted = out.exitCompleted;
  setup->retryPause = retryPause;
  if (!runner) {
    runner = [&loop](std::function<loop::Task<void>()> make) {
      loop.Post([&loop, make = std::move(make)]() mutable {
        loop::Spawn(loop, underDefaultRunner(loop, std::move(make)));
      });
    };
  }
  runner([setup] { return runChannel(setup); });
  return out;
}

CommChannels ConnectAgents(loop::Loop& loop, const std::string& socket, const Health& health,
                           bool active, Runner runner, std::vector<CommFunc> userf) {
  return ConnectAgents(loop, socket, health, active, std::move(runner), std::move(userf),
                       kRetryPause);
}

}  // namespace qz::common::comm
