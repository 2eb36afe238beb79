#include "agents/common/comm/comm.h"

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "core/fd/dirs.h"
#include "core/sync/mutex.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qz::common::comm {
namespace {

// The mode of the socket's directory and of every parent the channel makes for it: others may
// look into it, only the owner may put or remove anything there.
constexpr mode_t kDirMode = 0755;

// Counts the tasks a channel waits for: its running user functions and, on the passive side,
// the accept in progress.
class WaitGroup {
 public:
  void Add() {
    sync::MutexLock lock(mu_);
    ++n_;
  }
  void Done() {
    sync::MutexLock lock(mu_);
    if (--n_ == 0) {
      zero_.NotifyAll();
    }
  }
  void Wait() {
    sync::MutexLock lock(mu_);
    while (n_ != 0) {
      zero_.Wait(mu_);
    }
  }

 private:
  sync::Mutex mu_;
  sync::CondVar zero_;
  int n_ QZ_GUARDED_BY(mu_) = 0;
};

// What ConnectAgents hands to the channel's main task; shared by every run of it.
struct Setup {
  std::string socket;
  Health health;
  bool active = false;
  std::vector<CommFunc> userf;
  std::shared_ptr<chans::Signal> exitRequest;
  std::shared_ptr<chans::Signal> exitCompleted;
  clock::Clock* clk = nullptr;
};

// The state of one run of the channel's main task, shared with its other tasks.
struct Channel {
  explicit Channel(const Setup& s)
      : setup(s),
        exiting(std::make_shared<MulticloseChan>(s.active ? "intActive" : "intPassive")),
        userf(s.userf) {}

  const Setup& setup;
  const std::shared_ptr<MulticloseChan> exiting;
  sync::Mutex mu;
  std::vector<CommFunc> userf QZ_GUARDED_BY(mu);  // entries are cleared, never moved
  std::shared_ptr<Conn> conn QZ_GUARDED_BY(mu);
  std::shared_ptr<Conn> prevConn QZ_GUARDED_BY(mu);  // passive side only
  std::shared_ptr<MulticloseChan> restart QZ_GUARDED_BY(mu);
  std::unique_ptr<Listener> listener;  // set before the watcher starts; passive only
  std::vector<std::thread> userTasks QZ_GUARDED_BY(mu);
  WaitGroup wg;
  uint32_t failures = 0;  // main task only
  // The first exception that escaped a user function, handed over to the main task, which
  // throws it on to its runner once every task of the channel has been joined.
  std::exception_ptr failure QZ_GUARDED_BY(mu);
  // Set, before the exiting signal fires, when this run ends by an exception: the runner
  // starts the channel again, so the exit watcher must not report it completed.
  std::atomic<bool> crashed{false};
};

void update(const Channel& ch, std::string_view word) {
  if (ch.setup.health) {
    ch.setup.health(word);
  }
}

void closeConnOnce(std::shared_ptr<Conn>& conn) {
  if (conn) {
    conn->Close();
    conn.reset();
  }
}

// Waits until no user function runs and joins their tasks.
void reapUserTasks(Channel& ch) {
  ch.wg.Wait();
  std::vector<std::thread> done;
  {
    sync::MutexLock lock(ch.mu);
    done.swap(ch.userTasks);
  }
  for (std::thread& t : done) {
    t.join();
  }
}

// Waits until no user function runs, reaps their tasks and removes the cleared entries of the
// list; fires the exiting signal when none is left.
void waitAndCompact(Channel& ch) {
  ch.wg.Wait();
  std::vector<std::thread> done;
  {
    sync::MutexLock lock(ch.mu);
    done.swap(ch.userTasks);
    std::erase_if(ch.userf, [](const CommFunc& f) { return !f; });
    if (ch.userf.empty()) {
      ch.exiting->close();
    }
  }
  for (std::thread& t : done) {
    t.join();
  }
}

void runUserFunction(const std::shared_ptr<Channel>& ch, size_t index,
                     const std::shared_ptr<Conn>& conn,
                     const std::shared_ptr<MulticloseChan>& restart) {
  struct DoneOnExit {
    WaitGroup& wg;
    ~DoneOnExit() { wg.Done(); }
  } done{ch->wg};
  CommFunc f;
  {
    sync::MutexLock lock(ch->mu);
    f = ch->userf[index];
  }
  // A function that throws stops the channel like CommFuncExit, and its exception goes on to
  // the main task's runner, which starts the channel again: a thread of its own must not let
  // it escape (that would end the process).
  CommFuncExitcode code = CommFuncExitcode::CommFuncExit;
  std::exception_ptr thrown;
  try {
    code = f(conn, restart->Ch);
  } catch (...) {
    thrown = std::current_exception();
  }
  sync::MutexLock lock(ch->mu);
  if (thrown) {
    if (!ch->failure) {
      ch->failure = thrown;
    }
    ch->crashed = true;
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
      if (!ch->setup.active && none) {
        ch->exiting->close();
      }
      break;
    }
    default:
      conn->Close();
      ch->restart->close();
      ch->exiting->close();
      break;
  }
}

