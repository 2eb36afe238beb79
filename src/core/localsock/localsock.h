#pragma once

// Local stream sockets (Unix domain sockets on a path), as the agents use them to talk to
// their siblings, to the aggregator and to an operator's tool: the address of a path, where a
// socket lives under a run directory, the one policy by which a server takes its path, the
// dial with a deadline and the check of who is at the other end.
//
// The server policy (Listener::Listen): the socket's directory must exist (the caller makes
// it, with its own rule for modes). Whatever is at the path decides:
//   - nothing: the socket is made;
//   - a socket on which a server answers: left alone; Listen fails ("another process answers
//     on it"), since two servers on one path would steal each other's clients;
//   - a socket nobody answers on (left by a process that died): replaced;
//   - any other file: left alone; Listen fails.
// The socket is bound under a temporary name beside the path (PATH.new), restricted to the
// caller's mode, set listening and only then renamed onto the path: no client can ever reach
// it with a wider mode, and a stale socket is replaced in one step. When the listener is done
// it removes the socket from the path, unless the path names another socket by then (one that
// a later process put there).
//
// Listener is a move-only value owned by one task; its descriptor may be used by another task
// (a blocked accept) while the owner removes the socket. The functions are safe from any task.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/error.h"
#include "core/fd/unique_fd.h"

namespace qz::localsock {

// The longest path a socket address holds: sun_path less its terminating NUL.
inline constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;
// The suffix of the temporary name a server binds before renaming it onto its path.
inline constexpr std::string_view kTemporarySuffix = ".new";
// The longest path a server can listen on: its temporary name must fit too.
inline constexpr size_t kMaxServerPathBytes = kMaxPathBytes - kTemporarySuffix.size();

// Address is the socket address of a path: "socket path is empty" for an empty one, "socket
// path too long: PATH" for one longer than kMaxPathBytes (a path is never cut short, which
// would reach another socket).
Result<sockaddr_un> Address(std::string_view path);

// SocketPath is where the socket `name` of a kind lives under a run directory:
// RUNDIR/KIND/NAME. Trailing slashes of the run directory are dropped ("/" stays the root);
// an empty run directory gives the path relative to the working directory, KIND/NAME.
std::string SocketPath(std::string_view runDir, std::string_view kind, std::string_view name);

struct ListenOptions {
  mode_t mode = 0600;        // the socket file's mode; connecting needs write permission
  int backlog = SOMAXCONN;   // connections the kernel queues before accept
  bool nonblocking = false;  // the listening descriptor's O_NONBLOCK
  std::string_view what = "listen unix";  // the first words of every error text
};

// A listening socket this process made at a path.
class Listener {
 public:
  // Listen takes the path as the policy above says. Errors read "WHAT PATH: REASON" (REASON:
  // "a file that is not a socket is in the way", "another process answers on it", "cannot
  // clear PATH.new" or the system's text), "WHAT PATH.new: bind: REASON", "WHAT: REASON" when
  // no socket could be made, and "WHAT path too long: PATH" ("WHAT path is empty").
  static Result<Listener> Listen(const std::string& path, const ListenOptions& options = {});

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket after removing it (see Close).
  ~Listener();

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  // Remove unlinks the socket file when the path still names the socket this listener made
  // (same device and inode); repeated calls do nothing. The descriptor stays open, so a task
  // blocked in accept is not disturbed; clients can no longer find the server.
  void Remove();

  // Close removes the socket file (see Remove), then closes the socket: clients still waiting
  // in its backlog see their connection reset.
  void Close();

 private:
  Listener(std::string path, fd::UniqueFd fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}

  std::string path_;
  fd::UniqueFd fd_;
  dev_t dev_ = 0;  // identity of the socket file this listener made
  ino_t ino_ = 0;
  bool removed_ = false;
};

// Why Dial failed: the call that failed ("socket", "connect" or "fcntl") and its errno value.
// A server whose backlog stayed full until the deadline is op "connect", err EAGAIN.
struct DialError {
  std::string_view op;
  int err = 0;
};

// Dial connects a stream socket to the server at addr and returns it in blocking mode. While
// the server's backlog is full it tries again every kFullBacklogPause until the deadline
// (time_point::max() waits as long as a blocking connect would); every other failure,
// ECONNREFUSED for a socket nobody listens on, is returned at once.
std::expected<fd::UniqueFd, DialError> Dial(const sockaddr_un& addr,
                                            std::chrono::steady_clock::time_point deadline);

// DialNow is one try of Dial that never waits, for a caller that waits its own way (a task
// on an event loop): the socket it returns is connected and non-blocking. A server whose
// backlog is full fails it with op "connect", err EAGAIN: try again after kFullBacklogPause
// until the caller's deadline, as Dial does. (A local connect never stays in progress, so
// there is no readiness to wait for.)
std::expected<fd::UniqueFd, DialError> DialNow(const sockaddr_un& addr);

// How long Dial waits before it tries a server with a full backlog again.
inline constexpr std::chrono::milliseconds kFullBacklogPause{2};

// Answers tells whether a server listens on the socket at addr; a full backlog counts as one.
bool Answers(const sockaddr_un& addr);

// PeerCredentials tells who is at the other end of a connected local socket (SO_PEERCRED:
// pid, uid and gid as they were when the peer connected). The error is the system's text.
Result<ucred> PeerCredentials(int sock);

// Trusted says whether a peer may talk to this process: root, or this process's own
// effective user.
bool Trusted(const ucred& peer);

}  // namespace qz::localsock
