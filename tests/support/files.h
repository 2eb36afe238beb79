#pragma once

// File-system set-ups that several tests share. Not safe for concurrent use: the umask is the
// process's.

#include <sys/stat.h>
#include <sys/types.h>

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

}  // namespace qz::testing