// Starts one task per list entry on the current connection.
void startUserFunctionsLocked(const std::shared_ptr<Channel>& ch, const char* restartName)
    QZ_REQUIRES(ch->mu) {
  ch->restart = std::make_shared<MulticloseChan>(restartName);
  for (size_t i = 0; i < ch->userf.size(); ++i) {
    ch->wg.Add();
    try {
      ch->userTasks.emplace_back(runUserFunction, ch, i, ch->conn, ch->restart);
    } catch (...) {
      ch->wg.Done();  // no task was started to mark it
      throw;
    }
  }
}

void exitWatcher(const std::shared_ptr<Channel>& ch) {
  if (chans::Select({ch->setup.exitRequest->RecvCase(), ch->exiting->Ch.RecvCase()}) == 0) {
    ch->exiting->close();
  }
  {
    sync::MutexLock lock(ch->mu);
    if (ch->listener) {
      ch->listener->Close();
    }
    closeConnOnce(ch->conn);
    closeConnOnce(ch->prevConn);
    ch->restart->close();
  }
  ch->wg.Wait();
  // A run that crashed is started again by the runner: the channel has not stopped.
  if (!ch->crashed) {
    ch->setup.exitCompleted->Close();
  }
}

// The tasks a main loop starts, joined on every way out of it, an exception included (a
// joinable thread left behind would end the process): the exiting signal fires, so that the
// exit watcher closes the connections (and the listener) and the user functions return; then
// the watcher and every user-function task are joined.
class ChannelTasks {
 public:
  explicit ChannelTasks(const std::shared_ptr<Channel>& ch)
      : ch_(ch), uncaught_(std::uncaught_exceptions()) {}
  ChannelTasks(const ChannelTasks&) = delete;
  ChannelTasks& operator=(const ChannelTasks&) = delete;

  ~ChannelTasks() {
    if (std::uncaught_exceptions() > uncaught_) {
      ch_->crashed = true;
    }
    ch_->exiting->close();
    if (watcher_.joinable()) {
      watcher_.join();
    }
    reapUserTasks(*ch_);
  }

  void StartWatcher() { watcher_ = std::thread(exitWatcher, ch_); }

 private:
  const std::shared_ptr<Channel> ch_;
  const int uncaught_;
  std::thread watcher_;
};

// The pause after a failure ends early when the channel stops: the exit watcher may fire the
// exiting signal after the main loop last looked at it, and the loop must not then sleep on.
void failure(Channel& ch, const char* what, const Error& err) {
  update(ch, "Error");
  if (++ch.failures % kFailuresPerWarning == 0) {
    log::Warnln(what, err.Message());
  }
  // A stop request ends the pause: the loop then sees it and returns instead of trying again.
  ch.setup.clk->SleepFor(kRetryPause, &ch.exiting->Ch);
}

