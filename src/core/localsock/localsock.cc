#include "core/localsock/localsock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"

namespace qz::localsock {
namespace {

const sockaddr* generic(const sockaddr_un& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

}  // namespace

Result<sockaddr_un> Address(std::string_view path) {
  if (path.empty()) {
    return Fail("socket path is empty");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxPathBytes) {
    return Fail(fmt::format("socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string SocketPath(std::string_view runDir, std::string_view kind, std::string_view name) {
  while (runDir.size() > 1 && runDir.ends_with('/')) {
    runDir.remove_suffix(1);
  }
  if (runDir.empty()) {
    return fmt::format("{}/{}", kind, name);
  }
  return fmt::format("{}{}{}/{}", runDir, runDir == "/" ? "" : "/", kind, name);
}

Result<Listener> Listener::Listen(const std::string& path, const ListenOptions& options) {
  if (path.empty()) {
    return Fail(fmt::format("{} path is empty", options.what));
  }
  const std::string temporary = path + std::string(kTemporarySuffix);
  const auto addr = Address(path);
  const auto tmpAddr = Address(temporary);
  if (!addr || !tmpAddr) {
    return Fail(fmt::format("{} path too long: {}", options.what, path));
  }
  const auto failure = [&](std::string_view reason) {
    return Fail(fmt::format("{} {}: {}", options.what, path, reason));
  };

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return failure("a file that is not a socket is in the way");
    }
    if (Answers(*addr)) {
      return failure("another process answers on it");
    }
  } else if (errno != ENOENT) {
    return Fail(fd::ErrorText(options.what, path, errno));
  }
  if (::lstat(temporary.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(temporary.c_str()) != 0) {
      return failure("cannot clear " + temporary);
    }
  }

  const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  fd::UniqueFd s(::socket(AF_UNIX, type, 0));
  if (!s) {
    return Fail(fd::ErrorText(options.what, "", errno));
  }
  if (::bind(s.Get(), generic(*tmpAddr), sizeof *tmpAddr) != 0) {
    return Fail(fd::ErrorText(options.what, temporary + ": bind", errno));
  }
  // Restricted before it listens: until then a connect is refused whatever the mode.
  if (::chmod(temporary.c_str(), options.mode) != 0 || ::listen(s.Get(), options.backlog) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail(fd::ErrorText(options.what, path, err));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(fd::ErrorText(options.what, path, errno));
  }
  return Listener(path, std::move(s), st.st_dev, st.st_ino);
}

Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      removed_(std::exchange(other.removed_, true)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    removed_ = std::exchange(other.removed_, true);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  Remove();
  fd_.Reset();
}

void Listener::Remove() {
  if (std::exchange(removed_, true)) {
    return;
  }
  // The socket is still open here, which keeps its inode from being given to a new file: an
  // equal device and inode really is this socket. A process that renames its own socket onto
  // the path between the check and the unlink would lose it; servers of one path are kept
  // apart by the caller (an instance lock), not by this check.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

std::expected<fd::UniqueFd, DialError> DialNow(const sockaddr_un& addr) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    return std::unexpected(DialError{"socket", errno});
  }
  // A local connect either completes at once or, while the server's backlog is full, asks to
  // be tried again (EAGAIN); it never stays in progress.
  for (;;) {
    if (::connect(s.Get(), generic(addr), sizeof addr) == 0) {
      return s;
    }
    if (errno != EINTR) {
      return std::unexpected(DialError{"connect", errno});
    }
  }
}

std::expected<fd::UniqueFd, DialError> Dial(const sockaddr_un& addr,
                                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto s = DialNow(addr);
    if (!s) {
      if (s.error().op == "connect" && s.error().err == EAGAIN &&
          std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kFullBacklogPause);
        continue;
      }
      return s;
    }
    const int flags = ::fcntl(s->Get(), F_GETFL);
    if (flags < 0 || ::fcntl(s->Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(DialError{"fcntl", errno});
    }
    return s;
  }
}

bool Answers(const sockaddr_un& addr) {
  const auto c = Dial(addr, std::chrono::steady_clock::time_point::min());
  return c || (c.error().op == "connect" && c.error().err == EAGAIN);
}

Result<ucred> PeerCredentials(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(fd::ErrnoText(errno));
  }
  return cred;
}

bool Trusted(const ucred& peer) { return peer.uid == 0 || peer.uid == ::geteuid(); }

}  // namespace qz::localsock
