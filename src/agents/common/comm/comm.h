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
// Threads: each channel runs a main task (through the caller's runner), an exit watcher and one
// task per user function per connection. One mutex per channel guards the connection fields,
// the current restart signal and the list entries; user functions run without it. Signals are
// fired only through MulticloseChan::close, so repeated and concurrent firings are harmless.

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
#include "core/clock/clock.h"
#include "core/error/error.h"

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

// A listening endpoint. Close makes a pending and every later Accept fail and removes the
// socket from its path (unless another socket has taken the path meanwhile).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual void Close() = 0;
};

// resolve checks an endpoint path and gives the name to listen on or dial: the path itself.
// The path, trimmed of white space and scrubbed into one metric-name component, must not be
// empty nor contain "?"; otherwise it fails with "invalid socket name".
Result<std::string> resolve(std::string_view path);

// listen resolves the path and opens a listening socket at it, mode 0700, by the local-socket
// server policy; the socket's directory must exist.
Result<std::unique_ptr<Listener>> listen(const std::string& path);

// dial connects to a resolved name, waiting at most `timeout` for the listener to take it.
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
// should return soon).
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, chans::Signal& restart)>;

// Starts a function as an independent supervised task and returns at once.
using Runner = std::function<void(std::function<void()>)>;

// Reports the channel's health as a state word ("Started", "OK", "Error", "Exited", ...); the
// caller decides where it goes (the agent's task-health table). May be empty.
using Health = std::function<void(std::string_view word)>;

// The caller's handles on a running channel: fire (close) exitRequest to ask it to stop;
// exitCompleted fires once it has stopped.
struct CommChannels {
  std::shared_ptr<chans::Signal> exitRequest;
  std::shared_ptr<chans::Signal> exitCompleted;
};

// ConnectAgents starts a channel on the endpoint path `socket`, reporting its health through
// `health` (nothing when empty), dialling when `active`, else listening. `runner` starts the
// channel's main task (empty: a new task under the restart runner with default options). An
// empty userf starts nothing and returns exitCompleted already fired. The list is copied.
CommChannels ConnectAgents(const std::string& socket, const Health& health, bool active,
                           Runner runner, std::vector<CommFunc> userf);

// The same with the clock of the 250 ms retry pause as a seam for tests.
CommChannels ConnectAgents(const std::string& socket, const Health& health, bool active,
                           Runner runner, std::vector<CommFunc> userf, clock::Clock& clk);

// How long the channel pauses after a failed dial or accept (a stop request ends the pause),
// and how many failures make one warning.
inline constexpr std::chrono::milliseconds kRetryPause{250};
inline constexpr uint32_t kFailuresPerWarning = 240;

}  // namespace qz::common::comm
