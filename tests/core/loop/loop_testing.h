#pragma once

// What the loop package's tests share: a loop made or the test fails, a connected socket pair,
// and a guard that counts its destruction.

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "core/fd/unique_fd.h"
#include "core/loop/loop.h"

namespace qz::loop::test_util {

inline std::unique_ptr<Loop> newLoop(LoopOptions options = {}) {
  auto loop = Loop::Create(std::move(options));
  if (!loop) {
    throw std::runtime_error(loop.error().Message());
  }
  return std::move(*loop);
}

struct SocketPair {
  fd::UniqueFd a, b;
};

// A non-blocking pair of connected local stream sockets.
inline SocketPair socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
}

// Counts its own destruction, to see that a frame holding it was freed.
struct Tracked {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++*destroyed_; }
  int* destroyed_;
};

}  // namespace qz::loop::test_util
