#pragma once

// UniqueFd owns one file descriptor and closes it when it goes out of scope, on every way out
// of the function that opened it. It is a move-only value; like the descriptor itself it may
// be handed to another task, but not used from two at once.

#include <unistd.h>

#include <utility>

namespace qz::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing; the caller closes the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes fd instead.
  void Reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      ::close(old);
    }
  }

  // Closes the descriptor and reports close's own result (0, or -1 with errno set), for
  // callers that must know whether buffered data reached the file. Closing an empty value
  // returns 0.
  int Close() {
    const int old = Release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace qz::fd
