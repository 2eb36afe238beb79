// The local transport of the channel on Linux: Unix domain stream sockets at the endpoint
// path. Closing a connection or the listener shuts the socket down, which wakes a task blocked
// in recv or accept on it; the descriptor is closed only when its owner goes away, so no other
// task can ever find a reused descriptor number under its feet.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "agents/common/comm/comm.h"
#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/strings/strings.h"
#include "core/telemetry/sample.h"

namespace qz::comm {
namespace {

class UnixConn : public Conn {
 public:
  explicit UnixConn(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) {
      return Fail("use of closed connection", ErrorKind::kNetwork);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (n == 0 && closed_.load()) {
          return Fail("use of closed connection", ErrorKind::kNetwork);
        }
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return Fail("read: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
      }
    }
  }

  Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) {
        return Fail("use of closed connection", ErrorKind::kNetwork);
      }
      const ssize_t n = ::send(fd_.Get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail("write: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      ::shutdown(fd_.Get(), SHUT_RDWR);
    }
  }

 private:
  fd::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Only the agent's own user and root may hand it data. The socket's mode already says so; the
// check also covers the moment between binding the socket and restricting its mode.
bool peerAllowed(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.uid == 0 || cred.uid == ::geteuid();
}

class UnixListener : public Listener {
 public:
  explicit UnixListener(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::shared_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) {
        return Fail("use of closed listener", ErrorKind::kNetwork);
      }
      fd::UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) {
          continue;
        }
        if (closed_.load()) {
          return Fail("use of closed listener", ErrorKind::kNetwork);
        }
        return Fail("accept: " + fd::ErrnoText(err), ErrorKind::kNetwork);
      }
      if (!peerAllowed(c.Get())) {
        continue;  // dropped unread; the next peer is awaited
      }
      return std::shared_ptr<Conn>(std::make_shared<UnixConn>(std::move(c)));
    }
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      ::shutdown(fd_.Get(), SHUT_RDWR);
    }
  }

 private:
  fd::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

Result<sockaddr_un> address(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) {
    return Fail(fmt::format("socket path {} is too long", name));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  return addr;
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
  auto addr = address(*name);
  if (!addr) {
    return Fail(addr.error());
  }
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    return Fail("socket: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
  }
  if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(fmt::format("listen unix {}: bind: {}", *name, fd::ErrnoText(errno)),
                ErrorKind::kNetwork);
  }
  if (::listen(s.Get(), SOMAXCONN) != 0) {
    return Fail(fmt::format("listen unix {}: {}", *name, fd::ErrnoText(errno)), ErrorKind::kNetwork);
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(s)));
}

Result<std::shared_ptr<Conn>> dial(const std::string& name, std::chrono::milliseconds timeout) {
  auto addr = address(name);
  if (!addr) {
    return Fail(addr.error());
  }
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    return Fail("socket: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
  }
  // A local connect either completes at once or, while the listener's backlog is full, asks to
  // be tried again; it is retried until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      break;
    }
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != EAGAIN) {
      return Fail(fmt::format("dial unix {}: connect: {}", name, fd::ErrnoText(err)),
                  err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("dial unix {}: i/o timeout", name), ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int flags = ::fcntl(s.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail("fcntl: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
  }
  return std::shared_ptr<Conn>(std::make_shared<UnixConn>(std::move(s)));
}

}  // namespace qz::comm