void activeLoop(const std::shared_ptr<Channel>& ch) {
  auto name = resolve(ch->setup.socket);
  if (!name) {
    log::Fatalln("error resolving address:", ch->setup.socket, name.error().Message());
  }
  {
    sync::MutexLock lock(ch->mu);
    ch->restart = std::make_shared<MulticloseChan>("restartActive");
  }
  ChannelTasks tasks(ch);
  tasks.StartWatcher();
  for (;;) {
    waitAndCompact(*ch);
    std::optional<Error> dialErr;
    {
      sync::MutexLock lock(ch->mu);
      closeConnOnce(ch->conn);
      ch->restart->close();
      if (!ch->exiting->isClosed()) {
        auto c = dial(*name);
        if (c) {
          ch->conn = *c;
        } else {
          dialErr = c.error();
        }
      }
    }
    if (ch->exiting->isClosed()) {
      break;
    }
    if (dialErr) {
      failure(*ch, "error dialing connection:", *dialErr);
      continue;
    }
    update(*ch, "OK");
    sync::MutexLock lock(ch->mu);
    if (ch->conn && !ch->exiting->isClosed()) {
      startUserFunctionsLocked(ch, "restartActive2");
    }
  }
}

void passiveLoop(const std::shared_ptr<Channel>& ch) {
  const std::string& path = ch->setup.socket;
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
  {
    sync::MutexLock lock(ch->mu);
    ch->restart = std::make_shared<MulticloseChan>("restartPassive");
  }
  ChannelTasks tasks(ch);
  tasks.StartWatcher();
  while (!ch->exiting->isClosed()) {
    {
      sync::MutexLock lock(ch->mu);
      ch->prevConn = std::exchange(ch->conn, nullptr);
      ch->wg.Add();
    }
    Result<std::shared_ptr<Conn>> accepted = Fail("EOF");
    try {
      accepted = ch->listener->Accept();
    } catch (...) {
      ch->wg.Done();  // the accept is over; the watcher must not wait for it
      throw;
    }
    {
      sync::MutexLock lock(ch->mu);
      ch->wg.Done();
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
    }
    waitAndCompact(*ch);
    if (ch->exiting->isClosed()) {
      break;
    }
    if (!accepted) {
      failure(*ch, "error accepting connection:", accepted.error());
      continue;
    }
    update(*ch, "OK");
    sync::MutexLock lock(ch->mu);
    if (ch->conn && !ch->exiting->isClosed()) {
      startUserFunctionsLocked(ch, "restartPassive2");
    }
  }
}

void taskBody(const std::shared_ptr<Setup>& setup) {
  auto ch = std::make_shared<Channel>(*setup);
  update(*ch, "Started");
  struct OnExit {
    Channel& ch;
    ~OnExit() {
      ch.exiting->close();
      update(ch, "Exited");
    }
  } onExit{*ch};
  if (setup->active) {
    activeLoop(ch);
  } else {
    passiveLoop(ch);
  }
  waitAndCompact(*ch);
  // Every task of this run has been joined: a user function's exception goes on to the
  // runner, which starts the channel again.
  std::exception_ptr thrown;
  {
    sync::MutexLock lock(ch->mu);
    thrown = ch->failure;
  }
  if (thrown) {
    std::rethrow_exception(thrown);
  }
}

}  // namespace

CommChannels ConnectAgents(const std::string& socket, const Health& health, bool active,
                           Runner runner, std::vector<CommFunc> userf, clock::Clock& clk) {
  CommChannels out{std::make_shared<chans::Signal>(), std::make_shared<chans::Signal>()};
  if (userf.empty()) {
    out.exitCompleted->Close();
    return out;
  }
  auto setup = std::make_shared<Setup>();
  setup->socket = socket;
  setup->health = health;
  setup->active = active;
  setup->userf = std::move(userf);
  setup->exitRequest = out.exitRequest;
  setup->exitCompleted = out.exitCompleted;
  setup->clk = &clk;
  if (!runner) {
    runner = [](std::function<void()> fn) {
      std::thread([fn = std::move(fn)] { robustly::Run(fn); }).detach();
    };
  }
  runner([setup] { taskBody(setup); });
  return out;
}

CommChannels ConnectAgents(const std::string& socket, const Health& health, bool active,
                           Runner runner, std::vector<CommFunc> userf) {
  return ConnectAgents(socket, health, active, std::move(runner), std::move(userf), clock::Real());
}

}  // namespace qz::common::comm
