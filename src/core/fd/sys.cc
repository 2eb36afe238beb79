/*
 * Makes system calls and turns a failure into the errno value, through three small helpers or a
 * check in the function itself. errno is read straight after the failed call, before another call
 * can overwrite it. New descriptors go into a UniqueFd at once, so they have an owner before the
 * caller sees them.
 */
#include "core/fd/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace qz::fd {
namespace {

// The result of a call that answers 0 or -1 with errno.
SysResult<void> status(int rc) {
  if (rc != 0) {
    return std::unexpected(errno);
  }
  return {};
}

// 0 is a valid descriptor, so only a negative value counts as failure.
SysResult<UniqueFd> descriptor(int fd) {
  if (fd < 0) {
    return std::unexpected(errno);
  }
  return UniqueFd(fd);
}

// A count, or the errno of the failure; calls interrupted before they did anything are made
// again.
template <class Call>
SysResult<size_t> count(Call call) {
  // Taking a callable lets the same call be repeated with the same arguments. 0 is a result here,
  // not a failure: the end of a file reaches the caller as a count of 0.
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

}  // namespace

SysResult<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  return descriptor(::open(path.c_str(), flags, mode));
}

SysResult<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

// Unlike Stat, this describes a symbolic link itself, not the file it points to.
SysResult<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

SysResult<struct stat> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

SysResult<void> Unlink(const std::string& path) { return status(::unlink(path.c_str())); }

SysResult<void> Rmdir(const std::string& path) { return status(::rmdir(path.c_str())); }

SysResult<void> Rename(const std::string& from, const std::string& to) {
  return status(::rename(from.c_str(), to.c_str()));
}

SysResult<void> AccessEffective(const std::string& path, int mode) {
  // Without AT_EACCESS the check would use the real user and group, which may differ from the
  // effective ones.
  return status(::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS));
}

SysResult<void> Flock(int fd, int operation) { return status(::flock(fd, operation)); }

SysResult<UniqueFd> MemfdCreate(const std::string& name, unsigned int flags) {
  return descriptor(::memfd_create(name.c_str(), flags));
}

SysResult<size_t> Pread(int fd, std::span<char> buf, off_t offset) {
  // pread leaves the file position alone, so a retry reads from the same offset.
  return count([&] { return ::pread(fd, buf.data(), buf.size(), offset); });
}

SysResult<Dir> Dir::Open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return std::unexpected(errno);
  }
  return Dir(d);
}

SysResult<std::optional<std::string>> Dir::Next() {
  // readdir tells its end from a failure only by errno.
  errno = 0;
  const struct dirent* entry = ::readdir(dir_.get());
  if (entry == nullptr) {
    if (errno != 0) {
      return std::unexpected(errno);
    }
    return std::nullopt;
  }
  // The name is copied because the next readdir on this stream may overwrite the entry.
  return std::string(entry->d_name);
}

SysResult<UniqueFd> Socket(int domain, int type, int protocol) {
  return descriptor(::socket(domain, type, protocol));
}

SysResult<void> Connect(int fd, const sockaddr* addr, socklen_t len) {
  return status(::connect(fd, addr, len));
}

SysResult<UniqueFd> Accept(int fd, int flags) {
  for (;;) {
    // The null arguments leave out the peer's address.
    const int c = ::accept4(fd, nullptr, nullptr, flags);
    if (c >= 0) {
      return UniqueFd(c);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

SysResult<size_t> Recv(int fd, std::span<char> buf, int flags) {
  return count([&] { return ::recv(fd, buf.data(), buf.size(), flags); });
}

SysResult<size_t> Send(int fd, std::span<const char> data, int flags) {
  return count([&] { return ::send(fd, data.data(), data.size(), flags); });
}

SysResult<void> Shutdown(int fd, int how) { return status(::shutdown(fd, how)); }

SysResult<void> SetBlocking(int fd, bool blocking) {
  // F_SETFL sets the status flags as a whole, so the current ones are read first and only
  // O_NONBLOCK is changed in them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return std::unexpected(errno);
  }
  return status(::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK));
}

}  // namespace qz::fd
