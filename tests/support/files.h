#pragma once

// File-system set-ups that several tests share: a umask for one scope, and the socket file a
// server that died leaves behind. Not safe for concurrent use: the umask is the process's.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"

namespace qz::testing {

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Leaves at path the socket of a server that has died without removing it: bound, never
// listened on, closed. Returns false when it could not be made.
inline bool LeaveDeadSocket(const std::string& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = localsock::Address(path);
  return s && addr && ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

}  // namespace qz::testing
