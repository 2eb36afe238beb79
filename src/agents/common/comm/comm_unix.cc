// The local transport of the channel on Linux: Unix domain stream sockets at the endpoint
// path. Closing a connection or the listener shuts the socket down, which wakes a task blocked
// in recv or accept on it; the descriptor is closed only when its owner goes away, so no other
// task can ever find a reused descriptor number under its feet.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "agents/common/comm/comm.h"
#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/strings/strings.h"
#include "core/telemetry/sample.h"

namespace qz::common::comm {
namespace {

// The endpoint's mode: only its owner (and root) may connect.
constexpr mode_t kSocketMode = 0700;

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
// check also covers a socket whose mode an operator widened.
bool peerAllowed(int sock) {
  const auto cred = localsock::PeerCredentials(sock);
  return cred && localsock::Trusted(*cred);
}

class UnixListener : public Listener {
 public:
  explicit UnixListener(localsock::Listener listener) : listener_(std::move(listener)) {}

  Result<std::shared_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) {
        return Fail("use of closed listener", ErrorKind::kNetwork);
      }
      fd::UniqueFd c(::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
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

  // Also takes the socket off its path: a stopped channel leaves nothing behind for a peer to
  // dial.
  void Close() override {
    if (!closed_.exchange(true)) {
      ::shutdown(listener_.Fd(), SHUT_RDWR);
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
  auto l = localsock::Listener::Listen(*name, {.mode = kSocketMode});
  if (!l) {
    return Fail(l.error().Message(), ErrorKind::kNetwork);
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(*l)));
}

Result<std::shared_ptr<Conn>> dial(const std::string& name, std::chrono::milliseconds timeout) {
  auto addr = address(name);
  if (!addr) {
    return Fail(addr.error());
  }
  auto s = localsock::Dial(*addr, std::chrono::steady_clock::now() + timeout);
  if (!s) {
    const auto [op, err] = s.error();
    if (op != "connect") {
      return Fail(fmt::format("{}: {}", op, fd::ErrnoText(err)), ErrorKind::kNetwork);
    }
    if (err == EAGAIN) {
      return Fail(fmt::format("dial unix {}: i/o timeout", name), ErrorKind::kTimeout);
    }
    return Fail(fmt::format("dial unix {}: connect: {}", name, fd::ErrnoText(err)),
                err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
  }
  return std::shared_ptr<Conn>(std::make_shared<UnixConn>(std::move(*s)));
}

}  // namespace qz::common::comm
