#pragma once

// The channel between sibling agents on one host: a small connection manager that keeps one
// local stream connection alive and runs a fixed list of user functions on every connection it
// opens. One side listens on an endpoint path (passive), the other dials it (active). What a
// user function returns decides whether the connection is reopened (CommFuncRestart), whether
// that function is dropped (CommFuncDone) or whether the whole channel stops (CommFuncExit).
// The channel reports its health under a check-in name, retries failed dials or accepts every
// 250 ms and can be stopped from outside through its exit request, after which it fires its
// completion signal.
//
// On Linux the endpoint is a Unix domain stream socket at the endpoint path itself. The path
// must still scrub to a valid endpoint name (see resolve), so that both peers agree on which
// paths are usable. The listening side creates the socket's directory (mode 0755) and takes
// the path by the local-socket server policy (core/localsock): a stale socket left by a
// crashed run is replaced, a live one or another file is left alone and listening fails; the
// socket appears with mode 0700 (owner only) from the start. It accepts only peers that run as
// the same user or as root, and takes its socket off the path again when it stops.
//
// Threads: the channel lives on an event loop (core/loop). Its main task, the accept or the
// dial, the exit watching, the 250 ms retry pause, the health words and what the user
// functions' exit codes do are coroutines on that loop, and their state is the loop thread's
// alone. The user functions block on the connection, so they run on a pool of threads that
// the channel owns, with at most as many threads as it has functions; a thread starts when a
// function is called and ends once it has been idle a while, so a channel that waits for its
// peer has no thread of its own. The awaiting coroutine of each function takes its exit code back to the
// loop. A pool call owns what it uses (the connection, the restart signal, a copy of the
// function); closing the connection from the loop makes a read blocked on a pool thread fail.
// The exit request may be fired from any thread; the loop sees it through the channel wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chans/chans.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::common::comm {

// A bidirectional byte stream. Close makes pending and later reads and writes fail; it may be
// called from any task, any number of times, while another task reads. The descriptor itself is
// released when the last holder lets go of the connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte, waiting for it; 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of buf.
  virtual Result<size_t> Write(std::span<const char> buf) = 0;
  virtual void Close() = 0;
};

// A listening endpoint, for the thread of the loop its accepts run on. Accept waits on the loop
// for the next peer that may talk to this process (others are dropped unread); it fails once
// the listener is closed or `cancel` is cancelled. Close makes a pending and every later Accept
// fail and removes the socket from its path (unless another socket has taken the path
// meanwhile).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual loop::Task<Result<std::shared_ptr<Conn>>> Accept(loop::Loop& loop,
                                                           loop::CancelToken* cancel = nullptr) = 0;
  virtual void Close() = 0;
};

// resolve checks an endpoint path and gives the name to listen on or dial: the path itself.
// The path, trimmed of white space and scrubbed into one metric-name component, must not be
// empty nor contain "?"; otherwise it fails with "invalid socket name".
Result<std::string> resolve(std::string_view path);

// listen resolves the path and opens a listening socket at it, mode 0700, by the local-socket
// server policy; the socket's directory must exist.
Result<std::unique_ptr<Listener>> listen(const std::string& path);

// dialOn connects to a resolved name from a task of `loop`: a non-blocking connect that, while
// the listener's backlog is full, tries again after short sleeps on the loop, at most `timeout`
// long (a cancelled token ends the wait as the time-out does). The connection it gives is in
// blocking mode, for a user function on a pool thread.
loop::Task<Result<std::shared_ptr<Conn>>> dialOn(
    loop::Loop& loop, std::string name,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(100),
    loop::CancelToken* cancel = nullptr);

// dial is dialOn for a caller that runs no loop (a peer of the channel): it runs the dial on a
// loop of its own on the calling thread and returns its result.
Result<std::shared_ptr<Conn>> dial(
    const std::string& name, std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

enum class CommFuncExitcode : uint8_t {
  CommFuncRestart = 0,  // close this connection; all user functions start again on a new one
  CommFuncDone = 1,     // this function is finished for good; the connection stays
  CommFuncExit = 2,     // (and any other value) the whole channel stops
};

// A broadcast signal that many parties may fire any number of times; only the first firing
// has an effect. Safe from any number of tasks.
class MulticloseChan {
 public:
  explicit MulticloseChan(std::string name) : Name(std::move(name)) {}

  void close() {
    if (exiting_.fetch_add(1) + 1 == 1) {
      Ch.Close();
    }
  }
  bool isClosed() const { return exiting_.load() != 0; }

  chans::Signal Ch;
  const std::string Name;

 private:
  std::atomic<uint32_t> exiting_{0};
};

// A user function: runs on one connection until it is done with it or `restart` fires (then it
// should return soon). It may block (it runs on a thread of the channel's pool, never on the
// loop's).
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, chans::Signal& restart)>;

// Starts the coroutine that the function makes as an independent supervised task on the
// channel's loop and returns at once; a task that crashes is started again with a fresh
// coroutine from the function. Called on any thread.
using Runner = std::function<void(std::function<loop::Task<void>()>)>;

// Reports the channel's health as a state word ("Started", "OK", "Error", "Exited", ...); the
// caller decides where it goes (the agent's task-health table). May be empty.
using Health = std::function<void(std::string_view word)>;

// The caller's handles on a running channel: fire (close) exitRequest to ask it to stop;
// exitCompleted fires once it has stopped.
struct CommChannels {
  std::shared_ptr<chans::Signal> exitRequest;
  std::shared_ptr<chans::Signal> exitCompleted;
};

// ConnectAgents starts a channel on `loop` at the endpoint path `socket`, reporting its health
// through `health` (nothing when empty; called on the loop's thread), dialling when `active`,
// else listening. `runner` starts the channel's main task (empty: a new task on the loop under
// the restart runner with default options). An empty userf starts nothing and returns
// exitCompleted already fired. The list is copied. Safe from any thread: it touches the loop
// only through the runner (the default one posts to it).
CommChannels ConnectAgents(loop::Loop& loop, const std::string& socket, const Health& health,
                           bool active, Runner runner, std::vector<CommFunc> userf);

// The same with the retry pause as a seam for tests.
CommChannels ConnectAgents(loop::Loop& loop, const std::string& socket, const Health& health,
                           bool active, Runner runner, std::vector<CommFunc> userf,
                           std::chrono::nanoseconds retryPause);

// How long the channel pauses after a failed dial or accept (a stop request ends the pause),
// and how many failures make one warning.
inline constexpr std::chrono::milliseconds kRetryPause{250};
inline constexpr uint32_t kFailuresPerWarning = 240;

}  // namespace qz::common::comm
