// The local transport of the channel on Linux: Unix domain stream sockets at the endpoint
// path. The listening socket and the dialling one are non-blocking and waited on by the loop;
// a connection, once made, is in blocking mode for the user functions on their pool threads.
// Closing a connection or the listener shuts the socket down, which wakes a thread blocked in
// recv on it (and a loop waiting to accept); the descriptor is closed only when its owner goes
// away, so no other task can ever find a reused descriptor number under its feet.

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "agents/common/comm/comm.h"
#include "core/fd/io.h"
#include "core/fd/sys.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/strings/strings.h"
#include "core/telemetry/sample.h"

namespace qz::common::comm {
namespace {

// The endpoint's mode: only its owner (and root) may connect.
constexpr mode_t kSocketMode = 0700;
// How long a dial waits before it tries a listener with a full backlog again.
constexpr auto kFullBacklogPause = std::chrono::milliseconds(2);

class UnixConn : public Conn {
 public:
  explicit UnixConn(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) {
      return Fail("use of closed connection", ErrorKind::kNetwork);
    }
    const fd::SysResult<size_t> n = fd::Recv(fd_.Get(), buf, 0);
    if (!n) {
      return Fail(fd::ErrorText("read", "", n.error()), ErrorKind::kNetwork);
    }
    if (*n == 0 && closed_.load()) {
      return Fail("use of closed connection", ErrorKind::kNetwork);
    }
    return *n;
  }

  Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) {
        return Fail("use of closed connection", ErrorKind::kNetwork);
      }
      const fd::SysResult<size_t> n = fd::Send(fd_.Get(), buf.subspan(done), MSG_NOSIGNAL);
      if (!n) {
        return Fail(fd::ErrorText("write", "", n.error()), ErrorKind::kNetwork);
      }
      done += *n;
    }
    return done;
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      (void)fd::Shutdown(fd_.Get(), SHUT_RDWR);
    }
  }

 private:
  fd::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Only the agent's own user and root may hand it data. The socket's mode already says so; the
// check also covers a socket whose mode an operator widened.
bool peerAllowed(int sock) {
  const auto cred = localsock::PeerCredentials(sock);
  return cred && localsock::Trusted(*cred);
}

class UnixListener : public Listener {
 public:
  explicit UnixListener(localsock::Listener listener) : listener_(std::move(listener)) {}

  loop::Task<Result<std::shared_ptr<Conn>>> Accept(loop::Loop& loop,
                                                   loop::CancelToken* cancel) override {
    for (;;) {
      if (closed_.load()) {
        co_return Fail("use of closed listener", ErrorKind::kNetwork);
      }
      fd::SysResult<fd::UniqueFd> c = fd::Accept(listener_.Fd(), SOCK_CLOEXEC);
      if (!c) {
        const int err = c.error();
        if (err == ECONNABORTED) {
          continue;
        }
        if (closed_.load()) {
          co_return Fail("use of closed listener", ErrorKind::kNetwork);
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
          co_return Fail(fd::ErrorText("accept", "", err), ErrorKind::kNetwork);
        }
        if (!co_await loop::Readable(loop, listener_.Fd(), loop::TimePoint::max(), cancel)) {
          co_return Fail("use of closed listener", ErrorKind::kNetwork);
        }
        continue;
      }
      if (!peerAllowed(c->Get())) {
        continue;  // dropped unread; the next peer is awaited
      }
      co_return std::shared_ptr<Conn>(std::make_shared<UnixConn>(std::move(*c)));
    }
  }

  // Also takes the socket off its path: a stopped channel leaves nothing behind for a peer to
  // dial.
  void Close() override {
    if (!closed_.exchange(true)) {
      (void)fd::Shutdown(listener_.Fd(), SHUT_RDWR);
      listener_.Remove();
    }
  }

 private:
  localsock::Listener listener_;
  std::atomic<bool> closed_{false};
};

Result<sockaddr_un> address(const std::string& name) {
  auto addr = localsock::Address(name);
  if (!addr && !name.empty()) {
    return Fail(fmt::format("socket path {} is too long", name));
  }
  return addr;
}

Error dialError(const std::string& name, std::string_view op, int err) {
  if (op != "connect") {
    return Error(fd::ErrorText(op, "", err), ErrorKind::kNetwork);
  }
  if (err == EAGAIN) {
    return Error(fmt::format("dial unix {}: i/o timeout", name), ErrorKind::kTimeout);
  }
  return Error(fd::ErrorText("dial unix", name + ": connect", err),
               err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
}

}  // namespace

Result<std::string> resolve(std::string_view path) {
  const std::string scrubbed = telemetry::ScrubMetricNameComponent(strings::TrimSpace(path));
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) {
    return Fail("invalid socket name");
  }
  return std::string(path);
}

Result<std::unique_ptr<Listener>> listen(const std::string& path) {
  auto name = resolve(path);
  if (!name) {
    return Fail(name.error());
  }
  if (auto addr = address(*name); !addr) {
    return Fail(addr.error());
  }
  auto l = localsock::Listener::Listen(*name, {.mode = kSocketMode, .nonblocking = true});
  if (!l) {
    return Fail(l.error().Message(), ErrorKind::kNetwork);
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(*l)));
}

loop::Task<Result<std::shared_ptr<Conn>>> dialOn(loop::Loop& loop, std::string name,
                                                 std::chrono::milliseconds timeout,
                                                 loop::CancelToken* cancel) {
  const auto addr = address(name);
  if (!addr) {
    co_return Fail(addr.error());
  }
  const loop::TimePoint deadline = loop::MonoClock::now() + timeout;
  fd::SysResult<fd::UniqueFd> s =
      fd::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!s) {
    co_return Fail(dialError(name, "socket", s.error()));
  }
  // A local connect either completes at once or, while the listener's backlog is full, asks
  // to be tried again (EAGAIN); it never stays in progress.
  for (;;) {
    const fd::SysResult<void> connected =
        fd::Connect(s->Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    if (connected) {
      break;
    }
    const int err = connected.error();
    if (err == EINTR) {
      continue;
    }
    if (err != EAGAIN || loop::MonoClock::now() >= deadline) {
      co_return Fail(dialError(name, "connect", err));
    }
    const loop::TimePoint next = std::min(deadline, loop::MonoClock::now() + kFullBacklogPause);
    if (!co_await loop::SleepUntil(loop, next, cancel)) {
      co_return Fail(dialError(name, "connect", EAGAIN));
    }
  }
  if (const fd::SysResult<void> blocking = fd::SetBlocking(s->Get(), true); !blocking) {
    co_return Fail(dialError(name, "fcntl", blocking.error()));
  }
  co_return std::shared_ptr<Conn>(std::make_shared<UnixConn>(std::move(*s)));
}

Result<std::shared_ptr<Conn>> dial(const std::string& name, std::chrono::milliseconds timeout) {
  auto l = loop::Loop::Create();
  if (!l) {
    return Fail(l.error());
  }
  return loop::BlockOn(**l, dialOn(**l, name, timeout));
}

}  // namespace qz::common::comm
