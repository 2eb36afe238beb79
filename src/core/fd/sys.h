#pragma once

// The system calls of the agents' files, sockets and locks, each a thin wrapper that returns
// its result or the errno value of the failure (std::expected<T, int>): the one place where
// the agents meet the C library's error channel. Callers make their message from the errno
// with ErrorText (io.h), so that a failure reads the same wherever it happens.
//
// The calls that can be interrupted before they did anything (recv, send, accept, pread) are
// made again on EINTR; every other call is made once, as the system's own is. A descriptor a
// call makes comes back as a UniqueFd, with close-on-exec when the caller asks for it in the
// flags, as with the system's call.
//
// Plain functions; safe to call from any task, as the system calls are. A Dir is one listing,
// owned by one task.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/fd/unique_fd.h"

namespace qz::fd {

// The result of a call: its value, or the errno value of its failure.
template <class T = void>
using SysResult = std::expected<T, int>;

// Files and directories.
SysResult<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
SysResult<struct stat> Stat(const std::string& path);
SysResult<struct stat> Lstat(const std::string& path);
SysResult<struct stat> Fstat(int fd);
SysResult<void> Unlink(const std::string& path);
SysResult<void> Rmdir(const std::string& path);
SysResult<void> Rename(const std::string& from, const std::string& to);
// AccessEffective tells whether the process, with its effective user and groups, has the
// rights of `mode` (R_OK, W_OK, X_OK) on the path: faccessat with AT_EACCESS.
SysResult<void> AccessEffective(const std::string& path, int mode);
// Flock takes or drops a lock on the open file: LOCK_EX | LOCK_NB fails with EWOULDBLOCK
// while another open file holds it.
SysResult<void> Flock(int fd, int operation);
// MemfdCreate makes an anonymous in-memory file.
SysResult<UniqueFd> MemfdCreate(const std::string& name, unsigned int flags);
// Pread reads up to buf.size() bytes at the offset; 0 at the end of the file.
SysResult<size_t> Pread(int fd, std::span<char> buf, off_t offset);

// Dir lists one directory, entry by entry (including "." and ".."), in the directory's own
// order. Move-only; closes the directory when it goes.
class Dir {
 public:
  static SysResult<Dir> Open(const std::string& path);

  // Next is the name of the next entry, nullopt at the end.
  SysResult<std::optional<std::string>> Next();

 private:
  explicit Dir(DIR* d) : dir_(d, ::closedir) {}
  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
};

// Sockets.
SysResult<UniqueFd> Socket(int domain, int type, int protocol);
// Connect is made once: EINTR and EAGAIN are the caller's to handle.
SysResult<void> Connect(int fd, const sockaddr* addr, socklen_t len);
// Accept takes the next connection of a listening socket, with accept4's flags
// (SOCK_CLOEXEC, SOCK_NONBLOCK); EAGAIN when none is waiting on a non-blocking one.
SysResult<UniqueFd> Accept(int fd, int flags);
// Recv reads up to buf.size() bytes; 0 when the peer has closed its end.
SysResult<size_t> Recv(int fd, std::span<char> buf, int flags);
// Send writes up to data.size() bytes and returns how many it wrote; MSG_NOSIGNAL in the flags
// makes a closed peer EPIPE instead of SIGPIPE.
SysResult<size_t> Send(int fd, std::span<const char> data, int flags);
SysResult<void> Shutdown(int fd, int how);
// SetBlocking switches O_NONBLOCK off (true) or on (false), keeping the other status flags.
SysResult<void> SetBlocking(int fd, bool blocking);

}  // namespace qz::fd
