#pragma once

// The agent's status endpoint: a Unix domain stream socket on which a local operator's tool
// (qz-status) asks the running agent how it is doing. It needs no network port.
//
// Path: RunDir + "/status/" + agent name + "_" + host ID, for instance
// /var/run/orvasta/status/qz-redis-metrics_77 (see SocketPath). The directory is created with
// mode 0755 like the sniffer channel's "ipc" directory; the socket itself has mode 0600 from
// the moment it appears at its path (it is bound under a temporary name, restricted, then
// renamed into place). A socket left by a dead agent is replaced; a live one (it accepts a
// connection) or any other kind of file at the path is left alone and Start fails. Stop
// removes the socket when it is still the one this endpoint made. This is the local-socket
// server policy of core/localsock.
//
// Protocol: the client sends one line, "status\n" (the line feed may be left out if the client
// then shuts down its side), and reads the reply to the end of the stream: the JSON object of
// the reply function followed by a line feed. Any other request gets
// {"error":"unknown request"}, a request longer than kMaxRequestBytes gets
// {"error":"request too long"}; a reply longer than kMaxReplyBytes is replaced by
// {"error":"reply too large"}.
//
// Who may ask: only peers running as root or as the agent's own user (SO_PEERCRED); the
// connection of anybody else is closed unanswered and logged at WARN with the peer's uid and
// pid, at most once a minute (with the number refused since the last such line).
//
// Cost: no thread of its own. The endpoint is tasks on an event loop (core/loop): one waits for
// connections on the listening socket, and one per connection, at most kMaxConnections at a
// time (further clients wait in the listen backlog), reads the request and writes the reply
// when the socket is ready. Each connection has its own deadlines to send its request and to
// take its reply, so a silent, slow or flooding client costs only its own connection and never
// holds back another client, the other tasks of the loop or the shutdown: Stop ends every
// task of the endpoint at once.
//
// Threads: Start and Stop may be called from any thread, the loop's own included; from another
// thread Stop waits until the loop has run it, so the loop must be running. The reply function
// runs on the loop's thread and must not block. The endpoint goes before its loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/loop/group.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::board {

inline constexpr size_t kMaxRequestBytes = 256;
inline constexpr size_t kMaxReplyBytes = 256 * 1024;
inline constexpr size_t kMaxConnections = 8;

// SocketPath is where the agent of that name and host listens under the run directory, by the
// rule of localsock::SocketPath (an empty run directory gives status/NAME_HOSTID, relative to
// the working directory).
std::string SocketPath(std::string_view runDir, std::string_view name, uint64_t hostId);

struct EndpointOptions {
  std::string path{};
  std::chrono::milliseconds readTimeout{2000};   // to receive the whole request
  std::chrono::milliseconds writeTimeout{2000};  // to take the whole reply
  // Measures the pace of the refusal lines; must outlive the endpoint. The deadlines are the
  // loop's timers.
  clock::Clock* clk = &clock::Real();
};

class Endpoint {
 public:
  using ReplyFunc = std::function<std::string()>;

  // Start makes the socket and starts serving on the loop; the error says why it could not.
  static Result<std::unique_ptr<Endpoint>> Start(loop::Loop& loop, EndpointOptions options,
                                                 ReplyFunc reply);

  // Stop ends the endpoint's tasks, closes every connection and removes the socket. Repeated
  // calls do nothing.
  void Stop();
  ~Endpoint();

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& Path() const { return options_.path; }

 private:
  Endpoint(loop::Loop& loop, EndpointOptions options, ReplyFunc reply,
           localsock::Listener listener);
  loop::Task<void> accept();
  loop::Task<void> serve(fd::UniqueFd conn);
  // Whether a newly accepted peer may ask; logs the refusal of one that may not.
  bool admit(int conn);
  // On the loop's thread.
  void stopOnLoop();

  loop::Loop& loop_;
  const EndpointOptions options_;
  const ReplyFunc reply_;
  localsock::Listener listener_;
  // The tasks and their state, on the loop's thread only.
  loop::Group tasks_;
  size_t serving_ = 0;
  // Woken when a connection ends while the accepting task waits for room.
  chans::Chan<int> room_{1};
  std::optional<clock::MonoTime> lastRefusalLogged_;
  int64_t refusedUnlogged_ = 0;
  std::once_flag stopped_;
};

}  // namespace qz::board
